# SPAKE2 pairing: the Ed25519 group operations come from libsodium.
target_link_libraries(strevalix_core PRIVATE PkgConfig::SODIUM)
