# Input injection: the back-end choice, the key-code table, the injector
# service with its thread, the input-test command, the Wayland injectors
# under inject/linux/ (wlroots virtual pointer and keyboard, KWin fake
# input), the EI client with its injector under inject/ei/, and the virtual
# gamepads under inject/pads/ (uinput Xbox pads, UHID Sony pads, the Steam
# Deck controller).
strevalix_add_module(inject
    SOURCES inject/backend.hpp inject/backend.cpp
            inject/key_table.hpp inject/key_table.cpp
            inject/injector.hpp
            inject/coalesce.hpp inject/coalesce.cpp
            inject/open.hpp inject/open.cpp
            inject/service.hpp inject/service.cpp
            inject/input_test.hpp inject/input_test.cpp
            inject/dualsense_test.hpp inject/dualsense_test.cpp
            inject/linux/mouse.hpp
            inject/linux/wayland_queue.hpp inject/linux/wayland_queue.cpp
            inject/linux/xkb_keymap.hpp inject/linux/xkb_keymap.cpp
            inject/linux/wlroots_injector.hpp inject/linux/wlroots_injector.cpp
            inject/linux/kwin_fake_injector.hpp inject/linux/kwin_fake_injector.cpp
            inject/ei/protocol.hpp inject/ei/protocol.cpp
            inject/ei/wire.hpp inject/ei/wire.cpp
            inject/ei/connection.hpp inject/ei/connection.cpp
            inject/ei/client.hpp inject/ei/client.cpp
            inject/ei/input_queue.hpp inject/ei/input_queue.cpp
            inject/ei/ei_state.hpp inject/ei/ei_state.cpp
            inject/ei/sources.hpp inject/ei/relay_file.cpp inject/ei/dbus_sources.cpp
            inject/ei/session.hpp inject/ei/session.cpp
            inject/ei/libei_injector.hpp inject/ei/libei_injector.cpp
            inject/pads/gamepad_event.hpp
            inject/pads/virtual_pad.hpp inject/pads/virtual_pad.cpp
            inject/pads/gamepad_manager.hpp inject/pads/gamepad_manager.cpp
            inject/pads/uhid_device.hpp inject/pads/uhid_device.cpp
            inject/pads/ds_state.hpp inject/pads/ds_state.cpp
            inject/pads/steam_remap.hpp inject/pads/steam_remap.cpp
            inject/pads/sony_proto.hpp inject/pads/sony_proto.cpp
            inject/pads/sony_pads.hpp inject/pads/sony_pads.cpp
            inject/pads/sony_manager.hpp inject/pads/sony_manager.cpp
            inject/pads/rumble.hpp inject/pads/pad_feedback.hpp
            inject/pads/steam_report.hpp inject/pads/steam_report.cpp
            inject/pads/steam_proto.hpp inject/pads/steam_proto.cpp
            inject/pads/steam_usb_desc.hpp inject/pads/steam_usb_desc.cpp
            inject/pads/raw_gadget.hpp inject/pads/raw_gadget.cpp
            inject/pads/steam_gadget.hpp inject/pads/steam_gadget.cpp
            inject/pads/steam_controller.hpp inject/pads/steam_controller.cpp
            inject/pads/steam_manager.hpp inject/pads/steam_manager.cpp
            inject/pads/vhci.hpp inject/pads/vhci.cpp
            inject/pads/tcp_owner.hpp inject/pads/tcp_owner.cpp
            inject/pads/steam_usbip_device.hpp inject/pads/steam_usbip_device.cpp
            inject/pads/steam_usbip.hpp inject/pads/steam_usbip.cpp
    DEPS base vdisplay usbip_sim
    PRIVATE_LIBS PkgConfig::WAYLAND_CLIENT PkgConfig::XKBCOMMON)
# wlroots' virtual-pointer and virtual-keyboard descriptions are not packaged
# in Debian 12: they live in host/protocols/.
foreach(xml ${PROJECT_SOURCE_DIR}/host/protocols/wlr-virtual-pointer-unstable-v1.xml
            ${PROJECT_SOURCE_DIR}/host/protocols/virtual-keyboard-unstable-v1.xml
            ${WAYLAND_PROTOCOLS_DIR}/unstable/xdg-output/xdg-output-unstable-v1.xml
            ${PLASMA_WAYLAND_PROTOCOLS_DIR}/fake-input.xml)
    strevalix_wayland_protocol(strevalix_host_inject ${xml})
endforeach()
