# GameStream serving and the host state it shares with the management API.
strevalix_add_module(gamestream
    SOURCES gamestream/serve_options.hpp gamestream/app_state.hpp gamestream/api_codec.hpp
            gamestream/launch_session.hpp gamestream/stream_config.hpp gamestream/pin_gate.hpp
            gamestream/advertised.hpp
            gamestream/paired.hpp gamestream/paired.cpp
            gamestream/pin_gate.cpp gamestream/pairing_sessions.hpp
            gamestream/pair_crypto.hpp gamestream/pair_crypto.cpp
    DEPS base identity stats_recorder
    PUBLIC_LIBS Boost::headers)
