# DNS messages and the mDNS/DNS-SD responder.
strevalix_add_module(discovery
    SOURCES discovery/dns.hpp discovery/dns.cpp discovery/mdns.hpp discovery/mdns.cpp
    DEPS base identity)
