# The serve orchestrator: the start-up shared by the host's network planes
# and the planes joined on the runtime.
strevalix_add_module(serve
    SOURCES gamestream/serve.hpp gamestream/serve.cpp
            gamestream/gamestream_planes.hpp gamestream/gamestream_planes.cpp
    DEPS base gamestream identity mgmt native_pairing stats_recorder strevalix1 nvhttp rtsp
         gs_stream gsaudio control discovery)
# The GameStream XML API over HTTP and HTTPS: the router with its trust
# gate, server information and the announced codecs, the listeners and the
# `_nvstream._tcp` announcement.
strevalix_add_module(nvhttp
    SOURCES gamestream/nvhttp.hpp gamestream/nvhttp.cpp
            gamestream/xml_reply.hpp gamestream/xml_reply.cpp
            gamestream/query_params.hpp gamestream/query_params.cpp
            gamestream/codec_mask.hpp gamestream/codec_mask.cpp
            gamestream/serverinfo.hpp gamestream/serverinfo.cpp
            gamestream/app_list.hpp gamestream/app_list.cpp
            gamestream/launch.hpp gamestream/launch.cpp
            gamestream/app_art.hpp gamestream/app_art.cpp
            gamestream/pair.hpp gamestream/pair.cpp
    DEPS base gamestream identity http encode discovery library)
