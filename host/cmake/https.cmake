# HTTPS serving: Boost.Asio/Beast (header-only), OpenSSL 3 and nghttp2.
find_package(OpenSSL 3 REQUIRED)
find_package(Boost 1.81 REQUIRED)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
target_link_libraries(strevalix_host_lib PUBLIC Boost::headers OpenSSL::SSL OpenSSL::Crypto
                      PkgConfig::NGHTTP2)
