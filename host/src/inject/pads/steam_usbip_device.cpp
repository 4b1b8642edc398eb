/*
 * Answers the USB requests of a simulated three-interface HID device and assembles that device.
 * Interrupt transfers are recognised by a nonzero endpoint number, control transfers by the fields
 * of their setup packet. The controller side loads the shared report afresh for each interrupt IN
 * transfer, and hands SET_REPORT data to the feature state together with the feedback slot.
 * Requests it does not recognise get an empty success, not an error.
 */
#include "inject/pads/steam_usbip_device.hpp"

#include <array>

#include "inject/pads/steam_usb_desc.hpp"
#include "strevalix/hex.hpp"

namespace strevalix_host::inject {

namespace {

using Bytes = std::vector<std::uint8_t>;

// The high byte of value is the descriptor type and the low byte an index, which is ignored here:
// 0x2200 matches, 0x2100 does not.
bool report_descriptor_request(const usbip::SetupPacket& s) {
    return s.request == 6 && (s.value >> 8) == 0x22;
}

}  // namespace

Bytes ControllerHandler::get_class_specific_descriptor() {
    const auto d = deck_usb::hid_descriptor(2);
    return Bytes(d.begin(), d.end());
}

Result<Bytes> ControllerHandler::handle_urb(const usbip::UsbInterface&,
                                            const usbip::UsbEndpoint& ep, std::uint32_t,
                                            const usbip::SetupPacket& setup,
                                            std::span<const std::uint8_t> out) {
    // The low four bits are the endpoint number, the top bit the direction. 0x83 & 0x0F is 3, so
    // that endpoint is served here, while endpoint 0 goes on to the setup checks.
    if ((ep.address & 0x0F) != 0) {
        if (!ep.is_in()) return Bytes{};
        const auto r = report_->load();
        return Bytes(r.begin(), r.end());
    }
    // Class requests from host to interface end here whatever their number; those other than
    // SET_REPORT (9) are acknowledged without effect.
    if (setup.request_type == 0x21) {
        if (setup.request == 9) features_.set_report(out, *feedback_);
        return Bytes{};
    }
    if (setup.request_type == 0x81 && report_descriptor_request(setup)) {
        const auto d = deck_usb::report_descriptor(2);
        return Bytes(d.begin(), d.end());
    }
    if (setup.request_type == 0xA1 && setup.request == 1) {
        const auto r = features_.get_report();
        return Bytes(r.begin(), r.end());
    }
    return Bytes{};
}

std::string ControllerHandler::debug() const {
    return fmt::format(
        "ControllerHandler {{ report: {}, feedback: FeedbackSlot, last_set: {}, serial: \"{}\", "
        "unit_id: {:#010x} }}",
        strevalix::to_hex(report_->load()), strevalix::to_hex(features_.last_set()),
        features_.serial_number(), unit_id_);
}

Bytes IdleHidHandler::get_class_specific_descriptor() {
    // This length must match the descriptor that handle_urb returns, since the host uses it to
    // size its read. It goes out low byte first: 300 bytes (0x012C) become 0x2C, 0x01.
    const auto n = static_cast<std::uint16_t>(report_desc_.size());
    return {0x09,
            0x21,
            0x10,
            0x01,
            0x00,
            0x01,
            0x22,
            static_cast<std::uint8_t>(n),
            static_cast<std::uint8_t>(n >> 8)};
}

Result<Bytes> IdleHidHandler::handle_urb(const usbip::UsbInterface&, const usbip::UsbEndpoint&,
                                         std::uint32_t, const usbip::SetupPacket& setup,
                                         std::span<const std::uint8_t>) {
    if (report_descriptor_request(setup)) return report_desc_;
    return Bytes{};
}

std::string IdleHidHandler::debug() const {
    return fmt::format("IdleHidHandler {{ report_desc: {} }}", strevalix::to_hex(report_desc_));
}

usbip::UsbDevice build_device(std::uint8_t index, std::shared_ptr<SharedReport> report,
                              std::shared_ptr<FeedbackSlot> feedback) {
    usbip::UsbDevice d(0);
    d.vendor_id = 0x28DE;
    d.product_id = 0x1205;
    d.device_version = {3, 0, 0};
    d.usb_version = {2, 0, 0};
    // Each erase needs the index of the default string, so it has to run before the assignment
    // that overwrites that index.
    d.string_pool.erase(d.string_manufacturer);
    d.string_manufacturer = d.new_string("Valve Software");
    d.string_pool.erase(d.string_product);
    d.string_product = d.new_string("Steam Deck Controller");
    d.string_pool.erase(d.string_serial);
    d.string_serial = d.new_string(steam_proto::serial(steam_proto::unit_id(index)));
    constexpr std::uint8_t kInterrupt = 3;
    // The call order must follow the descriptor indices 0, 1, 2, because ControllerHandler asks
    // for descriptor 2 by a fixed number.
    d.with_interface(3, 0, 2, "mouse", {{0x81, kInterrupt, 8, 4}},
                     usbip::boxed<IdleHidHandler>(deck_usb::report_descriptor(0)))
        .with_interface(3, 1, 1, "keyboard", {{0x82, kInterrupt, 8, 4}},
                        usbip::boxed<IdleHidHandler>(deck_usb::report_descriptor(1)))
        .with_interface(
            3, 0, 0, "controller", {{0x83, kInterrupt, 64, 4}},
            usbip::boxed<ControllerHandler>(index, std::move(report), std::move(feedback)));
    return d;
}

}  // namespace strevalix_host::inject
