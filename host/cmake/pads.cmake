# Virtual gamepads: uinput Xbox pads and their manager, UHID Sony pads
# (DualSense, DualShock 4) with the dualsense-test command, and the Steam
# Deck controller, as a raw USB gadget or simulated over USB/IP.
strevalix_add_module(pads
    SOURCES inject/pads/gamepad_event.hpp
            inject/pads/virtual_pad.hpp inject/pads/virtual_pad.cpp
            inject/pads/gamepad_manager.hpp inject/pads/gamepad_manager.cpp
            inject/pads/uhid_device.hpp inject/pads/uhid_device.cpp
            inject/pads/ds_state.hpp inject/pads/ds_state.cpp
            inject/pads/steam_remap.hpp inject/pads/steam_remap.cpp
            inject/pads/sony_proto.hpp inject/pads/sony_proto.cpp
            inject/pads/sony_pads.hpp inject/pads/sony_pads.cpp
            inject/pads/sony_manager.hpp inject/pads/sony_manager.cpp
            inject/pads/dualsense_test.hpp inject/pads/dualsense_test.cpp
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
    DEPS base usbip_sim)
