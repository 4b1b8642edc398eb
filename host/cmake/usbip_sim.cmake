# USB devices simulated in the host process and served over USB/IP, so that
# the kernel's vhci_hcd attaches them as USB hardware: the messages, the
# device model with its interface handlers, and the server's connection loop.
strevalix_add_module(usbip_sim
    SOURCES usbip_sim/usbip_protocol.hpp usbip_sim/usbip_protocol.cpp
            usbip_sim/setup.hpp usbip_sim/endpoint.hpp usbip_sim/interface.hpp
            usbip_sim/device.hpp usbip_sim/device.cpp
            usbip_sim/server.hpp usbip_sim/server.cpp
            usbip_sim/server_thread.hpp usbip_sim/server_thread.cpp
    DEPS base)
