# The game library: Steam, Heroic, Lutris and custom entries, and the cover-art cache.
strevalix_add_module(library
    SOURCES library/library.hpp library/library.cpp
            library/model.hpp library/model.cpp
            library/custom.hpp library/custom.cpp
            library/steam.hpp library/steam.cpp
            library/lutris_heroic.hpp library/lutris_heroic.cpp
            library/text.hpp library/text.cpp
            library/art_fetch.hpp library/art_fetch.cpp
            library/art_cache.hpp library/art_cache.cpp
    DEPS base
    PRIVATE_LIBS PkgConfig::SQLITE3 PkgConfig::ICU_UC PkgConfig::ICU_I18N OpenSSL::Crypto
                 PkgConfig::CURL)
