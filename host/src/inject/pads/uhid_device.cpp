/*
 * Creates a virtual HID device by writing UHID events to a file handle, then feeds it input,
 * answers report requests and reads back the kernel's events. Each outgoing event starts zeroed,
 * gets its type and payload, and passes through write_uhid_event. The UhidDevice owns the handle,
 * and the device lasts until destroy sends UHID_DESTROY and closes it.
 */
#include "inject/pads/uhid_device.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace strevalix_host::inject {
namespace {

// Copies at most size - 1 bytes and writes no terminator: the field must already be zeroed, so
// that its last byte ends the text.
void copy_text(char* field, std::size_t size, const std::string& text) {
    std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

std::unique_ptr<uhid_event> zeroed(std::uint32_t type) {
    auto ev = std::make_unique<uhid_event>();
    std::memset(ev.get(), 0, sizeof *ev);
    ev->type = type;
    return ev;
}

}  // namespace

Result<UniqueFd> open_uhid_node(std::string_view rule) {
    UniqueFd fd(::open(kUhidPath, O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        return err(Error(std::strerror(errno))
                       .context(fmt::format("open {} (is {} installed + are you in 'input'?)",
                                            kUhidPath, rule)));
    }
    return fd;
}

Result<UniqueFd> open_uhid() {
    return open_uhid_node("the 60-strevalix.rules uhid rule");
}

// An event has a fixed length on the wire, however small its payload. A full queue or other OS
// error is returned at once; only EINTR is retried.
Result<> write_uhid_event(int fd, const uhid_event& ev) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&ev);
    std::size_t left = kUhidEventSize;
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return err(Error(std::strerror(errno)));
        // Without this check a write that makes no progress would loop forever.
        if (n == 0) return err(Error("failed to write whole buffer"));
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

// The device takes the handle before the first write, so an early return still runs the
// destructor, which closes it. A descriptor longer than rd_data is cut, and rd_size states the
// length kept.
Result<UhidDevice> UhidDevice::create(UniqueFd fd, const UhidIdentity& id) {
    UhidDevice dev(std::move(fd));
    auto ev = zeroed(UHID_CREATE2);
    auto& c = ev->u.create2;
    copy_text(reinterpret_cast<char*>(c.name), sizeof c.name, id.name);
    copy_text(reinterpret_cast<char*>(c.phys), sizeof c.phys, id.phys);
    copy_text(reinterpret_cast<char*>(c.uniq), sizeof c.uniq, id.uniq);
    const std::size_t rd = std::min(id.descriptor.size(), sizeof c.rd_data);
    c.rd_size = static_cast<std::uint16_t>(rd);
    c.bus = id.bus;
    c.vendor = id.vendor;
    c.product = id.product;
    c.version = id.version;
    c.country = id.country;
    std::memcpy(c.rd_data, id.descriptor.data(), rd);
    if (auto r = write_uhid_event(dev.fd(), *ev); !r) {
        return err(std::move(r.error()).context("write UHID_CREATE2"));
    }
    return dev;
}

// The current device is destroyed before the new handle moves in; the self-check keeps an object
// from destroying itself.
UhidDevice& UhidDevice::operator=(UhidDevice&& other) noexcept {
    if (this != &other) {
        destroy();
        fd_ = std::move(other.fd_);
    }
    return *this;
}

UhidDevice::~UhidDevice() {
    destroy();
}

// An empty handle marks a moved-from or already destroyed device, so repeated calls do nothing.
// The write result is dropped because the destructor cannot report it.
void UhidDevice::destroy() {
    if (!fd_) return;
    auto ev = zeroed(UHID_DESTROY);
    (void)write_uhid_event(fd_.get(), *ev);
    fd_.reset();
}

Result<> UhidDevice::write_input(std::span<const std::uint8_t> report) {
    auto ev = zeroed(UHID_INPUT2);
    const std::size_t n = std::min(report.size(), sizeof ev->u.input2.data);
    // The size tells the kernel how much of the fixed data array is valid: a 64-byte report sets
    // 64, though the whole event is written.
    ev->u.input2.size = static_cast<std::uint16_t>(n);
    std::memcpy(ev->u.input2.data, report.data(), n);
    if (auto r = write_uhid_event(fd_.get(), *ev); !r) {
        return err(std::move(r.error()).context("write UHID_INPUT2"));
    }
    return {};
}

// The id must be the one from the kernel's GET_REPORT event, as the waiting request is matched by
// it.
Result<> UhidDevice::reply_get_report(std::uint32_t id, std::uint16_t error,
                                      std::span<const std::uint8_t> data) {
    auto ev = zeroed(UHID_GET_REPORT_REPLY);
    auto& r = ev->u.get_report_reply;
    r.id = id;
    r.err = error;
    const std::size_t n = std::min(data.size(), sizeof r.data);
    r.size = static_cast<std::uint16_t>(n);
    // The default empty span may hold a null pointer, which must not reach memcpy.
    if (n > 0) std::memcpy(r.data, data.data(), n);
    if (auto w = write_uhid_event(fd_.get(), *ev); !w) {
        return err(std::move(w.error()).context("write UHID_GET_REPORT_REPLY"));
    }
    return {};
}

Result<> UhidDevice::reply_set_report(std::uint32_t id, std::uint16_t error) {
    auto ev = zeroed(UHID_SET_REPORT_REPLY);
    ev->u.set_report_reply.id = id;
    ev->u.set_report_reply.err = error;
    if (auto w = write_uhid_event(fd_.get(), *ev); !w) {
        return err(std::move(w.error()).context("write UHID_SET_REPORT_REPLY"));
    }
    return {};
}

// The handle is non-blocking, so an empty queue makes read fail and ends the pass. One buffer is
// reused for all events: the callback must copy what it wants to keep.
void UhidDevice::drain(const std::function<void(const uhid_event&)>& on_event) {
    auto ev = zeroed(0);
    for (std::size_t i = 0; i < kUhidEventsPerPass; ++i) {
        std::memset(ev.get(), 0, sizeof *ev);
        const ssize_t n = ::read(fd_.get(), ev.get(), kUhidEventSize);
        if (n != static_cast<ssize_t>(kUhidEventSize)) return;
        on_event(*ev);
    }
}

}  // namespace strevalix_host::inject
