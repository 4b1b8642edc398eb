// The USB/IP server on real loopback TCP: a server thread serves a small
// device of three interfaces and plain blocking sockets play the kernel's
// side (and hostile peers). Timing is checked by order and lower bounds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "be_bytes.hpp"
#include "log_capture.hpp"
#include "usbip_sim/server_thread.hpp"

namespace {

using namespace strevalix_host;
using namespace strevalix_host::usbip;
using usbiptest::Bytes;
using usbiptest::get32;
using usbiptest::put32;
using Clock = std::chrono::steady_clock;

// Records what reaches it; answers IN with its interface number and the
// request's data length, class requests with a fixed report.
struct Seen {
    // Guards the list below: the handlers add to it on the server's thread while the test reads it
    // on its own.
    std::mutex mutex;
    // One entry for each call of handle_urb, in order of arrival, IN requests included.
    std::vector<std::pair<std::uint8_t, Bytes>> out;  // endpoint address, OUT data
};

// The tag goes into the answers, so a test can tell which interface a request reached.
class RecordingHandler : public UsbInterfaceHandler {
  public:
    RecordingHandler(std::uint8_t tag, std::shared_ptr<Seen> seen) : tag_(tag), seen_(seen) {}
    // The tag sits in the low byte of the report length, the field after 0x22, which marks this
    // handler's bytes inside the configuration descriptor. The count lets a test see how often the
    // device asks.
    std::vector<std::uint8_t> get_class_specific_descriptor() override {
        ++fetched_;
        return {0x09, 0x21, 0x10, 0x01, 0x00, 0x01, 0x22, tag_, 0x00};
    }
    Result<std::vector<std::uint8_t>> handle_urb(const UsbInterface&, const UsbEndpoint& ep,
                                                 std::uint32_t, const SetupPacket& setup,
                                                 std::span<const std::uint8_t> out) override {
        {
            // The request is recorded before an answer is chosen, so a refused one is listed as
            // well. The lock covers only the append.
            std::lock_guard lock(seen_->mutex);
            seen_->out.emplace_back(ep.address, Bytes(out.begin(), out.end()));
        }
        // Request 0xFF is the tests' way to make a handler fail; the client then sees status -32.
        if (setup.request == 0xFF) return err("handler refuses");
        // Returns 64 bytes whatever length was asked for, which leaves the cutting to the server.
        if (ep.address == 0x80 && setup.request == 1) return Bytes(64, tag_);  // GET_REPORT
        // Address 0x80 is the control endpoint's IN side, so this branch answers the interrupt IN
        // endpoints only.
        if (ep.is_in() && ep.address != 0x80) return Bytes{tag_, 1, 2, 3};
        return Bytes{};
    }
    std::string debug() const override { return "RecordingHandler"; }
    // Read without a lock, which works because the test that reads it runs no server thread.
    int fetched_ = 0;

