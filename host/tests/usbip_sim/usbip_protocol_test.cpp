// The USB/IP messages: request decoding (version before code, every
// truncation point, bounded lengths) and the exact bytes of every reply.
#include <gtest/gtest.h>

#include "be_bytes.hpp"
#include "usbip_sim/usbip_protocol.hpp"

namespace {

using namespace strevalix_host::usbip;
using usbiptest::Bytes;
using usbiptest::get32;
using usbiptest::put32;

// Describes a submit message with the announced values kept apart from the bytes that really
// follow. A spec of {0, 64, 0} announces 64 OUT bytes and appends none, which is how a truncated
// or oversized request is built.
struct SubmitSpec {
    std::uint32_t direction = 0;
    std::uint32_t length = 0;
    std::uint32_t packets = 0;
    std::size_t data = 0;  // OUT bytes actually appended
    std::size_t iso = 0;   // iso descriptor bytes actually appended
};

// Ten big-endian words (40 bytes) and the 8 setup bytes make the 48-byte fixed part, then the OUT
// data, then the descriptors. The fixed values 0x11, 0x10002, 3, 7 and 4 are what the decoding and
// reply tests look for again.
Bytes submit(const SubmitSpec& s) {
    Bytes b;
    for (std::uint32_t v :
         {USBIP_CMD_SUBMIT, 0x11u, 0x10002u, s.direction, 3u, 0u, s.length, 7u, s.packets, 4u}) {
        put32(b, v);
    }
    for (std::uint8_t v : {0x21, 0x09, 0x00, 0x03, 0x02, 0x00, 0x40, 0x00}) b.push_back(v);
    // Counting bytes make a shifted or cut buffer visible, since the last of 64 must be 63. The
    // descriptors are filled with 0xCC, so a wrong split between the two parts shows as well.
    for (std::size_t i = 0; i < s.data; ++i) b.push_back(static_cast<std::uint8_t>(i));
    b.insert(b.end(), s.iso, 0xCC);
    return b;
}

// The bus id field has a fixed width, so a short id is filled up with zeros: "0-0-0" still gives 8
// + 32 = 40 bytes. An id of exactly 32 characters leaves no zero at all.
Bytes import_request(std::string_view bus_id) {
    Bytes b{0x01, 0x11, 0x80, 0x03, 0, 0, 0, 0};
    b.insert(b.end(), bus_id.begin(), bus_id.end());
    b.resize(8 + kBusIdSize, 0);
    return b;
}

// Six words take 24 bytes and the other 24 are padding. The last word, 0x11, is the sequence
// number of the submit to cancel, while 0x12 is the unlink's own.
Bytes unlink_request() {
    Bytes b;
    for (std::uint32_t v : {USBIP_CMD_UNLINK, 0x12u, 0x10002u, 1u, 3u, 0x11u}) put32(b, v);
    b.resize(kUrbHeaderSize, 0xAB);  // padding is read and ignored
    return b;
}

// An incomplete request also gives "no error", because asking for more bytes is a successful
// decoding step. Only a rejected request yields a message.
std::string error_of(const Bytes& b) {
    auto r = decode_request(b);
    return r ? std::string("no error") : r.error().message();
}

// Unwraps the two layers of a decoding result: error or step, then byte count or finished request.
// ADD_FAILURE does not stop the test, so the caller goes on with a default Decoded, and its
// std::get throws if that holds another kind of command.
Decoded decoded(const strevalix_host::Result<DecodeStep>& r) {
    if (!r) {
        ADD_FAILURE() << r.error().message();
        return {};
    }
    if (!std::holds_alternative<Decoded>(*r)) {
        ADD_FAILURE() << "incomplete: needs " << std::get<std::size_t>(*r);
        return {};
    }
    return std::get<Decoded>(*r);
}

TEST(UsbIpDecode, VersionIsCheckedBeforeTheCode) {
    // Two bytes are enough to refuse a version, without waiting for the code.
    EXPECT_EQ(error_of({0x01, 0x12}), "Unknown version: 0x112");
    // 0x8005 is a valid code here and 0x9999 in the next check is not, yet both answers name the
    // version, which proves the order of the two checks.
    EXPECT_EQ(error_of({0x01, 0x12, 0x80, 0x05}), "Unknown version: 0x112");
    EXPECT_EQ(error_of({0x00, 0x05, 0x99, 0x99}), "Unknown version: 0x05");
    EXPECT_EQ(error_of({0x01, 0x11, 0x80, 0x04}), "Unknown command: 0x8004");
    // Version 0 is let through, so the complaint is about the code that follows it.
    EXPECT_EQ(error_of({0x00, 0x00, 0x00, 0x03}), "Unknown command: 0x03");
    // A submit begins with its 32-bit command word: version 0 passes.
    auto r = decode_request(Bytes{0x00, 0x00, 0x00, 0x01});
    ASSERT_TRUE(r);
    // The first four bytes settle that this is a submit, so the decoder asks for the whole 48-byte
    // fixed part at once rather than field by field.
    EXPECT_EQ(std::get<std::size_t>(*r), kUrbHeaderSize);
}

TEST(UsbIpDecode, EveryRequestKind) {
    const Bytes devlist{0x01, 0x11, 0x80, 0x05, 0, 0, 0, 9};
    const auto d = decoded(decode_request(devlist));
    EXPECT_EQ(d.size, 8u);
    // The status word is handed on as received; a value other than zero does not make the request
    // invalid.
    EXPECT_EQ(std::get<OpReqDevlist>(d.command).status, 9u);

    const auto i = decoded(decode_request(import_request("0-0-0")));
    EXPECT_EQ(i.size, 40u);
    EXPECT_EQ(std::get<OpReqImport>(i.command).bus_id_text(), "0-0-0");

    const std::string full(32, 'x');  // no zero byte: all 32 bytes count
    EXPECT_EQ(
        std::get<OpReqImport>(decoded(decode_request(import_request(full))).command).bus_id_text(),
        full);

    const auto u = decoded(decode_request(unlink_request()));
    EXPECT_EQ(u.size, 48u);
    const auto& ul = std::get<CmdUnlink>(u.command);
    // The fields are command, sequence number, device id, direction and endpoint, in wire order.
    EXPECT_EQ(ul.header, (UsbIpHeaderBasic{2, 0x12, 0x10002, 1, 3}));
    EXPECT_EQ(ul.unlink_seqnum, 0x11u);
}

TEST(UsbIpDecode, SubmitBodies) {
    struct Case {
        const char* name;
        SubmitSpec spec;
        // The whole message size including the 48-byte fixed part, then the share of OUT data and
        // of descriptors in it.
        std::size_t size, data, iso;
    };
    // Only an OUT length adds data bytes, and a descriptor takes 16 bytes for either direction.
    // Three OUT bytes with two packets give 48 + 3 + 32 = 83, while IN with length 512 and one
    // packet gives 48 + 16 = 64. kNoIsoPackets counts as no descriptors, not as a huge number of
    // them.
    const Case cases[] = {
        {"OUT carries its data", {0, 64, 0, 64, 0}, 48 + 64, 64, 0},
        {"IN carries no data", {1, 64, 0, 0, 0}, 48, 0, 0},
        {"not isochronous", {0, 2, kNoIsoPackets, 2, 0}, 50, 2, 0},
        {"isochronous descriptors follow the data", {0, 3, 2, 3, 32}, 48 + 3 + 32, 3, 32},
        {"IN with descriptors", {1, 512, 1, 0, 16}, 48 + 16, 0, 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes b = submit(c.spec);
        // Checks the table against the builder first, so a slip in a row is not mistaken for a
        // decoder error.
        ASSERT_EQ(b.size(), c.size);
        const auto d = decoded(decode_request(b));
        EXPECT_EQ(d.size, c.size);
        const auto& s = std::get<CmdSubmit>(d.command);
        EXPECT_EQ(s.header, (UsbIpHeaderBasic{1, 0x11, 0x10002, c.spec.direction, 3}));
        EXPECT_EQ(s.transfer_buffer_length, c.spec.length);
        EXPECT_EQ(s.start_frame, 7u);
        EXPECT_EQ(s.interval, 4u);
        EXPECT_EQ(s.setup,
                  (std::array<std::uint8_t, 8>{0x21, 0x09, 0x00, 0x03, 0x02, 0x00, 0x40, 0x00}));
        EXPECT_EQ(s.data.size(), c.data);
        // back() on an empty vector is undefined, and the IN rows have no data.
        if (!s.data.empty()) {
            EXPECT_EQ(s.data.back(), static_cast<std::uint8_t>(c.data - 1));
        }
        EXPECT_EQ(s.iso_packets, Bytes(c.iso, 0xCC));
    }
}

// Each prefix of a request is incomplete and asks for more than it has;
// feeding what it asks for reaches the whole request.
TEST(UsbIpDecode, EveryTruncationAsksForMore) {
    const Bytes requests[] = {Bytes{0x01, 0x11, 0x80, 0x05, 0, 0, 0, 0}, import_request("1-2"),
                              unlink_request(), submit({0, 20, 2, 20, 32}),
                              submit({1, 64, 0, 0, 0})};
    for (const auto& whole : requests) {
        // Starts at zero bytes and stops one short of the whole request, so the decoder must
        // answer with a byte count for each n.
        for (std::size_t n = 0; n < whole.size(); ++n) {
            auto r = decode_request(std::span(whole).first(n));
            ASSERT_TRUE(r) << n << ": " << r.error().message();
            ASSERT_TRUE(std::holds_alternative<std::size_t>(*r)) << n;
            const std::size_t need = std::get<std::size_t>(*r);
            // A count that did not exceed what is already there would make a reader loop without
            // progress. One above the full size would make it wait for bytes the peer has no
            // reason to send.
            EXPECT_GT(need, n);
            EXPECT_LE(need, whole.size());
        }
        // Plays the part of a socket reader: decode, fetch up to the requested total, decode
        // again. The count is a total from the start of the message, not an amount to add, so it
        // replaces the old value.
        std::size_t have = 0;
        for (;;) {
            auto r = decode_request(std::span(whole).first(have));
            ASSERT_TRUE(r);
            if (auto* d = std::get_if<Decoded>(&*r)) {
                // The decoded size must cover the message exactly, since a reader would take the
                // next request from that offset.
                EXPECT_EQ(d->size, whole.size());
                break;
            }
            have = std::get<std::size_t>(*r);
        }
    }
}

TEST(UsbIpDecode, AnnouncedLengthsAreBounded) {
    struct Case {
        const char* name;
        SubmitSpec spec;
        const char* error;  // nullptr: the request just needs its bytes
        std::size_t need;
    };
    // The limits apply to the announced numbers, before any of the bytes arrive, and to IN
    // requests too, although no data follows those. The rows at the limit must pass: 1024 packets
    // need 48 + 16 * 1024 = 16432 bytes, and 1025 are refused.
    const Case cases[] = {
        {"4 GiB OUT",
         {0, 0xFFFFFFFF, 0},
         "transfer buffer length 4294967295 is above the limit",
         0},
        {"4 GiB IN", {1, 0xFFFFFFFF, 0}, "transfer buffer length 4294967295 is above the limit", 0},
        {"one past the limit", {0, kMaxTransferLength + 1, 0}, "is above the limit", 0},
        {"the limit itself", {0, kMaxTransferLength, 0}, nullptr, 48 + kMaxTransferLength},
        {"too many packets", {1, 0, 1025}, "isochronous packet count 1025 is above the limit", 0},
        {"2^32 - 2 packets", {1, 0, 0xFFFFFFFE}, "isochronous packet count", 0},
        {"1024 packets", {1, 0, 1024}, nullptr, 48 + 16 * 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the 48-byte fixed part: nothing the peer announced is there.
        auto r = decode_request(submit(c.spec));
        if (c.error) {
            ASSERT_FALSE(r);
            // Searches for a part of the message, because some rows give only the piece that
            // matters to them.
            EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
        } else {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(std::get<std::size_t>(*r), c.need);
        }
    }
}

DeviceRecord sample_record() {
    DeviceRecord d;
    d.path = "/sys/bus/0/0/0";
    d.bus_id = "0-0-0";
    // Four different bytes, so a reversed byte order cannot go unnoticed.
    d.bus_number = 0x01020304;
    d.device_number = 5;
    d.speed = 3;
    d.vendor_id = 0x28DE;
    d.product_id = 0x1205;
    d.version_major = 3;
    d.version_minor = 0;
    d.device_class = 0xEF;
    d.device_subclass = 2;
    d.device_protocol = 1;
    d.configuration_value = 1;
    d.num_configurations = 1;
    d.num_interfaces = 3;
    return d;
}

TEST(UsbIpEncode, DeviceRecordLayout) {
    const auto r = sample_record().to_bytes();
    // Reading as a C string stops at the first zero, so this checks the text and its end together.
    // The path has 14 characters, which puts that zero at index 14.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data())), "/sys/bus/0/0/0");
    EXPECT_EQ(r[14], 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[256])), "0-0-0");
    // The path takes bytes 0 to 255 and the bus id 256 to 287. The remaining 24 bytes are three
    // 32-bit words, two 16-bit ids and eight single bytes, 312 in total.
    const Bytes tail(r.begin() + 288, r.end());
    EXPECT_EQ(tail, (Bytes{1,    2,    3,    4,    0, 0, 0,    5, 0, 0, 0, 3,
                           0x28, 0xDE, 0x12, 0x05, 3, 0, 0xEF, 2, 1, 1, 1, 3}));
}

TEST(UsbIpEncode, LongPathAndBusIdAreCut) {
    auto d = sample_record();
    d.path = std::string(300, 'p');
    d.bus_id = std::string(40, 'b');
    const auto r = d.to_bytes();
    EXPECT_TRUE(std::all_of(r.begin(), r.begin() + 256, [](auto c) { return c == 'p'; }));
    EXPECT_TRUE(std::all_of(r.begin() + 256, r.begin() + 288, [](auto c) { return c == 'b'; }));
    EXPECT_EQ(r[288], 0x01);  // the bus number follows at once: no terminating zero
}

TEST(UsbIpEncode, ReplySizes) {
    ExportedDevice dev{sample_record(), {{3, 0, 2}, {3, 1, 1}, {3, 0, 0}}};
    ExportedDevice bare{sample_record(), {}};
    const auto list = to_bytes(OpRepDevlist{0, {dev, bare}});
    // A device adds 312 bytes plus 4 for each of its interfaces, so three interfaces add 12 and
    // the bare device none.
    ASSERT_EQ(list.size(), 12u + (312 + 12) + 312);
    EXPECT_EQ(Bytes(list.begin(), list.begin() + 12),
              (Bytes{1, 0x11, 0, 5, 0, 0, 0, 0, 0, 0, 0, 2}));
    // The interfaces stand directly behind their own device, at 12 + 312 = 324, before the next
    // record. The fourth byte of each is zero padding.
    EXPECT_EQ(Bytes(list.begin() + 324, list.begin() + 336),
              (Bytes{3, 0, 2, 0, 3, 1, 1, 0, 3, 0, 0, 0}));
    EXPECT_EQ(to_bytes(OpRepDevlist{}).size(), 12u);

    const auto imported = to_bytes(OpRepImport{0, sample_record()});
    ASSERT_EQ(imported.size(), 320u);
    EXPECT_EQ(Bytes(imported.begin(), imported.begin() + 8), (Bytes{1, 0x11, 0, 3, 0, 0, 0, 0}));
    // Without a device the reply ends after the 8-byte header; no empty record is sent in its
    // place.
    EXPECT_EQ(to_bytes(OpRepImport{1, std::nullopt}), (Bytes{1, 0x11, 0, 3, 0, 0, 0, 1}));
}

TEST(UsbIpEncode, RetSubmitCarriesItsData) {
    const auto req = std::get<CmdSubmit>(decoded(decode_request(submit({1, 64, 0}))).command);
    const auto ret = to_bytes(RetSubmit::success(req, Bytes(64, 0x5A)));
    ASSERT_EQ(ret.size(), 112u);
    EXPECT_EQ(get32(ret, 0), USBIP_RET_SUBMIT);
    EXPECT_EQ(get32(ret, 4), 0x11u);
    EXPECT_EQ(get32(ret, 8), 0x10002u);
    EXPECT_EQ(get32(ret, 12), 1u);
    EXPECT_EQ(get32(ret, 16), 3u);
    EXPECT_EQ(get32(ret, 20), 0u);
    EXPECT_EQ(get32(ret, 24), 64u);
    // The words after the actual length stay zero: the request's start frame of 7 is not copied
    // into the reply.
    EXPECT_EQ(Bytes(ret.begin() + 28, ret.begin() + 48), Bytes(20, 0));
    EXPECT_EQ(ret.back(), 0x5A);

    const auto failed = to_bytes(RetSubmit::failure(req, -32));
    // A failed IN transfer carries no data and reports length 0, although 64 bytes were asked for.
    ASSERT_EQ(failed.size(), 48u);
    EXPECT_EQ(get32(failed, 20), 0xFFFFFFE0u);  // -EPIPE
    EXPECT_EQ(get32(failed, 24), 0u);
}

// vhci_hcd reads no data after an OUT reply and hands its actual length to
// the caller as the bytes written (a SET_REPORT of 64 bytes reports 64).
TEST(UsbIpEncode, RetSubmitOfAnOutTransferCarriesItsLengthOnly) {
    const auto req = std::get<CmdSubmit>(decoded(decode_request(submit({0, 64, 0, 64}))).command);
    ASSERT_EQ(req.data.size(), 64u);
    // The length comes from the request and not from the handler: neither the empty reply nor the
    // one of three bytes changes the 64, and the three bytes are not sent.
    for (const Bytes& handler_reply : {Bytes{}, Bytes{1, 2, 3}}) {
        const auto ret = to_bytes(RetSubmit::success(req, handler_reply));
        ASSERT_EQ(ret.size(), 48u);
        EXPECT_EQ(get32(ret, 12), 0u);
        EXPECT_EQ(get32(ret, 20), 0u);
        EXPECT_EQ(get32(ret, 24), 64u);
    }
    const auto failed = to_bytes(RetSubmit::failure(req, -32));
    ASSERT_EQ(failed.size(), 48u);
    // A failure must not report the 64 bytes as written.
    EXPECT_EQ(get32(failed, 24), 0u);
}

TEST(UsbIpEncode, RetUnlinkEchoesTheHeader) {
    const auto req = std::get<CmdUnlink>(decoded(decode_request(unlink_request())).command);
    const auto ret = to_bytes(RetUnlink::to(req));
    ASSERT_EQ(ret.size(), 48u);
    EXPECT_EQ(get32(ret, 0), USBIP_RET_UNLINK);
    // The reply answers the unlink itself, so it carries 0x12 and not the 0x11 of the submit being
    // cancelled.
    EXPECT_EQ(get32(ret, 4), 0x12u);
    EXPECT_EQ(get32(ret, 8), 0x10002u);
    EXPECT_EQ(get32(ret, 12), 1u);
    EXPECT_EQ(get32(ret, 16), 3u);
    // Covers the status and the padding. The request was padded with 0xAB, so zeros here prove
    // that its padding is not copied back.
    EXPECT_EQ(Bytes(ret.begin() + 20, ret.end()), Bytes(28, 0));
}

}  // namespace
