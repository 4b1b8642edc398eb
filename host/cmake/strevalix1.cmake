# The native streaming host.
strevalix_add_module(strevalix1
    SOURCES strevalix1/options.hpp
            strevalix1/host.hpp strevalix1/host.cpp
            strevalix1/session.hpp strevalix1/session.cpp
            strevalix1/admission.cpp strevalix1/pairing.cpp
            strevalix1/negotiate.hpp strevalix1/negotiate.cpp
            strevalix1/data_plane.hpp strevalix1/data_plane.cpp
            strevalix1/semaphore.hpp strevalix1/with_timeout.hpp strevalix1/log_target.hpp
    DEPS base encode identity discovery library native_pairing stats_recorder vdisplay
    PRIVATE_LIBS OpenSSL::Crypto)
