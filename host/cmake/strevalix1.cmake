# The native streaming host.
strevalix_add_module(strevalix1
    SOURCES strevalix1/options.hpp
            strevalix1/host.hpp strevalix1/host.cpp
            strevalix1/session.hpp strevalix1/session.cpp
            strevalix1/session_end.hpp strevalix1/session_end.cpp
            strevalix1/admission.cpp strevalix1/pairing.cpp
            strevalix1/admission_gate.hpp strevalix1/admission_gate.cpp
            strevalix1/negotiate.hpp strevalix1/negotiate.cpp
            strevalix1/data_plane.hpp strevalix1/data_plane.cpp
            strevalix1/channels.hpp strevalix1/wall_clock.hpp
            strevalix1/control_loop.hpp strevalix1/control_loop.cpp
            strevalix1/datagram_loop.hpp strevalix1/datagram_loop.cpp
            # Input: held keys and buttons, the virtual gamepads, the thread.
            strevalix1/held_input.hpp strevalix1/held_input.cpp
            strevalix1/pad_backend.hpp strevalix1/pad_backend.cpp
            strevalix1/input_thread.hpp strevalix1/input_thread.cpp
            strevalix1/link_probe.hpp strevalix1/link_probe.cpp
            strevalix1/send_thread.hpp strevalix1/send_thread.cpp
            strevalix1/semaphore.hpp strevalix1/with_timeout.hpp strevalix1/log_target.hpp
            # The session's media: pipeline, watcher, audio and microphone.
            strevalix1/session_plan.hpp strevalix1/session_plan.cpp
            strevalix1/pipeline.hpp strevalix1/pipeline.cpp
            strevalix1/session_watch.hpp strevalix1/session_watch.cpp
            strevalix1/opus_codec.hpp strevalix1/opus_codec.cpp
            strevalix1/audio_thread.hpp strevalix1/audio_thread.cpp
            strevalix1/mic_service.hpp strevalix1/mic_service.cpp
            strevalix1/stream_loop.hpp strevalix1/stream_loop.cpp
    DEPS base encode identity discovery library native_pairing stats_recorder vdisplay
         capture audio audio_layout inject pads
    PRIVATE_LIBS OpenSSL::Crypto PkgConfig::OPUS)
