# Video capture: the capturer interface and its frames, and the synthetic
# test sources.
strevalix_add_module(capture
    SOURCES capture/pixel_format.hpp
            capture/frame_bytes.hpp capture/frame_bytes.cpp
            capture/frame.hpp
            capture/capturer.hpp
            capture/synthetic.hpp capture/synthetic.cpp
    DEPS base zerocopy)
