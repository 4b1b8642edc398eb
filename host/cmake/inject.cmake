# Desktop input injection: the back-end choice, the key-code table, the
# injector interface and the service that owns the injector on its thread,
# the input-test command, and under inject/linux/ the injectors themselves
# (wlroots virtual pointer and keyboard, KWin fake input, and the EI injector
# with its session worker on top of the EI client of module ei).
strevalix_add_module(inject
    SOURCES inject/backend.hpp inject/backend.cpp
            inject/key_table.hpp inject/key_table.cpp
            inject/injector.hpp
            inject/coalesce.hpp inject/coalesce.cpp
            inject/open.hpp inject/open.cpp
            inject/service.hpp inject/service.cpp
            inject/input_test.hpp inject/input_test.cpp
            inject/linux/mouse.hpp
            inject/linux/wayland_queue.hpp inject/linux/wayland_queue.cpp
            inject/linux/xkb_keymap.hpp inject/linux/xkb_keymap.cpp
            inject/linux/wlroots_injector.hpp inject/linux/wlroots_injector.cpp
            inject/linux/kwin_fake_injector.hpp inject/linux/kwin_fake_injector.cpp
            inject/linux/ei_state.hpp inject/linux/ei_state.cpp
            inject/linux/ei_input_queue.hpp inject/linux/ei_input_queue.cpp
            inject/linux/ei_session.hpp inject/linux/ei_session.cpp
            inject/linux/libei_injector.hpp inject/linux/libei_injector.cpp
    DEPS base vdisplay ei
    PRIVATE_LIBS PkgConfig::WAYLAND_CLIENT PkgConfig::XKBCOMMON)
# wlroots' virtual-pointer and virtual-keyboard descriptions are not packaged
# in Debian 12: they live in host/protocols/.
foreach(xml ${PROJECT_SOURCE_DIR}/host/protocols/wlr-virtual-pointer-unstable-v1.xml
            ${PROJECT_SOURCE_DIR}/host/protocols/virtual-keyboard-unstable-v1.xml
            ${WAYLAND_PROTOCOLS_DIR}/unstable/xdg-output/xdg-output-unstable-v1.xml
            ${PLASMA_WAYLAND_PROTOCOLS_DIR}/fake-input.xml)
    strevalix_wayland_protocol(strevalix_host_inject ${xml})
endforeach()
