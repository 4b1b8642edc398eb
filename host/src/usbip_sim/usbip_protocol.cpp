/*
 * Turns received bytes into typed requests and typed replies into a single send buffer.
 * decode_request keeps no state: given too few bytes it answers with the count it needs next, and
 * the request is decoded again from its first byte once more have arrived. A submit is measured
 * and bounded by submit_size before read_submit copies from it, because read_submit does no checks
 * of its own. Replies to submit and unlink start from the request's header, so its sequence number
 * carries over, and to_bytes then lays out the reply through Writer.
 */
#include "usbip_sim/usbip_protocol.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace strevalix_host::usbip {

namespace {

std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// Each byte is widened to 32 unsigned bits first; as a plain int, a top byte of 0x80 or more would
// be shifted into the sign bit.
std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

// Appends big-endian integers and raw bytes to one reply buffer.
class Writer {
  public:
    explicit Writer(std::size_t reserve) { out_.reserve(reserve); }
    void u8(std::uint8_t v) { out_.push_back(v); }
    void u16(std::uint16_t v) {
        u8(static_cast<std::uint8_t>(v >> 8));
        u8(static_cast<std::uint8_t>(v));
    }
    void u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v >> 16));
        u16(static_cast<std::uint16_t>(v));
    }
    void bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
    void zeros(std::size_t n) { out_.insert(out_.end(), n, 0); }
    void header(const UsbIpHeaderBasic& h) {
        u32(h.command);
        u32(h.seqnum);
        u32(h.devid);
        u32(h.direction);
        u32(h.ep);
    }
    void op_header(std::uint16_t code, std::uint32_t status) {
        u16(kVersion);
        u16(code);
        u32(status);
    }
    // Moves the buffer out, so it is the last call made on a Writer.
    std::vector<std::uint8_t> take() { return std::move(out_); }

  private:
    std::vector<std::uint8_t> out_;
};

// The text cut or zero-padded to `width` bytes.
void put_padded(std::uint8_t* at, std::string_view text, std::size_t width) {
    // Text that fills the field gets no terminating zero: a 32-byte bus id takes all 32 bytes.
    const std::size_t n = std::min(text.size(), width);
    std::copy_n(text.begin(), n, at);
    std::fill(at + n, at + width, std::uint8_t{0});
}

void put_be32(std::uint8_t* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// The values are matched to the struct's fields by position, so the declaration order of
// UsbIpHeaderBasic has to stay the wire order.
UsbIpHeaderBasic read_header(const std::uint8_t* p) {
    return {be32(p), be32(p + 4), be32(p + 8), be32(p + 12), be32(p + 16)};
}

// A submit whose 48-byte fixed part is at `p`: its whole size, after the
// bounds on what the peer announced.
Result<std::size_t> submit_size(const std::uint8_t* p) {
    // Reads up to offset 35, so the caller must already hold the 48 fixed bytes. An OUT submit of
    // 512 bytes without packets measures 48 + 512 = 560; with 2 isochronous packets, 32 more make
    // 592. An IN submit announces a length too, but no data follows it, so it stays at 48.
    const std::uint32_t direction = be32(p + 12);
    const std::uint32_t length = be32(p + 24);
    const std::uint32_t packets = be32(p + 32);
    if (length > kMaxTransferLength) {
        return errf("transfer buffer length {} is above the limit of {}", length,
                    kMaxTransferLength);
    }
    std::size_t size = kUrbHeaderSize;
    // read_submit repeats this test and the packet test below. They have to agree, or it would
    // read past the size measured here.
    if (direction != 1) size += length;
    if (packets != 0 && packets != kNoIsoPackets) {
        if (packets > kMaxIsoPackets) {
            return errf("isochronous packet count {} is above the limit of {}", packets,
                        kMaxIsoPackets);
        }
        size += kIsoDescriptorSize * packets;
    }
    return size;
}

// Reads without bounds checks: `p` must have as many bytes behind it as submit_size returned.
CmdSubmit read_submit(const std::uint8_t* p) {
    CmdSubmit s;
    s.header = read_header(p);
    s.transfer_flags = be32(p + 20);
    s.transfer_buffer_length = be32(p + 24);
    s.start_frame = be32(p + 28);
    s.number_of_packets = be32(p + 32);
    s.interval = be32(p + 36);
    // The setup bytes are kept raw, since their 16-bit fields are little-endian and
    // SetupPacket::parse handles them.
    std::copy_n(p + 40, 8, s.setup.begin());
    const std::uint8_t* rest = p + kUrbHeaderSize;
    if (s.header.direction != 1) {
        // Copies the data, so the command stays valid after the receive buffer is reused.
        s.data.assign(rest, rest + s.transfer_buffer_length);
        rest += s.transfer_buffer_length;
    }
    if (s.number_of_packets != 0 && s.number_of_packets != kNoIsoPackets) {
        s.iso_packets.assign(rest, rest + kIsoDescriptorSize * s.number_of_packets);
    }
    return s;
}

}  // namespace

