# GameStream serving and the host state it shares with the management API.
strevalix_add_module(gamestream
    SOURCES gamestream/serve_options.hpp gamestream/app_state.hpp
    DEPS identity stats_recorder
    PUBLIC_LIBS Boost::headers)
