# Media datagram sealing: AES-128-GCM through Intel's IPsec Multi-Buffer
# library; opening goes through OpenSSL.
target_link_libraries(strevalix_core PRIVATE IPSecMB::IPSecMB)
