# QUIC endpoint: ngtcp2 1.x with its GnuTLS crypto backend, driven by
# Boost.Asio (header-only).
pkg_check_modules(QUIC_DEPS REQUIRED IMPORTED_TARGET
    libngtcp2>=1.0 libngtcp2_crypto_gnutls>=1.0 gnutls>=3.7.5)
find_package(Boost 1.81 REQUIRED)
find_package(Threads REQUIRED)
target_link_libraries(strevalix_core PUBLIC PkgConfig::QUIC_DEPS Boost::headers Threads::Threads)
