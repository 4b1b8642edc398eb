# The native streaming host.
strevalix_add_module(strevalix1
    SOURCES strevalix1/options.hpp)
