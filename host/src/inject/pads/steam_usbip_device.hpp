// The Steam Deck controller as a simulated USB device: three HID interfaces
// (mouse, keyboard, controller) with an interrupt IN endpoint each, the
// controller answering from the shared report and the feature protocol,
// the other two idle.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "inject/pads/steam_proto.hpp"
#include "usbip_sim/device.hpp"

namespace strevalix_host::inject {

// Interface 2: interrupt IN gets the shared report, SET_REPORT and
// GET_REPORT run the feature protocol (rumble ends in the feedback slot).
class ControllerHandler : public usbip::UsbInterfaceHandler {
  public:
    ControllerHandler(std::uint8_t index, std::shared_ptr<SharedReport> report,
                      std::shared_ptr<FeedbackSlot> feedback)
        : report_(std::move(report)),
          feedback_(std::move(feedback)),
          features_(index),
          unit_id_(steam_proto::unit_id(index)) {}

    std::vector<std::uint8_t> get_class_specific_descriptor() override;
    Result<std::vector<std::uint8_t>> handle_urb(const usbip::UsbInterface& interface,
                                                 const usbip::UsbEndpoint& ep,
                                                 std::uint32_t transfer_buffer_length,
                                                 const usbip::SetupPacket& setup,
                                                 std::span<const std::uint8_t> out) override;
    std::string debug() const override;

    const steam_proto::FeatureState& features() const { return features_; }

  private:
    std::shared_ptr<SharedReport> report_;
    std::shared_ptr<FeedbackSlot> feedback_;
    steam_proto::FeatureState features_;
    std::uint32_t unit_id_;
};

// Interfaces 0 and 1: only their report descriptor; never any input.
class IdleHidHandler : public usbip::UsbInterfaceHandler {
  public:
    explicit IdleHidHandler(std::span<const std::uint8_t> report_desc)
        : report_desc_(report_desc.begin(), report_desc.end()) {}

    std::vector<std::uint8_t> get_class_specific_descriptor() override;
    Result<std::vector<std::uint8_t>> handle_urb(const usbip::UsbInterface& interface,
                                                 const usbip::UsbEndpoint& ep,
                                                 std::uint32_t transfer_buffer_length,
                                                 const usbip::SetupPacket& setup,
                                                 std::span<const std::uint8_t> out) override;
    std::string debug() const override;

  private:
    std::vector<std::uint8_t> report_desc_;
};

// The device for pad slot `index`: bus id "0-0-0", 28DE:1205, bcdDevice
// 0x0300, bcdUSB 0x0200, strings "Valve Software", "Steam Deck Controller"
// and the serial at indices 2 to 4.
usbip::UsbDevice build_device(std::uint8_t index, std::shared_ptr<SharedReport> report,
                              std::shared_ptr<FeedbackSlot> feedback);

}  // namespace strevalix_host::inject
