# The native trust store, PIN window and knocking devices.
strevalix_add_module(native_pairing
    SOURCES native_pairing/native_pairing.hpp native_pairing/native_pairing.cpp
            native_pairing/trust_store_file.hpp native_pairing/trust_store_file.cpp
    DEPS base
    PRIVATE_LIBS OpenSSL::Crypto PkgConfig::ICU_UC)
