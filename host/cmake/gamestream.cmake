# GameStream serving.
strevalix_add_module(gamestream
    SOURCES gamestream/serve_options.hpp
    PUBLIC_LIBS Boost::headers)