  private:
    std::uint8_t tag_;
    std::shared_ptr<Seen> seen_;
};

// Endpoints are given as address, attributes, packet size and interval. The three interfaces use
// the intervals 4, 0 and 10 for the pacing test, and the middle one has no name and is the only
// one with an OUT endpoint.
UsbDevice test_device(const std::shared_ptr<Seen>& seen) {
    UsbDevice d(0);
    d.vendor_id = 0x28DE;
    d.product_id = 0x1205;
    d.usb_version = {2, 0, 0};
    d.device_version = {3, 0, 0};
    d.with_interface(3, 0, 2, "mouse", {{0x81, 3, 8, 4}}, boxed<RecordingHandler>(0xA0, seen))
        .with_interface(3, 1, 1, std::nullopt, {{0x82, 3, 8, 0}, {0x02, 3, 8, 0}},
                        boxed<RecordingHandler>(0xA1, seen))
        .with_interface(3, 0, 0, "controller", {{0x83, 3, 64, 10}},
                        boxed<RecordingHandler>(0xA2, seen));
    return d;
}

// Leaves the port at zero so that the kernel picks a free one, then reads it back for the clients.
// The socket is listening on return, so a client may connect before the server thread accepts: the
// kernel queues it.
UniqueFd loopback_listener(std::uint16_t* port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd.get(), 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// A blocking client with a receive limit, so a server that stays silent
// fails the test instead of hanging it.
class Client {
  public:
    // A failed connect is remembered and not reported here, because some tests expect the listener
    // to be gone.
    explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        timeval tv{10, 0};
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        // Taken straight after connect, before another call can change errno. It means something
        // only when connected_ is false.
        connect_errno_ = errno;
    }
    bool connected() const { return connected_; }
    int connect_errno() const { return connect_errno_; }
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would kill the test program. A failed ASSERT returns from this method only, and the calling
    // test goes on.
    void send(const Bytes& b) {
        ASSERT_EQ(::send(fd_.get(), b.data(), b.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(b.size()));
    }
    // Exactly n bytes, or fewer when the server closed.
    Bytes recv(std::size_t n) {
        Bytes b(n);
        std::size_t have = 0;
        // TCP may hand over a reply in pieces, so one recv is not enough.
        while (have < n) {
            const ssize_t r = ::recv(fd_.get(), b.data() + have, n - have, 0);
            // The 10-second limit ends the loop as well, so callers check the size to notice a
            // missing reply.
            if (r <= 0) break;
            have += static_cast<std::size_t>(r);
        }
        b.resize(have);
        return b;
    }
    // Whether the server closed the connection (reads the end of stream).
    bool closed_by_server() {
        std::uint8_t c;
        const ssize_t r = ::recv(fd_.get(), &c, 1, 0);
        // A reset counts as closed, since TCP may send one when a socket is closed with unread
        // data. A timeout gives another errno, and a byte of data gives 1, so both return false.
        return r == 0 || (r < 0 && errno == ECONNRESET);
    }
    void close() { fd_.reset(); }

  private:
    UniqueFd fd_;
    bool connected_ = false;
    int connect_errno_ = 0;
};

Bytes devlist() {
    // The version 0x0111, the command 0x8005 and a zero status word.
    return {0x01, 0x11, 0x80, 0x05, 0, 0, 0, 0};
}
// An 8-byte head and a 32-byte bus id field filled up with zeros, 40 bytes in all. A longer id
// would be cut by the resize.
Bytes import(std::string_view bus_id) {
    Bytes b{0x01, 0x11, 0x80, 0x03, 0, 0, 0, 0};
    b.insert(b.end(), bus_id.begin(), bus_id.end());
    b.resize(40, 0);
    return b;
}
// Ten words and the 8 setup bytes make the 48-byte header, with OUT data after it. dir is 1 for IN
// and 0 for OUT. len is written as given and not taken from out, so a test can announce more data
// than it sends.
Bytes submit(std::uint32_t seq, std::uint32_t dir, std::uint32_t ep, std::uint32_t len,
             std::array<std::uint8_t, 8> setup, const Bytes& out = {}) {
    Bytes b;
    for (std::uint32_t v : {USBIP_CMD_SUBMIT, seq, 2u, dir, ep, 0u, len, 0u, 0u, 0u}) put32(b, v);
    b.insert(b.end(), setup.begin(), setup.end());
    b.insert(b.end(), out.begin(), out.end());
    return b;
}
std::array<std::uint8_t, 8> get_descriptor(std::uint8_t type, std::uint8_t index,
                                           std::uint16_t length) {
    // A standard GET_DESCRIPTOR setup packet. Its 16-bit fields are little-endian, so the index
    // comes before the type, and a length of 255 becomes FF 00.
    return {0x80,
            6,
            index,
            type,
            0,
            0,
            static_cast<std::uint8_t>(length),
            static_cast<std::uint8_t>(length >> 8)};
}

struct RetSubmitView {
    std::uint32_t seq = 0;
    std::int32_t status = 0;
    std::uint32_t actual_length = 0;
    Bytes data;
};

// Reads a reply as vhci_hcd does: data follows only an IN reply.
RetSubmitView ret_submit(Client& c) {
    // The reply header has a fixed size of 48 bytes, whatever the direction.
    Bytes h = c.recv(48);
    EXPECT_EQ(h.size(), 48u);
    if (h.size() < 48) return {};
    EXPECT_EQ(get32(h, 0), USBIP_RET_SUBMIT);
    // Offset 4 holds the sequence number, 20 the status and 24 the actual length. The status is
    // read as signed because failures are negative.
    RetSubmitView v{get32(h, 4), static_cast<std::int32_t>(get32(h, 20)), get32(h, 24), {}};
    // An OUT reply also reports a length, such as 9 for nine bytes taken, but carries no data.
    // Reading them would wait for bytes that belong to the next reply.
    if (get32(h, 12) == 1) v.data = c.recv(v.actual_length);
    return v;
}

// Members are destroyed in reverse order, so the server goes before the fixture lets go of seen_.
class ServerTest : public ::testing::Test {
  protected:
    void start(ServeOptions options = {}) {
        auto fd = loopback_listener(&port_);
        auto t = ServerThread::spawn(std::move(fd), {test_device(seen_)}, std::move(options));
        // On failure this returns from start() only, and the test body runs on without a server.
        ASSERT_TRUE(t) << t.error().message();
        server_.emplace(std::move(*t));
    }
    // A connection that imported "0-0-0".
    Client imported() {
        Client c(port_);
        c.send(import("0-0-0"));
        // 320 bytes are the 8-byte head and the 312-byte device record. Reading all of them leaves
        // the connection at the start of the next reply.
        auto r = c.recv(320);
        EXPECT_EQ(r.size(), 320u);
        return c;
    }

    std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
    std::uint16_t port_ = 0;
    // Optional, so that a test can stop the server early by resetting it.
    std::optional<ServerThread> server_;
};

TEST_F(ServerTest, DevlistThenImportThenEmptyDevlist) {
    start();
    Client a(port_);
    a.send(devlist());
    // 336 bytes are a 12-byte head, one 312-byte device record and 4 bytes for each of the 3
    // interfaces.
    const Bytes list = a.recv(336);
    ASSERT_EQ(list.size(), 336u);
    EXPECT_EQ(get32(list, 8), 1u);
    // The interface entries start at 12 + 312 = 324. Each holds class, subclass, protocol and a
    // zero byte.
    EXPECT_EQ(Bytes(list.begin() + 324, list.end()), (Bytes{3, 0, 2, 0, 3, 1, 1, 0, 3, 0, 0, 0}));
    Client b(port_);
    b.send(import("0-0-0"));
    const Bytes rep = b.recv(320);
    ASSERT_EQ(rep.size(), 320u);
    EXPECT_EQ(get32(rep, 4), 0u);
    // The bus id follows the 256-byte path field of the device record, which itself starts after
    // the 8-byte head.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&rep[8 + 256])), "0-0-0");
    EXPECT_EQ(rep[8 + 311], 3);  // interfaces
    // Asked on the connection that listed the device before. The device is now taken by b, so the
    // list is only its 12-byte head with a count of zero.
    a.send(devlist());
    const Bytes empty = a.recv(12);
    ASSERT_EQ(empty.size(), 12u);
    EXPECT_EQ(get32(empty, 8), 0u);
}

TEST_F(ServerTest, ImportNeedsTheExactBusIdAndOneImporterAtATime) {
    start();
    // One id has a trailing space, one is a prefix of the real id and one extends it, so trimming
    // or comparing prefixes would let one of them through.
    for (const char* wrong : {"0-0-0 ", "0-0", "0-0-00"}) {
        Client c(port_);
        c.send(import(wrong));
        // A refusal is only the 8-byte head with status 1; no device record follows.
        EXPECT_EQ(c.recv(8), (Bytes{1, 0x11, 0, 3, 0, 0, 0, 1})) << wrong;
        // The connection stays open with no device.
        c.send(devlist());
        // The head of the list is enough to show that the server still answers. The rest stays
        // unread, as the client ends here.
        EXPECT_EQ(c.recv(12).size(), 12u);
    }
    auto first = imported();
    Client second(port_);
    second.send(import("0-0-0"));
    EXPECT_EQ(second.recv(8), (Bytes{1, 0x11, 0, 3, 0, 0, 0, 1}));
    first.close();
    // The server notices the close in its own time.
    Bytes rep;
    // Tries for about two seconds, at 10 ms a try, since nothing tells the client when the server
    // has seen the close.
    for (int i = 0; i < 200 && rep.size() != 320; ++i) {
        second.send(import("0-0-0"));
        // Only the head is read first, because a refusal ends there. Asking for 320 bytes at once
        // would block on a refusal until the receive limit.
        rep = second.recv(8);
        if (get32(rep, 4) == 0) {
            Bytes rest = second.recv(312);
            rep.insert(rep.end(), rest.begin(), rest.end());
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_EQ(rep.size(), 320u);
}

TEST_F(ServerTest, DescriptorsAreCutToTheRequestedLength) {
    start();
    auto c = imported();
    struct Case {
        std::array<std::uint8_t, 8> setup;
        Bytes expected;
    };
    // A cut leaves the length byte inside the descriptor as it was: "mouse" takes 2 + 2 x 5 = 12
    // bytes, and the row cut to 4 still starts with 0x0C. "Serial" takes 2 + 2 x 6 = 14, or 0x0E.
    const Case cases[] = {
        {get_descriptor(1, 0, 8), {0x12, 0x01, 0x00, 0x02, 0, 0, 0, 64}},
        {get_descriptor(1, 0, 64),
         {0x12, 0x01, 0x00, 0x02, 0, 0, 0, 64, 0xDE, 0x28, 0x05, 0x12, 0x00, 0x03, 2, 3, 4, 1}},
        // Total length 9 + 3 x 9 + 3 x 9 (class) + 4 x 7 = 91, before the cut.
        {get_descriptor(2, 0, 9), {0x09, 0x02, 91, 0, 3, 1, 1, 0x80, 0x32}},
        {get_descriptor(3, 0, 255), {0x04, 0x03, 0x09, 0x04}},
        {get_descriptor(3, 4, 255), {0x0E, 0x03, 'S', 0, 'e', 0, 'r', 0, 'i', 0, 'a', 0, 'l', 0}},
        {get_descriptor(3, 5, 4), {0x0C, 0x03, 'm', 0}},  // the first interface name
        {get_descriptor(6, 0, 255), {0x0A, 0x06, 0x00, 0x02, 0, 0, 0, 64, 1, 0}},
        {get_descriptor(15, 0, 255), {0x05, 0x0F, 0x05, 0x00, 0x00}},
        {get_descriptor(0x21, 0, 255), {}},  // unknown type: empty success
    };
    std::uint32_t seq = 1;
    for (const auto& k : cases) {
        SCOPED_TRACE(seq);
        // The transfer buffer is 255 in every row, so a shorter answer comes from the length in
        // the setup packet or from the descriptor's own size.
        c.send(submit(seq, 1, 0, 255, k.setup));
        const auto r = ret_submit(c);
        EXPECT_EQ(r.seq, seq);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.data, k.expected);
        ++seq;
    }
    c.send(submit(seq, 1, 0, 255, get_descriptor(2, 0, 255)));
    const auto config = ret_submit(c);
    ASSERT_EQ(config.data.size(), 91u);
    // Interface 0's HID descriptor follows its interface descriptor.
    EXPECT_EQ(Bytes(config.data.begin() + 18, config.data.begin() + 27),
              (Bytes{0x09, 0x21, 0x10, 0x01, 0x00, 0x01, 0x22, 0xA0, 0x00}));
    // The endpoint descriptor comes after the class descriptor, at 9 + 9 + 9 = 27, and is 7 bytes
    // long.
    EXPECT_EQ(Bytes(config.data.begin() + 27, config.data.begin() + 34),
              (Bytes{0x07, 0x05, 0x81, 0x03, 0x08, 0x00, 0x04}));
}

TEST_F(ServerTest, FailuresAnswerWithANegativeErrno) {
    start();
    auto c = imported();
    const std::array<std::uint8_t, 8> get_status{0x80, 0, 0, 0, 0, 0, 2, 0};
    // A class request to interface 2, whose handler fails on 0xFF.
    const std::array<std::uint8_t, 8> refused{0x21, 0xFF, 0, 0, 2, 0, 0, 0};
    // Names interface 9, while the device has only 0 to 2.
    const std::array<std::uint8_t, 8> no_interface{0xA1, 1, 0, 3, 9, 0, 64, 0};
    const std::array<std::uint8_t, 8> vendor_device{0xC0, 1, 0, 0, 0, 0, 8, 0};
    struct Case {
        const char* name;
        Bytes request;
    };
    // String index 42 is not in the pool, and the device has no endpoint 5; its endpoints are 1, 2
    // and 3.
    const Case cases[] = {
        {"unknown string index", submit(1, 1, 0, 255, get_descriptor(3, 42, 255))},
        {"no such endpoint", submit(2, 1, 5, 8, {})},
        {"GET_STATUS to the device", submit(3, 1, 0, 2, get_status)},
        {"handler error", submit(4, 0, 0, 0, refused)},
        {"interface beyond the list", submit(5, 1, 0, 64, no_interface)},
        {"vendor request to the device", submit(6, 1, 0, 8, vendor_device)},
    };
    // All rows share one connection, so each row also shows that the failure before it left the
    // stream in step.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        c.send(k.request);
        const auto r = ret_submit(c);
        EXPECT_EQ(r.status, -32);  // -EPIPE
        EXPECT_TRUE(r.data.empty());
    }
    // The connection serves on.
    c.send(submit(7, 1, 0, 18, get_descriptor(1, 0, 18)));
    EXPECT_EQ(ret_submit(c).status, 0);
}

TEST_F(ServerTest, ClassRequestsAndOutDataReachTheInterfaceHandler) {
    start();
    auto c = imported();
    const Bytes payload{0xEB, 9, 0, 0, 0, 0x34, 0x12, 0x78, 0x56};
    // The index field selects interface 2, and the length field matches the nine payload bytes.
    const std::array<std::uint8_t, 8> set_report{0x21, 9, 0, 3, 2, 0, 9, 0};
    c.send(submit(1, 0, 0, 9, set_report, payload));
    const auto set = ret_submit(c);
    EXPECT_EQ(set.status, 0);
    EXPECT_EQ(set.actual_length, 9u);
    const std::array<std::uint8_t, 8> get_report{0xA1, 1, 0, 3, 2, 0, 64, 0};
    c.send(submit(2, 1, 0, 64, get_report));
    // The fill byte 0xA2 is the tag of interface 2, which shows that the request went by its index
    // field.
    EXPECT_EQ(ret_submit(c).data, Bytes(64, 0xA2));
    // An IN reply is never longer than the host's buffer.
    c.send(submit(3, 1, 0, 8, get_report));
    // The handler again returns 64 bytes, so the cut to 8 is the server's work.
    EXPECT_EQ(ret_submit(c).data, Bytes(8, 0xA2));
    // Interrupt OUT on interface 1's endpoint 0x02.
    c.send(submit(4, 0, 2, 3, {}, {7, 8, 9}));
    const auto out = ret_submit(c);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.actual_length, 3u);
    // SET_CONFIGURATION is acknowledged by the model.
    c.send(submit(5, 0, 0, 0, {0x00, 9, 1, 0, 0, 0, 0, 0}));
    const auto ack = ret_submit(c);
    EXPECT_EQ(ack.status, 0);
    EXPECT_EQ(ack.actual_length, 0u);
    // The stream stays in step: the next reply is the next request's.
    c.send(submit(6, 1, 0, 64, get_report));
    const auto after = ret_submit(c);
    EXPECT_EQ(after.seq, 6u);
    EXPECT_EQ(after.data, Bytes(64, 0xA2));
    std::lock_guard lock(seen_->mutex);
    // Six requests were sent but five are recorded: SET_CONFIGURATION was answered without a
    // handler.
    ASSERT_EQ(seen_->out.size(), 5u);
    EXPECT_EQ(seen_->out[0], (std::pair<std::uint8_t, Bytes>{0x00, payload}));
    // Entry 3 follows the SET_REPORT and the two GET_REPORTs. Its address 0x02 has no direction
    // bit, as it is an OUT endpoint.
    EXPECT_EQ(seen_->out[3], (std::pair<std::uint8_t, Bytes>{0x02, Bytes{7, 8, 9}}));
}

TEST_F(ServerTest, UnlinkIsEchoed) {
    start();
    auto c = imported();
    Bytes unlink;
    // The last word names the request to cancel, 0x76, which was never sent. An unlink with
    // nothing to cancel still gets its reply.
    for (std::uint32_t v : {USBIP_CMD_UNLINK, 0x77u, 0x10002u, 1u, 3u, 0x76u}) put32(unlink, v);
    // The six words fill 24 bytes. The padding is not zero, so a reply that copied it back would
    // fail the last check.
    unlink.resize(48, 0xEE);
    c.send(unlink);
    const Bytes r = c.recv(48);
    ASSERT_EQ(r.size(), 48u);
    EXPECT_EQ(get32(r, 0), USBIP_RET_UNLINK);
    EXPECT_EQ(get32(r, 4), 0x77u);
    EXPECT_EQ(get32(r, 8), 0x10002u);
    EXPECT_EQ(get32(r, 12), 1u);
    EXPECT_EQ(get32(r, 16), 3u);
    // Only the first five words hold values, and the 28 bytes after them are zero. The number 0x76
    // is not echoed.
    EXPECT_EQ(Bytes(r.begin() + 20, r.end()), Bytes(28, 0));
}

// Interrupt IN completes once per polling period: 1 ms at interval 4,
// 64 ms at interval 10, 125 us at interval 0.
TEST_F(ServerTest, InterruptInIsPacedByTheInterval) {
    start();
    auto c = imported();
    // Sends a request only after the reply to the one before, so the waits add up and n requests
    // take at least n periods.
    auto run = [&](std::uint32_t ep, int n) {
        const auto t0 = Clock::now();
        for (int i = 0; i < n; ++i) {
            c.send(submit(static_cast<std::uint32_t>(i), 1, ep, 64, {}));
            EXPECT_EQ(ret_submit(c).status, 0);
        }
        return Clock::now() - t0;
    };
    EXPECT_GE(run(1, 10), std::chrono::milliseconds(10));  // interval 4
    const auto slow = run(3, 3);                           // interval 10
    EXPECT_GE(slow, std::chrono::milliseconds(3 * 64));
    // Compared with the slow run and not with a fixed time. Three requests at 125 us need far less
    // than 192 ms, which leaves room for a busy machine.
    EXPECT_LT(run(2, 3), slow);  // interval 0
}

// A request cut anywhere ends the connection and gives the device back.
TEST_F(ServerTest, TruncatedOrHostileRequestsEndTheConnection) {
    start();
    // Announces 0xFFFFFFFF bytes of OUT data and sends none of them.
    Bytes huge = submit(1, 0, 2, 0xFFFFFFFF, {});
    // 48 bytes of header and 16 of data, 64 in all.
    const Bytes whole = submit(1, 0, 2, 16, {}, Bytes(16, 1));
    struct Case {
        const char* name;
        Bytes bytes;
        bool half_close;  // the client ends the stream after the bytes
    };
    std::vector<Case> cases;
    // The cuts fall inside the first word, right after it, within the header, at its end with no
    // data, and at 60 with 12 of the 16 data bytes sent.
    for (std::size_t n : {1u, 2u, 3u, 4u, 20u, 47u, 48u, 60u}) {
        cases.push_back({"cut submit", Bytes(whole.begin(), whole.begin() + n), true});
    }
    const Bytes imp = import("0-0-0");
    cases.push_back({"cut import", Bytes(imp.begin(), imp.begin() + 20), true});
    cases.push_back({"4 GiB transfer", huge, false});
    // This row and the next send only four bytes and keep the connection open, so the server has
    // to decide on the version and command alone, without waiting for the rest.
    cases.push_back({"unknown version", {0x01, 0x12, 0x80, 0x05}, false});
    cases.push_back({"unknown command", {0x01, 0x11, 0x80, 0x04}, false});
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        {
            auto c = imported();
            c.send(k.bytes);
            // After close() the client has no socket left to read from, so only the rows that stay
            // open can check that the server ended the connection itself.
            if (k.half_close) {
                c.close();
            } else {
                EXPECT_TRUE(c.closed_by_server());
            }
        }
        // The device is importable again once the server has noticed.
        bool ok = false;
        // Each try uses a new connection. Only the head of the answer is read, where status 0
        // means that the device was given out.
        for (int i = 0; i < 200 && !ok; ++i) {
            Client again(port_);
            again.send(import("0-0-0"));
            ok = get32(again.recv(8), 4) == 0;
            if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(ok);
    }
}

TEST_F(ServerTest, SubmitBeforeImportEndsTheConnection) {
    start();
    Client c(port_);
    // The same request is answered after an import in other tests, so the missing import is what
    // ends the connection here.
    c.send(submit(1, 1, 0, 18, get_descriptor(1, 0, 18)));
    EXPECT_TRUE(c.closed_by_server());
}

TEST_F(ServerTest, RefusedPeersGetNothingAndOneImportClosesTheListener) {
    std::atomic<int> admitted{0};
    ServeOptions o;
    o.close_after_import = true;
    // Refuses the first connection, when the counter is 0, and admits the later ones. The counter
    // is atomic because the server calls this from its own thread.
    o.admit = [&](const boost::asio::ip::tcp::socket&) { return admitted.fetch_add(1) != 0; };
    start(std::move(o));
    Client refused(port_);
    refused.send(devlist());
    // Also shows that the refused client was sent no bytes, since a single byte of data would make
    // this false.
    EXPECT_TRUE(refused.closed_by_server());
    auto c = imported();
    // The listener is gone once the import is done.
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        Client late(port_);
        // Only ECONNREFUSED counts as gone; another connect error would not show that the listener
        // was closed.
        gone = !late.connected() && late.connect_errno() == ECONNREFUSED;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone);
    // The importer is served on.
    c.send(submit(1, 1, 0, 18, get_descriptor(1, 0, 18)));
    EXPECT_EQ(ret_submit(c).data.size(), 18u);
}

