# GameStream serving and the host state it shares with the management API.
strevalix_add_module(gamestream
    SOURCES gamestream/serve_options.hpp gamestream/app_state.hpp gamestream/api_codec.hpp
            gamestream/launch_session.hpp gamestream/launch_session.cpp
            gamestream/launch_end.hpp gamestream/launch_end.cpp
            gamestream/stream_config.hpp gamestream/pin_gate.hpp
            gamestream/audio_params.hpp
            gamestream/advertised.hpp
            gamestream/paired.hpp gamestream/paired.cpp
            gamestream/video_flag.hpp
            gamestream/stream_ping.hpp gamestream/stream_ping.cpp
            gamestream/apps.hpp gamestream/apps.cpp
            gamestream/pin_gate.cpp gamestream/pairing_sessions.hpp
            gamestream/pair_crypto.hpp gamestream/pair_crypto.cpp
    DEPS base identity stats_recorder library vdisplay
    PUBLIC_LIBS Boost::headers)
# The GameStream video packetizer: datagrams, FEC blocks and parity.
strevalix_add_module(gs_video
    SOURCES gamestream/video_batch.hpp
            gamestream/video_packets.hpp gamestream/video_packets.cpp
    DEPS base)
# The GameStream video stream: the paced sender, the encode loop and the
# stream thread.
strevalix_add_module(gs_stream
    SOURCES gamestream/stream_log.hpp
            gamestream/video_sender.hpp gamestream/video_sender.cpp
            gamestream/video_source.hpp gamestream/video_source.cpp
            gamestream/video_loop.hpp gamestream/video_loop.cpp
            gamestream/video_stream.hpp gamestream/video_stream.cpp
    DEPS base gs_video gamestream capture encode vdisplay library stats_recorder inject)
