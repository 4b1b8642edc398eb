# Native pairing store and statistics recorder: JSON, Asio (header-only) and
# ICU's character properties.
find_package(nlohmann_json 3.11 REQUIRED)
find_package(Boost 1.81 REQUIRED)
pkg_check_modules(STORES_ICU REQUIRED IMPORTED_TARGET icu-uc)
target_link_libraries(strevalix_host_lib PUBLIC nlohmann_json::nlohmann_json Boost::headers
                                                 PkgConfig::STORES_ICU)
