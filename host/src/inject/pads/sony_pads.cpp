/*
 * Creates the virtual DualSense and DualShock 4 devices over UHID and moves reports both ways.
 * open() builds the device identity, write_state() turns a DsState into an input report stamped
 * with a counter and a sensor time, and service() drains the pending kernel events. Draining both
 * collects output reports and answers feature requests, so a pad that is not serviced leaves the
 * driver waiting for its replies.
 */
#include "inject/pads/sony_pads.hpp"

#include <fmt/format.h>

namespace strevalix_host::inject {
namespace {

// Feature requests: known reports get their bytes, others error 5 (EIO);
// feature writes are accepted.
template <class Answer>
void answer_requests(UhidDevice& dev, const uhid_event& ev, Answer answer) {
    if (ev.type == UHID_GET_REPORT) {
        const auto& rq = ev.u.get_report;
        // The reply carries the request's id, by which the kernel matches it to the waiting
        // request; an unknown report number is answered with an error rather than left to time
        // out.
        if (auto bytes = answer(rq.rnum)) {
            (void)dev.reply_get_report(rq.id, 0, *bytes);
        } else {
            (void)dev.reply_get_report(rq.id, 5);
        }
    } else if (ev.type == UHID_SET_REPORT) {
        (void)dev.reply_set_report(ev.u.set_report.id, 0);
    }
}

// The size comes with the event, so it is capped to the array before it becomes a span. The span
// points into `ev` and is valid only as long as the event is.
std::span<const std::uint8_t> output_data(const uhid_event& ev) {
    return {ev.u.output.data, std::min<std::size_t>(ev.u.output.size, sizeof ev.u.output.data)};
}

// One pass over the device's pending events: output reports go to
// `on_output`, feature requests are answered from `answer`.
template <class OnOutput, class Answer>
void serve_events(UhidDevice& dev, OnOutput on_output, Answer answer) {
    dev.drain([&](const uhid_event& ev) {
        if (ev.type == UHID_OUTPUT && ev.u.output.size > 0) {
            on_output(output_data(ev));
            return;
        }
        answer_requests(dev, ev, answer);
    });
}

// What sets one Sony model apart when its device is created.
struct SonyModel {
    const char* name;  // the device name before the pad index
    const char* phys;  // the phys path's middle part
    const char* uniq;  // the unique id before "-" and the pad index
    std::uint16_t vendor;
    std::uint16_t product;
    std::span<const std::uint8_t> descriptor;
    const char* what;  // the context of a creation error
};

Result<UhidDevice> create_device(std::uint8_t index, const UhidOpener& opener,
                                 const SonyModel& model) {
    UhidIdentity id;
    // The index keeps the devices apart: index 2 of the DualSense model gives "Strevalix DualSense
    // 2", "strevalix/dualsense/2" and "strevalix-ds-2".
    id.name = fmt::format("{} {}", model.name, index);
    id.phys = fmt::format("strevalix/{}/{}", model.phys, index);
    id.uniq = fmt::format("{}-{}", model.uniq, index);
    id.bus = 3;
    id.vendor = model.vendor;
    id.product = model.product;
    id.version = 0x0100;
    id.country = 0;
    id.descriptor = model.descriptor;
    auto fd = opener();
    if (!fd) return err(std::move(fd.error()));
    auto dev = UhidDevice::create(std::move(*fd), id);
    if (!dev) return err(std::move(dev.error()).context(model.what));
    return dev;
}

}  // namespace

std::uint64_t SonyUhidPad::elapsed_ns(PadClock::time_point now) const {
    // A `now` before created_ gives 0; cast to unsigned, a negative difference would become a huge
    // time.
    const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(now - created_).count();
    return d > 0 ? static_cast<std::uint64_t>(d) : 0;
}

Result<DualSensePad> DualSensePad::open(std::uint8_t index, const UhidOpener& opener,
                                        PadClock::time_point now) {
    const SonyModel model{"Strevalix DualSense",   "dualsense",         "strevalix-ds",
                          dualsense::kVendor,      dualsense::kProduct, dualsense::descriptor(),
                          "UHID_CREATE2 DualSense"};
    auto dev = create_device(index, opener, model);
    if (!dev) return err(std::move(dev.error()));
    return DualSensePad(std::move(*dev), now);
}

// At 8 ms the timestamp is 8,000,000 ns * 3 / 1000 = 24,000; the 32-bit value wraps after about 24
// minutes.
Result<> DualSensePad::write_state(const DsState& s, PadClock::time_point now) {
    // Counted on every write, keep-alives included, so a repeated state still goes out under a new
    // number.
    ++seq_;
    // Sensor time in units of 1/3 microsecond, wrapping.
    const auto ts = static_cast<std::uint32_t>(elapsed_ns(now) * 3 / 1000);
    return dev_.write_input(dualsense::input_report(s, seq_, ts));
}

DualSenseFeedback DualSensePad::service(std::uint8_t index) {
    // One Output is handed to the parser for all reports of the pass, so the result covers
    // everything that was pending.
    dualsense::Output out;
    serve_events(
        dev_,
        [&](std::span<const std::uint8_t> data) { dualsense::parse_output(data, index, out); },
        [&](std::uint8_t rnum) { return dualsense::feature_report(rnum, address_); });
    return DualSenseFeedback{std::move(out.items), out.rumble};
}

Result<DualShock4Pad> DualShock4Pad::open(std::uint8_t index, const UhidOpener& opener,
                                          PadClock::time_point now) {
    const SonyModel model{"Strevalix DualShock 4",  "dualshock4",         "strevalix-ds4",
                          dualshock4::kVendor,      dualshock4::kProduct, dualshock4::descriptor(),
                          "UHID_CREATE2 DualShock4"};
    auto dev = create_device(index, opener, model);
    if (!dev) return err(std::move(dev.error()));
    return DualShock4Pad(std::move(*dev), now);
}

// At 8 ms the timestamp is 8,000,000 ns * 3 / 16000 = 1,500; with 16 bits it wraps after about
// 0.35 seconds.
Result<> DualShock4Pad::write_state(const DsState& s, PadClock::time_point now) {
    ++counter_;
    // Sensor time in units of 16/3 microseconds, wrapping.
    const auto ts = static_cast<std::uint16_t>(elapsed_ns(now) * 3 / 16000);
    return dev_.write_input(dualshock4::input_report(s, counter_, ts));
}

// Takes no index: this feedback holds no pad number, and the manager adds it when it builds the
// light item.
Ds4Feedback DualShock4Pad::service() {
    dualshock4::Output out;
    serve_events(
        dev_, [&](std::span<const std::uint8_t> data) { dualshock4::parse_output(data, out); },
        [&](std::uint8_t rnum) { return dualshock4::feature_report(rnum, address_); });
    return Ds4Feedback{out.lightbar, out.rumble};
}

}  // namespace strevalix_host::inject
