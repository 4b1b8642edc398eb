# The process-wide PipeWire library initialisation shared by video capture,
# audio capture and the virtual microphone.
strevalix_add_module(pwinit
    SOURCES pwinit/pwinit.hpp pwinit/pwinit.cpp
    PUBLIC_LIBS PkgConfig::PIPEWIRE)
