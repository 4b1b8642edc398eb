#include "inject/pads/steam_usbip_device.hpp"

#include <array>

#include "strevalix/hex.hpp"

namespace strevalix_host::inject {

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::array<std::uint8_t, 65> kMouse{
    0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00, 0x05, 0x09, 0x19,
    0x01, 0x29, 0x02, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x02, 0x81, 0x02,
    0x75, 0x06, 0x95, 0x01, 0x81, 0x01, 0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15,
    0x81, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x02, 0x81, 0x06, 0x95, 0x01, 0x09, 0x38,
    0x81, 0x06, 0x05, 0x0C, 0x0A, 0x38, 0x02, 0x95, 0x01, 0x81, 0x06, 0xC0, 0xC0};
constexpr std::array<std::uint8_t, 39> kKeyboard{
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15,
    0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x81, 0x01, 0x19, 0x00,
    0x29, 0x65, 0x15, 0x00, 0x25, 0x65, 0x75, 0x08, 0x95, 0x06, 0x81, 0x00, 0xC0};
constexpr std::array<std::uint8_t, 38> kController{
    0x06, 0xFF, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x09, 0x02, 0x09, 0x03, 0x15, 0x00,
    0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0x81, 0x02, 0x09, 0x06, 0x09, 0x07,
    0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0xB1, 0x02, 0xC0};

bool report_descriptor_request(const usbip::SetupPacket& s) {
    return s.request == 6 && (s.value >> 8) == 0x22;
}

}  // namespace

namespace deck_usb {
std::span<const std::uint8_t> mouse_report_descriptor() {
    return kMouse;
}
std::span<const std::uint8_t> keyboard_report_descriptor() {
    return kKeyboard;
}
std::span<const std::uint8_t> controller_report_descriptor() {
    return kController;
}
}  // namespace deck_usb

Bytes ControllerHandler::get_class_specific_descriptor() {
    return {0x09, 0x21, 0x10, 0x01, 0x21, 0x01, 0x22, 0x26, 0x00};
}

Result<Bytes> ControllerHandler::handle_urb(const usbip::UsbInterface&,
                                            const usbip::UsbEndpoint& ep, std::uint32_t,
                                            const usbip::SetupPacket& setup,
                                            std::span<const std::uint8_t> out) {
    if ((ep.address & 0x0F) != 0) {
        if (!ep.is_in()) return Bytes{};
        const auto r = report_->load();
        return Bytes(r.begin(), r.end());
    }
    if (setup.request_type == 0x21) {
        if (setup.request == 9) features_.set_report(out, *feedback_);
        return Bytes{};
    }
    if (setup.request_type == 0x81 && report_descriptor_request(setup)) {
        return Bytes(kController.begin(), kController.end());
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
    d.string_pool.erase(d.string_manufacturer);
    d.string_manufacturer = d.new_string("Valve Software");
    d.string_pool.erase(d.string_product);
    d.string_product = d.new_string("Steam Deck Controller");
    d.string_pool.erase(d.string_serial);
    d.string_serial = d.new_string(steam_proto::serial(steam_proto::unit_id(index)));
    constexpr std::uint8_t kInterrupt = 3;
    d.with_interface(3, 0, 2, "mouse", {{0x81, kInterrupt, 8, 4}},
                     usbip::boxed<IdleHidHandler>(std::span<const std::uint8_t>(kMouse)))
        .with_interface(3, 1, 1, "keyboard", {{0x82, kInterrupt, 8, 4}},
                        usbip::boxed<IdleHidHandler>(std::span<const std::uint8_t>(kKeyboard)))
        .with_interface(
            3, 0, 0, "controller", {{0x83, kInterrupt, 64, 4}},
            usbip::boxed<ControllerHandler>(index, std::move(report), std::move(feedback)));
    return d;
}

}  // namespace strevalix_host::inject
