# The development pipeline: a frame source, the video encoder, an output
# file of access units and the in-memory media-session check.
strevalix_add_module(spike
    SOURCES spike/options.hpp spike/options.cpp
            spike/log_target.hpp
            spike/counters.hpp
            spike/output_file.hpp spike/output_file.cpp
            spike/loopback.hpp spike/loopback.cpp
            spike/drain.hpp spike/drain.cpp
            spike/source.hpp spike/source.cpp
            spike/run.hpp spike/run.cpp
    DEPS base capture encode vdisplay inject)
