# HTTP/1.1 and HTTP/2 serving over any byte stream (Boost.Beast, nghttp2).
strevalix_add_module(http
    SOURCES http/connection.hpp http/http.hpp http/http.cpp http/h2.hpp http/h2.cpp http/h2_frames.hpp http/h2_frames.cpp
            http/connection_gate.hpp http/connection_gate.cpp http/limits.hpp
            http/body_budget.hpp http/body_budget.cpp
            http/graceful_stop.hpp http/graceful_stop.cpp
            http/accept_loop.hpp http/accept_loop.cpp
            http/plain_server.hpp http/plain_server.cpp
    DEPS base
    PUBLIC_LIBS Boost::headers
    PRIVATE_LIBS PkgConfig::NGHTTP2)
