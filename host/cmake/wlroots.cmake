# wlroots back-end: the ScreenCast portal client over the session bus.
pkg_check_modules(WLR_SDBUS REQUIRED IMPORTED_TARGET sdbus-c++)
target_link_libraries(strevalix_host_lib PUBLIC PkgConfig::WLR_SDBUS)
