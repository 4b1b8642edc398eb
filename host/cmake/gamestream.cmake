# GameStream serving and the host state it shares with the management API.
strevalix_add_module(gamestream
    SOURCES gamestream/state/serve_options.hpp gamestream/state/app_state.hpp gamestream/state/api_codec.hpp
            gamestream/state/launch_session.hpp gamestream/state/launch_session.cpp
            gamestream/state/launch_end.hpp gamestream/state/launch_end.cpp
            gamestream/state/stream_config.hpp gamestream/state/pin_gate.hpp
            gamestream/state/audio_params.hpp
            gamestream/state/advertised.hpp
            gamestream/state/paired.hpp gamestream/state/paired.cpp
            gamestream/state/stream_flags.hpp
            gamestream/state/stream_ping.hpp gamestream/state/stream_ping.cpp
            gamestream/state/ping_filter.hpp gamestream/state/ping_filter.cpp
            gamestream/state/media_port.hpp gamestream/state/media_port.cpp
            gamestream/state/media_ports.hpp gamestream/state/media_ports.cpp
            gamestream/state/ping_watch.hpp gamestream/state/ping_watch.cpp
            gamestream/state/apps.hpp gamestream/state/apps.cpp
            gamestream/state/pin_gate.cpp gamestream/state/pairing_sessions.hpp
            gamestream/state/peer_lines.hpp gamestream/state/peer_lines.cpp
            gamestream/state/pair_crypto.hpp gamestream/state/pair_crypto.cpp
    DEPS base identity stats_recorder library vdisplay
    PUBLIC_LIBS Boost::headers)
