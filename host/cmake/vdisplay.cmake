# Virtual displays: the live-session scan and compositor detection with the
# back-ends under vdisplay/linux/ (KWin, Mutter, wlroots, gamescope).
strevalix_add_module(vdisplay
    SOURCES vdisplay/vdisplay.hpp vdisplay/vdisplay.cpp
            vdisplay/compositor.hpp vdisplay/compositor.cpp
            vdisplay/session_env.hpp vdisplay/session_env.cpp
            vdisplay/session_scan.hpp vdisplay/session_scan.cpp
            vdisplay/linux/kwin.hpp vdisplay/linux/kwin.cpp
            vdisplay/linux/kwin_config.hpp vdisplay/linux/kwin_config.cpp
            vdisplay/linux/wayland_connect.hpp vdisplay/linux/wayland_connect.cpp
            vdisplay/linux/mutter.hpp vdisplay/linux/mutter.cpp
            vdisplay/linux/mutter_config.hpp vdisplay/linux/mutter_config.cpp
            vdisplay/linux/session_bus.hpp vdisplay/linux/session_bus.cpp
            vdisplay/linux/portal_client.hpp vdisplay/linux/portal_client.cpp
            vdisplay/linux/screencast_portal.hpp vdisplay/linux/screencast_portal.cpp
            vdisplay/linux/wlroots.hpp vdisplay/linux/wlroots.cpp
            vdisplay/linux/displays.hpp vdisplay/linux/displays.cpp
            vdisplay/linux/xdpw.hpp vdisplay/linux/xdpw.cpp
            vdisplay/linux/gamescope.hpp vdisplay/linux/gamescope.cpp
            vdisplay/linux/gamescope_paths.hpp vdisplay/linux/gamescope_paths.cpp
            vdisplay/linux/gamescope_probe.hpp vdisplay/linux/gamescope_probe.cpp
            vdisplay/linux/gamescope_relay.hpp vdisplay/linux/gamescope_relay.cpp
            vdisplay/linux/gamescope_session.hpp vdisplay/linux/gamescope_session.cpp
    DEPS base
    PUBLIC_LIBS PkgConfig::SDBUSCPP
    PRIVATE_LIBS PkgConfig::WAYLAND_CLIENT)
# The KWin back-end's protocol bindings, from the descriptions in host/protocols/.
strevalix_wayland_protocol(strevalix_host_vdisplay
    ${PROJECT_SOURCE_DIR}/host/protocols/zkde-screencast-unstable-v1.xml)
