# GameStream serving and the host state it shares with the management API.
strevalix_add_module(gamestream
    SOURCES gamestream/serve_options.hpp gamestream/app_state.hpp gamestream/api_codec.hpp
            gamestream/launch_session.hpp gamestream/stream_config.hpp gamestream/pin_gate.hpp
            gamestream/advertised.hpp
            gamestream/paired.hpp gamestream/paired.cpp
            gamestream/apps.hpp gamestream/apps.cpp
    DEPS base identity stats_recorder library vdisplay
    PUBLIC_LIBS Boost::headers)
