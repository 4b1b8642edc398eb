# The process-wide PipeWire library initialisation shared by video capture,
# audio capture and the virtual microphone, and the session daemon's socket.
strevalix_add_module(pwinit
    SOURCES pwinit/pwinit.hpp pwinit/pwinit.cpp
            pwinit/session_remote.hpp pwinit/session_remote.cpp
    DEPS base
    PUBLIC_LIBS PkgConfig::PIPEWIRE)
