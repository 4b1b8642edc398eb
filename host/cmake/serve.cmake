# The serve orchestrator: the start-up shared by the host's network planes
# and the planes joined on the runtime.
strevalix_add_module(serve
    SOURCES gamestream/serve/serve.hpp gamestream/serve/serve.cpp
            gamestream/serve/gamestream_planes.hpp gamestream/serve/gamestream_planes.cpp
            gamestream/serve/start_ports.hpp gamestream/serve/start_ports.cpp
    DEPS base gamestream identity mgmt native_pairing stats_recorder strevalix1 nvhttp rtsp
         gs_stream gsaudio control discovery)
