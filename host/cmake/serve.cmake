# The serve orchestrator: the start-up shared by the host's network planes
# and the planes joined on the runtime.
strevalix_add_module(serve
    SOURCES gamestream/serve.hpp gamestream/serve.cpp
    DEPS base gamestream identity mgmt native_pairing stats_recorder strevalix1)