std::string OpReqImport::bus_id_text() const {
    const auto end = std::find(bus_id.begin(), bus_id.end(), std::uint8_t{0});
    return std::string(bus_id.begin(), end);
}

std::string_view command_name(std::uint16_t code) {
    switch (code) {
        case OP_REQ_DEVLIST:
            return "OP_REQ_DEVLIST";
        case OP_REQ_IMPORT:
            return "OP_REQ_IMPORT";
        case USBIP_CMD_SUBMIT:
            return "USBIP_CMD_SUBMIT";
        case USBIP_CMD_UNLINK:
            return "USBIP_CMD_UNLINK";
        default:
            return "Unknown";
    }
}

std::string hex_code(std::uint32_t v) {
    return fmt::format("0x{:02X}", v);
}

Result<DecodeStep> decode_request(std::span<const std::uint8_t> bytes) {
    const std::uint8_t* p = bytes.data();
    if (bytes.size() < 2) return DecodeStep(std::size_t{2});
    const std::uint16_t version = be16(p);
    // Version 0 is let through because URB requests have no version field: they open with a 32-bit
    // command. The bytes 00 00 00 01 read here as version 0 and code 1, which is USBIP_CMD_SUBMIT.
    if (version != kVersion && version != 0) {
        return err(fmt::format("Unknown version: {}", hex_code(version)), ErrorKind::InvalidInput);
    }
    if (bytes.size() < 4) return DecodeStep(std::size_t{4});
    const std::uint16_t code = be16(p + 2);
    std::size_t size = 0;
    switch (code) {
        case OP_REQ_DEVLIST:
            size = 8;
            break;
        case OP_REQ_IMPORT:
            size = 8 + kBusIdSize;
            break;
        case USBIP_CMD_SUBMIT:
        case USBIP_CMD_UNLINK:
            // An unlink uses only its first 24 bytes but is padded to the same 48 as a submit, and
            // all 48 count as consumed.
            size = kUrbHeaderSize;
            break;
        default:
            return err(fmt::format("Unknown command: {}", hex_code(code)), ErrorKind::InvalidInput);
    }
    // Has to come before submit_size, which reads inside the fixed part.
    if (bytes.size() < size) return DecodeStep(size);
    if (code == USBIP_CMD_SUBMIT) {
        auto whole = submit_size(p);
        if (!whole) return err(std::move(whole.error()));
        // A submit can ask for more bytes in up to four rounds: 2, 4, 48, then its whole size.
        // With only the header of a 512-byte OUT submit present, this returns 560.
        if (bytes.size() < *whole) return DecodeStep(*whole);
        return DecodeStep(Decoded{read_submit(p), *whole});
    }
    switch (code) {
        case OP_REQ_DEVLIST:
            return DecodeStep(Decoded{OpReqDevlist{be32(p + 4)}, size});
        case OP_REQ_IMPORT: {
            OpReqImport r{be32(p + 4), {}};
            std::copy_n(p + 8, kBusIdSize, r.bus_id.begin());
            return DecodeStep(Decoded{r, size});
        }
        // Only an unlink gets here: a submit has returned above, and the first switch rejected
        // unknown codes. A new command needs a case in both switches.
        default:
            return DecodeStep(Decoded{CmdUnlink{read_header(p), be32(p + 20)}, size});
    }
}