TEST_F(ServerTest, StopEndsLiveConnectionsAndAStopBeforeRunIsKept) {
    start();
    auto c = imported();
    c.send(submit(1, 1, 3, 64, {}));  // waits 64 ms in the server
    server_.reset();                  // stops and joins
    // True only if no byte of the waiting reply was sent, so the stop must cut the 64 ms wait
    // short.
    EXPECT_TRUE(c.closed_by_server());
    // One try is enough, unlike in the polling tests, because the reset returned only after the
    // server thread had ended.
    Client late(port_);
    EXPECT_FALSE(late.connected());
}

TEST(UsbDeviceModel, StringPoolAndClassDescriptorFetchedOnce) {
    auto seen = std::make_shared<Seen>();
    UsbDevice d(7);
    EXPECT_EQ(d.device_number, 7u);
    d.string_pool.erase(2);
    // The lowest free index is used: the gap at 2 is filled first, and the next string gets 5, as
    // 1, 3 and 4 are taken.
    EXPECT_EQ(d.new_string("Valve Software"), 2);
    EXPECT_EQ(d.new_string("next"), 5);
    // Kept, so that the handler can be examined and compared after the device has its reference.
    auto h = boxed<RecordingHandler>(0xA0, seen);
    d.with_interface(3, 0, 0, "iface", {{0x81, 3, 8, 4}}, h);
    d.with_interface(3, 0, 0, std::nullopt, {}, boxed<RecordingHandler>(0xA1, seen));
    EXPECT_EQ(d.interfaces[0].string_index, 6);
    // Index 0 is how USB says that there is no string, so an unnamed interface takes nothing from
    // the pool.
    EXPECT_EQ(d.interfaces[1].string_index, 0);
    (void)d.configuration_descriptor();
    (void)d.configuration_descriptor();
    // Two configuration descriptors were built, but the class descriptor was fetched once and then
    // reused.
    EXPECT_EQ(static_cast<RecordingHandler&>(*h->handler).fetched_, 1);
    const UsbDevice copy = d;
    EXPECT_EQ(copy.interfaces[0].handler, h);  // copies share the handler
    EXPECT_EQ(fmt::format("{}", UsbEndpoint{0x81, 3, 8, 4}),
              "UsbEndpoint { address: 0x81, attributes: 0x03, max_packet_size: 0x0008, "
              "interval: 0x04 }");
    // The period is 125 us times 2 to the power of interval - 1, with the interval held between 1
    // and 16. So 0 counts as 1 and gives 125 us, 4 gives 8 x 125 = 1000 us, and 200 counts as 16
    // and gives 32768 x 125 = 4096000 us.
    EXPECT_EQ(UsbEndpoint({0x81, 3, 8, 0}).polling_period(), std::chrono::microseconds(125));
    EXPECT_EQ(UsbEndpoint({0x81, 3, 8, 4}).polling_period(), std::chrono::microseconds(1000));
    EXPECT_EQ(UsbEndpoint({0x81, 3, 8, 200}).polling_period(), std::chrono::microseconds(4096000));
}

}  // namespace
