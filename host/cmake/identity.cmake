# The host's identity: its TLS certificate and key, HTTPS serving with
# client-certificate fingerprints, and host detection (name, unique id,
# LAN address).
strevalix_add_module(identity
    SOURCES gamestream/cert.hpp gamestream/cert.cpp
            gamestream/tls.hpp gamestream/tls.cpp
            gamestream/host.hpp gamestream/host.cpp
            instance_lock.hpp instance_lock.cpp
    DEPS base http
    PUBLIC_LIBS OpenSSL::SSL OpenSSL::Crypto)
