// A simulated USB device: its identity, its one configuration with the
// interfaces and their handlers, its string pool, and the answers to the
// standard requests of enumeration, built per request from the model.
// Copies of a device share the interface handlers.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "usbip_sim/interface.hpp"
#include "usbip_sim/usbip_protocol.hpp"

namespace strevalix_host::usbip {

inline constexpr std::string_view kDeviceTarget = "usbip_sim::device";

// The status a failed transfer is answered with: -EPIPE, the stall the
// kernel's USB core expects (a positive status would count as success).
inline constexpr std::int32_t kUrbFailed = -32;

struct UsbVersion {
    std::uint8_t major = 0, minor = 0, patch = 0;  // the patch byte is never encoded
};

// Where a transfer goes: endpoint 0 (no interface) or an interface's
// endpoint.
struct EndpointRef {
    UsbEndpoint endpoint;
    std::optional<std::size_t> interface;  // position in the interface list
};

class UsbDevice {
  public:
    // The defaults: path "/sys/bus/0/0/0", bus id "0-0-0", bus number 0,
    // device number `index`, high speed (3), the four default strings at
    // indices 1 to 4.
    explicit UsbDevice(std::uint32_t index);

    std::string path = "/sys/bus/0/0/0";
    std::string bus_id = "0-0-0";
    std::vector<UsbInterface> interfaces;
    std::map<std::uint8_t, std::string> string_pool;
    std::uint32_t bus_number = 0;
    std::uint32_t device_number = 0;
    std::uint32_t speed = 3;
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    UsbEndpoint ep0_in{0x80, 0, 64, 0};
    UsbEndpoint ep0_out{0x00, 0, 64, 0};
    UsbVersion device_version;
    std::uint8_t device_class = 0;
    std::uint8_t device_subclass = 0;
    std::uint8_t device_protocol = 0;
    std::uint8_t configuration_value = 1;
    std::uint8_t num_configurations = 1;
    UsbVersion usb_version;
    std::uint8_t string_configuration = 1;
    std::uint8_t string_manufacturer = 2;
    std::uint8_t string_product = 3;
    std::uint8_t string_serial = 4;

    // Adds `text` under the smallest unused index from 1 and returns it.
    std::uint8_t new_string(std::string text);
    // Appends an interface (numbered by its position). A name becomes a
    // string of the pool; the handler's class-specific descriptor is fetched
    // once, now.
    UsbDevice& with_interface(std::uint8_t cls, std::uint8_t subclass, std::uint8_t protocol,
                              std::optional<std::string> name, std::vector<UsbEndpoint> endpoints,
                              SharedHandler handler);

    DeviceRecord record() const;
    std::array<std::uint8_t, kDeviceRecordSize> to_bytes() const { return record().to_bytes(); }
    ExportedDevice exported() const;

    // Endpoint 0 IN, endpoint 0 OUT, then the interfaces' endpoints in order.
    std::optional<EndpointRef> find_endpoint(std::uint8_t address) const;

    // Answers one transfer (after any polling wait): control transfers from
    // the model or the addressed interface's handler, the rest from the
    // owning interface's handler. Unsupported requests are errors.
    Result<std::vector<std::uint8_t>> handle_transfer(const EndpointRef& target,
                                                      std::uint32_t transfer_buffer_length,
                                                      const SetupPacket& setup,
                                                      std::span<const std::uint8_t> out) const;

    std::vector<std::uint8_t> device_descriptor() const;
    std::vector<std::uint8_t> configuration_descriptor() const;
    Result<std::vector<std::uint8_t>> string_descriptor(std::uint8_t index) const;
    std::vector<std::uint8_t> qualifier_descriptor() const;

  private:
    Result<std::vector<std::uint8_t>> get_descriptor(const SetupPacket& setup) const;
    Result<std::vector<std::uint8_t>> to_interface(const EndpointRef& target, std::size_t interface,
                                                   std::uint32_t transfer_buffer_length,
                                                   const SetupPacket& setup,
                                                   std::span<const std::uint8_t> out) const;
};

}  // namespace strevalix_host::usbip
