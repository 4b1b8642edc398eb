# The management service: its bearer token.
strevalix_add_module(mgmt
    SOURCES mgmt_token.hpp mgmt_token.cpp
    DEPS base
    PRIVATE_LIBS OpenSSL::Crypto)
