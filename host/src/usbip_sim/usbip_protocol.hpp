// The USB/IP messages as the device simulation reads and writes them: the
// OP_ requests of the import phase (device list, import), the URB requests
// of an imported device (submit, unlink) and their replies. Integers on the
// wire are big-endian.
//
// Requests are decoded from the bytes received so far: the decoder either
// finds a whole request at the front, tells how many bytes it needs at
// least, or fails with the error that ends the connection. Lengths and
// counts the peer announces are bounded before anything is sized by them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.hpp"

namespace strevalix_host::usbip {

inline constexpr std::string_view kProtocolTarget = "usbip_sim::usbip_protocol";

inline constexpr std::uint16_t kVersion = 0x0111;

inline constexpr std::uint16_t OP_REQ_DEVLIST = 0x8005;
inline constexpr std::uint16_t OP_REP_DEVLIST = 0x0005;
inline constexpr std::uint16_t OP_REQ_IMPORT = 0x8003;
inline constexpr std::uint16_t OP_REP_IMPORT = 0x0003;

inline constexpr std::uint32_t USBIP_CMD_SUBMIT = 1;
inline constexpr std::uint32_t USBIP_CMD_UNLINK = 2;
inline constexpr std::uint32_t USBIP_RET_SUBMIT = 3;
inline constexpr std::uint32_t USBIP_RET_UNLINK = 4;

inline constexpr std::size_t kDeviceRecordSize = 312;
inline constexpr std::size_t kBusIdSize = 32;
inline constexpr std::size_t kPathSize = 256;
inline constexpr std::size_t kUrbHeaderSize = 48;
inline constexpr std::size_t kIsoDescriptorSize = 16;

// The largest transfer buffer and isochronous packet count a peer may
// announce; more ends the connection before anything is allocated.
inline constexpr std::uint32_t kMaxTransferLength = 1u << 20;
inline constexpr std::uint32_t kMaxIsoPackets = 1024;
// The packet count of a transfer that is not isochronous.
inline constexpr std::uint32_t kNoIsoPackets = 0xFFFFFFFF;

struct UsbIpHeaderBasic {
    std::uint32_t command = 0;
    std::uint32_t seqnum = 0;
    std::uint32_t devid = 0;
    std::uint32_t direction = 0;  // 0 OUT, 1 IN
    std::uint32_t ep = 0;         // endpoint number without the direction bit
    bool operator==(const UsbIpHeaderBasic&) const = default;
};

struct OpReqDevlist {
    std::uint32_t status = 0;
};

struct OpReqImport {
    std::uint32_t status = 0;
    std::array<std::uint8_t, kBusIdSize> bus_id{};
    // The bus id up to its first zero byte (all 32 bytes without one).
    std::string bus_id_text() const;
};

struct CmdSubmit {
    UsbIpHeaderBasic header;
    std::uint32_t transfer_flags = 0;
    std::uint32_t transfer_buffer_length = 0;
    std::uint32_t start_frame = 0;
    std::uint32_t number_of_packets = 0;
    std::uint32_t interval = 0;
    std::array<std::uint8_t, 8> setup{};
    std::vector<std::uint8_t> data;         // OUT data; empty for IN
    std::vector<std::uint8_t> iso_packets;  // raw isochronous descriptors, unused
};

struct CmdUnlink {
    UsbIpHeaderBasic header;
    std::uint32_t unlink_seqnum = 0;
};

using UsbIpCommand = std::variant<OpReqDevlist, OpReqImport, CmdSubmit, CmdUnlink>;

// "OP_REQ_DEVLIST", "OP_REQ_IMPORT", "USBIP_CMD_SUBMIT", "USBIP_CMD_UNLINK"
// or "Unknown".
std::string_view command_name(std::uint16_t code);
// 0x-prefixed upper-case hexadecimal, at least two digits.
std::string hex_code(std::uint32_t v);

struct Decoded {
    UsbIpCommand command;
    std::size_t size = 0;  // bytes of `bytes` the request took
};
// A whole request, or the least number of bytes the request needs (more
// than were given).
using DecodeStep = std::variant<Decoded, std::size_t>;

// Decodes the request at the front of `bytes`. The version is checked
// before the code ("Unknown version: 0x112"), then the code ("Unknown
// command: 0x1234"); an announced transfer length above kMaxTransferLength
// or packet count above kMaxIsoPackets is an error as soon as the fixed
// part of the request is there.
Result<DecodeStep> decode_request(std::span<const std::uint8_t> bytes);

// The fields of the 312-byte device record.
struct DeviceRecord {
    std::string path;    // cut to 256 bytes, zero-padded
    std::string bus_id;  // cut to 32 bytes, zero-padded
    std::uint32_t bus_number = 0;
    std::uint32_t device_number = 0;
    std::uint32_t speed = 0;
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::uint8_t version_major = 0;  // bcdDevice, high byte
    std::uint8_t version_minor = 0;
    std::uint8_t device_class = 0;
    std::uint8_t device_subclass = 0;
    std::uint8_t device_protocol = 0;
    std::uint8_t configuration_value = 0;
    std::uint8_t num_configurations = 0;
    std::uint8_t num_interfaces = 0;

    std::array<std::uint8_t, kDeviceRecordSize> to_bytes() const;
};

// Class, subclass and protocol of one interface.
using InterfaceClass = std::array<std::uint8_t, 3>;

struct ExportedDevice {
    DeviceRecord record;
    std::vector<InterfaceClass> interfaces;
};

struct OpRepDevlist {
    std::uint32_t status = 0;
    std::vector<ExportedDevice> devices;
};

struct OpRepImport {
    std::uint32_t status = 0;
    std::optional<DeviceRecord> device;  // with status 0 only
};

struct RetSubmit {
    UsbIpHeaderBasic header;  // command 3, the rest copied from the request
    std::int32_t status = 0;  // 0, or a negative errno
    std::uint32_t start_frame = 0;
    std::uint32_t number_of_packets = 0;
    std::uint32_t error_count = 0;
    // IN: the size of `data`. OUT: the bytes the device took, with no data
    // following (vhci_hcd reads none and reports this length as written).
    std::uint32_t actual_length = 0;
    std::vector<std::uint8_t> data;  // IN only

    // The reply to `req`: header copied with command 3. An OUT transfer's
    // reply carries the length of its data and none of the handler's bytes.
    static RetSubmit success(const CmdSubmit& req, std::vector<std::uint8_t> data);
    static RetSubmit failure(const CmdSubmit& req, std::int32_t status);
};

struct RetUnlink {
    UsbIpHeaderBasic header;  // command 4, the rest copied from the request
    std::int32_t status = 0;

    static RetUnlink to(const CmdUnlink& req);
};

using UsbIpResponse = std::variant<OpRepDevlist, OpRepImport, RetSubmit, RetUnlink>;

// A whole reply in one buffer.
std::vector<std::uint8_t> to_bytes(const UsbIpResponse& r);

}  // namespace strevalix_host::usbip
