pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
find_package(nlohmann_json 3.11 REQUIRED)
target_link_libraries(strevalix_host_lib PUBLIC PkgConfig::SQLITE3 PkgConfig::ICU nlohmann_json::nlohmann_json)
