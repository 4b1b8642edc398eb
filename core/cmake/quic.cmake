# QUIC endpoint: ngtcp2 1.x with its GnuTLS crypto backend, driven by
# Boost.Asio (header-only).
target_link_libraries(strevalix_core PUBLIC PkgConfig::QUIC_DEPS Boost::headers Threads::Threads)
