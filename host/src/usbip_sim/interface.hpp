// One interface of a simulated device and the handler its user supplies for
// everything the device model does not answer itself (class requests,
// interrupt and bulk transfers). The handler sits behind its own mutex; the
// user may lock it from its own threads to reach its concrete handler.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "error.hpp"
#include "usbip_sim/endpoint.hpp"
#include "usbip_sim/setup.hpp"

namespace strevalix_host::usbip {

struct UsbInterface;

class UsbInterfaceHandler {
  public:
    virtual ~UsbInterfaceHandler() = default;
    // Bytes placed after the interface descriptor in the configuration
    // descriptor (a HID interface's HID descriptor).
    virtual std::vector<std::uint8_t> get_class_specific_descriptor() = 0;
    // The reply to one transfer: the IN data, normally empty for OUT.
    // `setup` is meaningful for control transfers only; `out` is empty for IN.
    virtual Result<std::vector<std::uint8_t>> handle_urb(const UsbInterface& interface,
                                                         const UsbEndpoint& ep,
                                                         std::uint32_t transfer_buffer_length,
                                                         const SetupPacket& setup,
                                                         std::span<const std::uint8_t> out) = 0;
    // The handler's debug form.
    virtual std::string debug() const = 0;
};

// A handler behind its mutex, shared by every copy of the device.
struct HandlerBox {
    explicit HandlerBox(std::unique_ptr<UsbInterfaceHandler> h) : handler(std::move(h)) {}
    std::mutex mutex;
    std::unique_ptr<UsbInterfaceHandler> handler;
};
using SharedHandler = std::shared_ptr<HandlerBox>;

template <class H, class... Args>
SharedHandler boxed(Args&&... args) {
    return std::make_shared<HandlerBox>(std::make_unique<H>(std::forward<Args>(args)...));
}

struct UsbInterface {
    std::vector<UsbEndpoint> endpoints;
    std::vector<std::uint8_t> class_specific_descriptor;
    SharedHandler handler;
    std::uint8_t interface_class = 0;
    std::uint8_t interface_subclass = 0;
    std::uint8_t interface_protocol = 0;
    std::uint8_t string_index = 0;  // 0 without a name
};

}  // namespace strevalix_host::usbip
