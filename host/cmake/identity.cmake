# The host's identity: its TLS certificate and key, HTTPS serving with
# client-certificate fingerprints, and host detection (name, unique id,
# LAN address).
strevalix_add_module(identity
    SOURCES gamestream/identity/cert.hpp gamestream/identity/cert.cpp
            gamestream/identity/tls.hpp gamestream/identity/tls.cpp
            gamestream/identity/host.hpp gamestream/identity/host.cpp
            instance_lock.hpp instance_lock.cpp
    DEPS base http
    PUBLIC_LIBS OpenSSL::SSL OpenSSL::Crypto)
