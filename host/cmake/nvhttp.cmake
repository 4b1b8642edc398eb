# The GameStream XML API over HTTP and HTTPS: the router with its trust
# gate, server information and the announced codecs, the listeners and the
# `_nvstream._tcp` announcement.
strevalix_add_module(nvhttp
    SOURCES gamestream/http_front/nvhttp.hpp gamestream/http_front/nvhttp.cpp
            gamestream/http_front/xml_reply.hpp gamestream/http_front/xml_reply.cpp
            gamestream/http_front/query_params.hpp gamestream/http_front/query_params.cpp
            gamestream/http_front/codec_mask.hpp gamestream/http_front/codec_mask.cpp
            gamestream/http_front/serverinfo.hpp gamestream/http_front/serverinfo.cpp
            gamestream/http_front/app_list.hpp gamestream/http_front/app_list.cpp
            gamestream/http_front/launch.hpp gamestream/http_front/launch.cpp
            gamestream/http_front/app_art.hpp gamestream/http_front/app_art.cpp
            gamestream/http_front/pair.hpp gamestream/http_front/pair.cpp
    DEPS base gamestream identity http encode discovery library)
