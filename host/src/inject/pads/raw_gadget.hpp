// The kernel's USB raw-gadget interface (/dev/raw-gadget, driver raw_gadget):
// a program becomes a USB device on a device controller (here dummy_udc, the
// device half of dummy_hcd), answers every control request of endpoint 0
// itself and moves endpoint data with ioctls. Every call blocks until the
// kernel or the host has done its part; a signal wakes it with EINTR.
//
// `RawGadgetIo` is the device the gadget drives: the kernel's, or a stand-in
// that plays the kernel and the host in tests.
#pragma once

#include <linux/usb/ch9.h>
#include <linux/usb/raw_gadget.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace strevalix_host::inject::raw_gadget {

// An event as USB_RAW_IOCTL_EVENT_FETCH fills it, with room for one SETUP
// packet.
struct Event {
    std::uint32_t type = 0;
    std::uint32_t length = 0;
    std::uint8_t data[8]{};
};
static_assert(sizeof(usb_raw_event) == offsetof(Event, data));

// Endpoint I/O with room for N data bytes.
template <std::size_t N>
struct EpIo {
    std::uint16_t ep = 0;
    std::uint16_t flags = 0;
    std::uint32_t length = 0;
    std::uint8_t data[N]{};
};
static_assert(sizeof(usb_raw_ep_io) == offsetof(EpIo<1>, data));
static_assert(sizeof(usb_raw_init) == 257);

inline constexpr std::uint32_t kEventConnect = USB_RAW_EVENT_CONNECT;
inline constexpr std::uint32_t kEventControl = USB_RAW_EVENT_CONTROL;

// A SETUP packet (little-endian on the wire).
struct Setup {
    std::uint8_t request_type = 0;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::uint16_t length = 0;

    static Setup parse(const std::uint8_t (&b)[8]);
};

// The init request: UDC driver and device names (NUL-padded) and speed.
usb_raw_init init_request(const std::string& driver, const std::string& device, std::uint8_t speed);

// An endpoint descriptor as USB_RAW_IOCTL_EP_ENABLE takes it, from its
// 7 wire bytes.
usb_endpoint_descriptor endpoint(std::span<const std::uint8_t> wire);

// One opened raw-gadget device. Each call returns what the ioctl returns: 0
// or more on success (a count or a handle), the negated errno on failure.
class RawGadgetIo {
  public:
    virtual ~RawGadgetIo() = default;
    virtual int init(const usb_raw_init& req) = 0;
    virtual int run() = 0;
    // Waits for the next event.
    virtual int event_fetch(Event& ev) = 0;
    // The data stage of a control IN request.
    virtual int ep0_write(std::span<const std::uint8_t> data) = 0;
    // The data stage of a control OUT request (`into.size()` bytes asked; 0
    // completes the status stage of a request without data).
    virtual int ep0_read(std::span<std::uint8_t> into) = 0;
    virtual int ep0_stall() = 0;
    virtual int vbus_draw(std::uint32_t value) = 0;
    virtual int configure() = 0;
    // Returns the endpoint's handle.
    virtual int ep_enable(const usb_endpoint_descriptor& desc) = 0;
    // Returns once the host has taken the data.
    virtual int ep_write(std::uint16_t handle, std::span<const std::uint8_t> data) = 0;
};

// Opens a raw-gadget device; a failure is the system's errno.
using Opener = std::function<std::expected<std::shared_ptr<RawGadgetIo>, int>()>;

// Opens the kernel's device node read-write.
std::expected<std::shared_ptr<RawGadgetIo>, int> open_device(const std::string& path);

}  // namespace strevalix_host::inject::raw_gadget
