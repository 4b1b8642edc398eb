#include "inject/pads/sony_pads.hpp"

#include <fmt/format.h>

namespace strevalix_host::inject {
namespace {

std::uint64_t elapsed_ns(PadClock::time_point created, PadClock::time_point now) {
    const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(now - created).count();
    return d > 0 ? static_cast<std::uint64_t>(d) : 0;
}

// Feature requests: known reports get their bytes, others error 5 (EIO);
// feature writes are accepted.
template <class Answer>
void answer_requests(UhidDevice& dev, const uhid_event& ev, Answer answer) {
    if (ev.type == UHID_GET_REPORT) {
        const auto& rq = ev.u.get_report;
        if (auto bytes = answer(rq.rnum)) {
            (void)dev.reply_get_report(rq.id, 0, *bytes);
        } else {
            (void)dev.reply_get_report(rq.id, 5);
        }
    } else if (ev.type == UHID_SET_REPORT) {
        (void)dev.reply_set_report(ev.u.set_report.id, 0);
    }
}

std::span<const std::uint8_t> output_data(const uhid_event& ev) {
    return {ev.u.output.data, std::min<std::size_t>(ev.u.output.size, sizeof ev.u.output.data)};
}

template <class Pad>
Result<UhidDevice> create_device(std::uint8_t index, const UhidOpener& opener,
                                 const UhidIdentity& id, const char* what) {
    auto fd = opener();
    if (!fd) return err(std::move(fd.error()));
    auto dev = UhidDevice::create(std::move(*fd), id);
    if (!dev) return err(std::move(dev.error()).context(what));
    (void)index;
    return dev;
}

}  // namespace

Result<DualSensePad> DualSensePad::open(std::uint8_t index, const UhidOpener& opener,
                                        PadClock::time_point now) {
    UhidIdentity id;
    id.name = fmt::format("Strevalix DualSense {}", index);
    id.phys = fmt::format("strevalix/dualsense/{}", index);
    id.uniq = fmt::format("strevalix-ds-{}", index);
    id.bus = 3;
    id.vendor = dualsense::kVendor;
    id.product = dualsense::kProduct;
    id.version = 0x0100;
    id.country = 0;
    id.descriptor = dualsense::descriptor();
    auto dev = create_device<DualSensePad>(index, opener, id, "UHID_CREATE2 DualSense");
    if (!dev) return err(std::move(dev.error()));
    return DualSensePad(std::move(*dev), now);
}

Result<> DualSensePad::write_state(const DsState& s, PadClock::time_point now) {
    ++seq_;
    // Sensor time in units of 1/3 microsecond, wrapping.
    const auto ts = static_cast<std::uint32_t>(elapsed_ns(created_, now) * 3 / 1000);
    return dev_.write_input(dualsense::input_report(s, seq_, ts));
}

DualSenseFeedback DualSensePad::service(std::uint8_t index) {
    dualsense::Output out;
    dev_.drain([&](const uhid_event& ev) {
        if (ev.type == UHID_OUTPUT && ev.u.output.size > 0) {
            dualsense::parse_output(output_data(ev), index, out);
            return;
        }
        answer_requests(
            dev_, ev, [&](std::uint8_t rnum) { return dualsense::feature_report(rnum, address_); });
    });
    return DualSenseFeedback{std::move(out.items), out.rumble};
}

Result<DualShock4Pad> DualShock4Pad::open(std::uint8_t index, const UhidOpener& opener,
                                          PadClock::time_point now) {
    UhidIdentity id;
    id.name = fmt::format("Strevalix DualShock 4 {}", index);
    id.phys = fmt::format("strevalix/dualshock4/{}", index);
    id.uniq = fmt::format("strevalix-ds4-{}", index);
    id.bus = 3;
    id.vendor = dualshock4::kVendor;
    id.product = dualshock4::kProduct;
    id.version = 0x0100;
    id.country = 0;
    id.descriptor = dualshock4::descriptor();
    auto dev = create_device<DualShock4Pad>(index, opener, id, "UHID_CREATE2 DualShock4");
    if (!dev) return err(std::move(dev.error()));
    return DualShock4Pad(std::move(*dev), now);
}

Result<> DualShock4Pad::write_state(const DsState& s, PadClock::time_point now) {
    ++counter_;
    // Sensor time in units of 16/3 microseconds, wrapping.
    const auto ts = static_cast<std::uint16_t>(elapsed_ns(created_, now) * 3 / 16000);
    return dev_.write_input(dualshock4::input_report(s, counter_, ts));
}

Ds4Feedback DualShock4Pad::service() {
    dualshock4::Output out;
    dev_.drain([&](const uhid_event& ev) {
        if (ev.type == UHID_OUTPUT && ev.u.output.size > 0) {
            dualshock4::parse_output(output_data(ev), out);
            return;
        }
        answer_requests(dev_, ev, [&](std::uint8_t rnum) {
            return dualshock4::feature_report(rnum, address_);
        });
    });
    return Ds4Feedback{out.lightbar, out.rumble};
}

}  // namespace strevalix_host::inject
