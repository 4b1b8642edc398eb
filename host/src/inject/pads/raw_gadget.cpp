/*
 * Wraps the raw-gadget ioctls behind RawGadgetIo and converts between USB wire bytes and the
 * structures they take. Endpoint transfers go through a temporary buffer that puts the header and
 * the data side by side, as the ioctls expect. Failed device calls come back as negated errno
 * values, while open_device() gives the errno itself.
 */
#include "inject/pads/raw_gadget.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "util/unique_fd.hpp"

namespace strevalix_host::inject::raw_gadget {

namespace {

// Endpoint I/O of any length: the header and the data in one buffer.
class EpBuffer {
  public:
    // At least one data byte is reserved, so data() points into the buffer even for a transfer of
    // length 0. `length` goes into the header separately and must not exceed `room`, or the kernel
    // would run past the buffer.
    EpBuffer(std::uint16_t ep, std::size_t room, std::uint32_t length)
        : bytes_(sizeof(usb_raw_ep_io) + std::max<std::size_t>(room, 1)) {
        usb_raw_ep_io head{};
        head.ep = ep;
        head.flags = 0;
        head.length = length;
        std::memcpy(bytes_.data(), &head, sizeof head);
    }
    void* arg() { return bytes_.data(); }
    std::uint8_t* data() { return bytes_.data() + sizeof(usb_raw_ep_io); }

  private:
    std::vector<std::uint8_t> bytes_;
};

class KernelDevice : public RawGadgetIo {
  public:
    explicit KernelDevice(UniqueFd fd) : fd_(std::move(fd)) {}

    int init(const usb_raw_init& req) override {
        auto r = req;
        return call(USB_RAW_IOCTL_INIT, &r);
    }
    int run() override { return call(USB_RAW_IOCTL_RUN, nullptr); }
    int event_fetch(Event& ev) override { return call(USB_RAW_IOCTL_EVENT_FETCH, &ev); }
    int ep0_write(std::span<const std::uint8_t> data) override {
        EpBuffer io(0, data.size(), static_cast<std::uint32_t>(data.size()));
        std::copy(data.begin(), data.end(), io.data());
        return call(USB_RAW_IOCTL_EP0_WRITE, io.arg());
    }
    int ep0_read(std::span<std::uint8_t> into) override {
        EpBuffer io(0, into.size(), static_cast<std::uint32_t>(into.size()));
        const int r = call(USB_RAW_IOCTL_EP0_READ, io.arg());
        // r is the count received: if 8 bytes come for a 64-byte request, only the first 8 of
        // `into` change. A negative r leaves `into` untouched.
        if (r > 0) std::copy_n(io.data(), std::min<std::size_t>(r, into.size()), into.begin());
        return r;
    }
    int ep0_stall() override { return call(USB_RAW_IOCTL_EP0_STALL, nullptr); }
    int vbus_draw(std::uint32_t value) override {
        // The kernel takes the value itself as the argument.
        const int r = ::ioctl(fd_.get(), USB_RAW_IOCTL_VBUS_DRAW, value);
        return r < 0 ? -errno : r;
    }
    int configure() override { return call(USB_RAW_IOCTL_CONFIGURE, nullptr); }
    int ep_enable(const usb_endpoint_descriptor& desc) override {
        auto d = desc;
        return call(USB_RAW_IOCTL_EP_ENABLE, &d);
    }
    int ep_write(std::uint16_t handle, std::span<const std::uint8_t> data) override {
        EpBuffer io(handle, data.size(), static_cast<std::uint32_t>(data.size()));
        std::copy(data.begin(), data.end(), io.data());
        return call(USB_RAW_IOCTL_EP_WRITE, io.arg());
    }

  private:
    // Makes one attempt without retrying, so a call woken by a signal returns -EINTR and the
    // caller decides whether to go on.
    int call(unsigned long request, void* arg) {
        const int r = ::ioctl(fd_.get(), request, arg);
        return r < 0 ? -errno : r;
    }

    UniqueFd fd_;
};

}  // namespace

Setup Setup::parse(const std::uint8_t (&b)[8]) {
    // Joins the low byte first: bytes 0x34 0x12 give 0x1234, whatever the byte order of the host.
    auto le16 = [&](int at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); };
    return Setup{b[0], b[1], le16(2), le16(4), le16(6)};
}

usb_raw_init init_request(const std::string& driver, const std::string& device,
                          std::uint8_t speed) {
    usb_raw_init req{};
    // Copying at most size - 1 bytes into the zeroed structure keeps the last byte NUL; a longer
    // name is cut.
    std::memcpy(req.driver_name, driver.data(),
                std::min(driver.size(), sizeof req.driver_name - 1));
    std::memcpy(req.device_name, device.data(),
                std::min(device.size(), sizeof req.device_name - 1));
    req.speed = speed;
    return req;
}

usb_endpoint_descriptor endpoint(std::span<const std::uint8_t> wire) {
    // `wire` must hold at least 7 bytes, as they are read by index. The structure has further
    // fields beyond those, which stay zero.
    usb_endpoint_descriptor d{};
    d.bLength = wire[0];
    d.bDescriptorType = wire[1];
    d.bEndpointAddress = wire[2];
    d.bmAttributes = wire[3];
    d.wMaxPacketSize = static_cast<std::uint16_t>(wire[4] | (wire[5] << 8));
    d.bInterval = wire[6];
    return d;
}

std::expected<std::shared_ptr<RawGadgetIo>, int> open_device(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd) return std::unexpected(errno);
    return std::make_shared<KernelDevice>(std::move(fd));
}

}  // namespace strevalix_host::inject::raw_gadget