// Offsets are fixed by the wire layout: path at 0 to 255, bus id at 256 to 287, three 32-bit
// numbers from 288, then the ids and single bytes from 300 to 311. A vendor id of 0x1234 is stored
// as 0x12 at 300 and 0x34 at 301.
std::array<std::uint8_t, kDeviceRecordSize> DeviceRecord::to_bytes() const {
    std::array<std::uint8_t, kDeviceRecordSize> r{};
    put_padded(&r[0], path, kPathSize);
    put_padded(&r[256], bus_id, kBusIdSize);
    put_be32(&r[288], bus_number);
    put_be32(&r[292], device_number);
    put_be32(&r[296], speed);
    r[300] = static_cast<std::uint8_t>(vendor_id >> 8);
    r[301] = static_cast<std::uint8_t>(vendor_id);
    r[302] = static_cast<std::uint8_t>(product_id >> 8);
    r[303] = static_cast<std::uint8_t>(product_id);
    r[304] = version_major;
    r[305] = version_minor;
    r[306] = device_class;
    r[307] = device_subclass;
    r[308] = device_protocol;
    r[309] = configuration_value;
    r[310] = num_configurations;
    r[311] = num_interfaces;
    return r;
}

RetSubmit RetSubmit::success(const CmdSubmit& req, std::vector<std::uint8_t> data) {
    RetSubmit r;
    r.header = req.header;
    r.header.command = USBIP_RET_SUBMIT;
    // A 64-byte OUT request is answered with length 64 and `data` is dropped. An IN request whose
    // handler produced 18 bytes is answered with length 18 and those bytes.
    if (req.header.direction == 0) {
        r.actual_length = static_cast<std::uint32_t>(req.data.size());
    } else {
        r.actual_length = static_cast<std::uint32_t>(data.size());
        r.data = std::move(data);
    }
    return r;
}

// Length and data stay empty, so nothing follows the 48-byte header.
RetSubmit RetSubmit::failure(const CmdSubmit& req, std::int32_t status) {
    RetSubmit r;
    r.header = req.header;
    r.header.command = USBIP_RET_SUBMIT;
    r.status = status;
    return r;
}

// The reply carries the unlink request's own sequence number, not the unlink_seqnum it names.
// Status stays 0.
RetUnlink RetUnlink::to(const CmdUnlink& req) {
    RetUnlink r;
    r.header = req.header;
    r.header.command = USBIP_RET_UNLINK;
    return r;
}

std::vector<std::uint8_t> to_bytes(const UsbIpResponse& response) {
    // One overload per reply type; std::visit does not compile if a type added to UsbIpResponse
    // has none here.
    struct Encode {
        std::vector<std::uint8_t> operator()(const OpRepDevlist& r) const {
            // 8 bytes of operation header and 4 of device count. One device with two interfaces
            // gives 12 + 312 + 2 * 4 = 332.
            std::size_t size = 12;
            for (const auto& d : r.devices) size += kDeviceRecordSize + 4 * d.interfaces.size();
            Writer w(size);
            w.op_header(OP_REP_DEVLIST, r.status);
            w.u32(static_cast<std::uint32_t>(r.devices.size()));
            for (const auto& d : r.devices) {
                w.bytes(d.record.to_bytes());
                for (const auto& c : d.interfaces) {
                    w.bytes(c);
                    // Pads the three class bytes to the 4 counted per interface above.
                    w.u8(0);
                }
            }
            return w.take();
        }
        std::vector<std::uint8_t> operator()(const OpRepImport& r) const {
            Writer w(8 + kDeviceRecordSize);
            w.op_header(OP_REP_IMPORT, r.status);
            // Without a device the reply ends after its 8-byte header.
            if (r.device) w.bytes(r.device->to_bytes());
            return w.take();
        }
        std::vector<std::uint8_t> operator()(const RetSubmit& r) const {
            Writer w(kUrbHeaderSize + r.data.size());
            w.header(r.header);
            // A negative errno goes out in two's complement: -32 becomes 0xFFFFFFE0.
            w.u32(static_cast<std::uint32_t>(r.status));
            w.u32(r.actual_length);
            w.u32(r.start_frame);
            w.u32(r.number_of_packets);
            w.u32(r.error_count);
            // The header takes 20 bytes and the five integers 20 more; these 8 fill the fixed part
            // to 48, where the data must begin.
            w.zeros(8);
            w.bytes(r.data);
            return w.take();
        }
        std::vector<std::uint8_t> operator()(const RetUnlink& r) const {
            Writer w(kUrbHeaderSize);
            w.header(r.header);
            w.u32(static_cast<std::uint32_t>(r.status));
            w.zeros(24);
            return w.take();
        }
    };
    return std::visit(Encode{}, response);
}

}  // namespace strevalix_host::usbip
