# Every third-party package of the project, looked up once here so that all
# directories share the same imported targets. A target links what it uses:
# PRIVATE unless its public headers include the package.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(GTest REQUIRED)

# Core: ngtcp2 1.x with its GnuTLS crypto backend (QUIC), libsodium (the
# Ed25519 group of SPAKE2 pairing), ISA-L (reference coder of tests and
# benchmarks).
pkg_check_modules(QUIC_DEPS REQUIRED IMPORTED_TARGET
    libngtcp2>=1.0 libngtcp2_crypto_gnutls>=1.0 gnutls>=3.7.5)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)
# Intel's IPsec Multi-Buffer library (AES-GCM sealing of media datagrams,
# vector AES where the processor has it); it ships no pkg-config file.
find_path(IPSEC_MB_INCLUDE_DIR intel-ipsec-mb.h REQUIRED)
find_library(IPSEC_MB_LIBRARY IPSec_MB REQUIRED)
add_library(IPSecMB::IPSecMB UNKNOWN IMPORTED)
set_target_properties(IPSecMB::IPSecMB PROPERTIES
    IMPORTED_LOCATION ${IPSEC_MB_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${IPSEC_MB_INCLUDE_DIR})

# Host.
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(ICU_I18N REQUIRED IMPORTED_TARGET icu-i18n)
pkg_check_modules(SDBUSCPP REQUIRED IMPORTED_TARGET sdbus-c++)
pkg_check_modules(WAYLAND_CLIENT REQUIRED IMPORTED_TARGET wayland-client)
pkg_check_modules(WAYLAND_SCANNER REQUIRED wayland-scanner)
# FFmpeg 5.1: the NVENC and VAAPI encoders, hardware contexts, the VAAPI
# filter graph, swscale; ffnvcodec's CUDA driver types for the CUDA context.
# Opus: the native session's audio (multistream for 6 and 8 channels) and
# the client's microphone.
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
# ENet: the GameStream control channel (UDP 47999).
pkg_check_modules(ENET REQUIRED IMPORTED_TARGET libenet)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET
    libavcodec libavutil libswscale libavfilter libavdevice ffnvcodec)
# Zero-copy import: GBM on the render node, OpenGL through GLVND's
# libOpenGL (EGL itself is loaded at run time; its headers suffice).
pkg_check_modules(GBM REQUIRED IMPORTED_TARGET gbm)
find_package(OpenGL REQUIRED COMPONENTS OpenGL)
pkg_get_variable(WAYLAND_SCANNER_BIN wayland-scanner wayland_scanner)
# Input injection: the virtual keyboard's keymap, and the protocol
# descriptions of xdg-output/xdg-shell (wayland-protocols) and KWin's fake
# input (plasma-wayland-protocols).
pkg_check_modules(XKBCOMMON REQUIRED IMPORTED_TARGET xkbcommon)
pkg_check_modules(WAYLAND_PROTOCOLS REQUIRED wayland-protocols)
pkg_get_variable(WAYLAND_PROTOCOLS_DIR wayland-protocols pkgdatadir)
find_package(PlasmaWaylandProtocols REQUIRED)

# Test stand-ins only: a Wayland server (fake KWin) and PipeWire (stream
# probes of the live tests).
pkg_check_modules(WAYLAND_SERVER REQUIRED IMPORTED_TARGET wayland-server)
pkg_check_modules(PIPEWIRE REQUIRED IMPORTED_TARGET libpipewire-0.3)

# Test readers of the virtual gamepads' evdev nodes.
pkg_check_modules(LIBEVDEV REQUIRED IMPORTED_TARGET libevdev)
