# Video capture: the capturer interface and its frames, the synthetic test
# sources, and under capture/linux/ the PipeWire capture stream with its
# frame routes, the PortalCapturer and the portal and virtual-output set-up.
strevalix_add_module(capture
    SOURCES capture/pixel_format.hpp
            capture/frame_bytes.hpp capture/frame_bytes.cpp
            capture/frame.hpp
            capture/capturer.hpp
            capture/synthetic.hpp capture/synthetic.cpp
            capture/linux/log_target.hpp
            capture/linux/spa_pods.h capture/linux/spa_pods.c
            capture/linux/portal_remote.h capture/linux/portal_remote.c
            capture/linux/warn_once.hpp capture/linux/warn_once.cpp
            capture/linux/zero_copy_hooks.hpp capture/linux/zero_copy_hooks.cpp
            capture/linux/gpu_frame_importer.hpp capture/linux/gpu_frame_importer.cpp
            capture/linux/quit_channel.hpp capture/linux/quit_channel.cpp
            capture/linux/stream_params.hpp capture/linux/stream_params.cpp
            capture/linux/frame_routes.hpp capture/linux/frame_routes.cpp
            capture/linux/pw_stream.hpp capture/linux/pw_stream.cpp
            capture/linux/portal_capturer.hpp capture/linux/portal_capturer.cpp
            capture/linux/portal_setup.hpp capture/linux/portal_setup.cpp
    DEPS base zerocopy pwinit vdisplay
    PRIVATE_LIBS PkgConfig::PIPEWIRE)
# SPA's pod builder macros are C (compound literals, GNU extensions).
set_source_files_properties(${STREVALIX_MODULE_ROOT}/capture/capture/linux/spa_pods.c
    PROPERTIES COMPILE_OPTIONS "-Wno-pedantic;-Wno-missing-field-initializers")
