# The Mutter back-end speaks D-Bus through sdbus-c++. Other modules may
# import the same package first; reuse their target then.
if(NOT TARGET PkgConfig::SDBUSCPP)
    pkg_check_modules(SDBUSCPP REQUIRED IMPORTED_TARGET sdbus-c++)
endif()
target_link_libraries(strevalix_host_lib PUBLIC PkgConfig::SDBUSCPP)
