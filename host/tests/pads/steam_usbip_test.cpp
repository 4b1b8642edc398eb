// The Steam Deck over USB/IP on the host: the vhci_hcd status table in both
// layouts and the port choice, the attach and detach texts, the simulated
// Deck's descriptors and handlers, and the in-process attach end to end
// against a vhci_hcd directory of the test's own. The test then plays the
// kernel on the socket the host handed to `attach`.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "inject/pads/steam_usb_desc.hpp"
#include "inject/pads/steam_usbip.hpp"
#include "inject/pads/steam_usbip_device.hpp"
#include "inject/pads/tcp_owner.hpp"
#include "log_capture.hpp"

namespace {

using namespace strevalix_host;
using namespace strevalix_host::inject;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// Debian 6.12's table: 15 hs rows then 15 ss rows.
std::string table_6_12(const std::set<int>& used) {
    // Port numbers run on across both hubs, so hs has 0 to 14 and ss has 15 to 29. A used port
    // gets status 6 and speed 3 on either hub: table_6_12({16}) contains the row "ss  0016 006 003
    // 00000000 000000 0-0". The other rows carry status 4, which the port choice takes as free.
    std::string t = "hub port sta spd dev      sockfd local_busid\n";
    for (int i = 0; i < 30; ++i) {
        t += fmt::format("{}  {:04} {:03} {:03} {:08x} {:06} {}\n", i < 15 ? "hs" : "ss", i,
                         used.contains(i) ? 6 : 4, used.contains(i) ? 3 : 0, 0, 0, "0-0");
    }
    return t;
}

TEST(VhciStatus, RowsOfBothLayouts) {
    struct Case {
        const char* row;
        std::optional<VhciPort> port;
    };
    // A row without a hub column counts as hs. Leading blanks, tabs and a plus sign on the status
    // pass, but a plus sign on the port does not. Ports are decimal and must fit 16 bits, so 70000
    // and 0x1 fail; so do a negative status, a hub in capitals and a row with too few fields.
    const Case cases[] = {
        {"hs  0003 004 000 00000000 000000 0-0", VhciPort{3, "hs", 4}},
        {"ss  0015 006 005 00010002 000011 1-1", VhciPort{15, "ss", 6}},
        {"0007 004 000 00000000 000000 0-0", VhciPort{7, "hs", 4}},
        {"  0002\t+4", VhciPort{2, "hs", 4}},
        {"+2 004", std::nullopt},
        {"hub port sta spd dev      sockfd local_busid", std::nullopt},
        {"prt sta spd dev socket local_busid", std::nullopt},
        {"hs 0001", std::nullopt},
        {"0001", std::nullopt},
        {"HS 0001 004", std::nullopt},
        {"hs 70000 004", std::nullopt},
        {"hs 0x1 004", std::nullopt},
        {"hs 0001 -4", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_status_row(c.row), c.port) << c.row;
    }
}

TEST(VhciStatus, PortChoiceFollowsTheSpeed) {
    const std::string hs_then_ss =
        "hub port sta spd dev      sockfd local_busid\n"
        "hs  0000 004 000 00000000 000000 0-0\nhs  0001 004 000 00000000 000000 0-0\n"
        "ss  0008 004 000 00000000 000000 0-0\nss  0009 004 000 00000000 000000 0-0\n";
    EXPECT_EQ(vhci_free_port_in(hs_then_ss, 3), 0);
    // The answer is the number written in the row, not the row's position: the first ss row is
    // third in the table but names port 8.
    EXPECT_EQ(vhci_free_port_in(hs_then_ss, 5), 8);
    EXPECT_EQ(vhci_free_port_in(table_6_12({}), 3), 0);
    EXPECT_EQ(vhci_free_port_in(table_6_12({}), 5), 15);
    EXPECT_EQ(vhci_free_port_in(table_6_12({0, 1, 2}), 3), 3);
    // Every hs port busy: a high-speed device does not go to an ss port.
    std::set<int> all_hs;
    for (int i = 0; i < 15; ++i) all_hs.insert(i);
    auto none = vhci_free_port_in(table_6_12(all_hs), 3);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "no free vhci_hcd port (all ports in use?)");
    EXPECT_EQ(vhci_free_port_in(table_6_12(all_hs), 5), 15);
    // Without a hub column every port counts as hs.
    const std::string old =
        "prt sta spd dev socket local_busid\n0000 006 003 00010002 000005 1-1\n"
        "0001 004 000 00000000 000000 0-0\n";
    // Port 0 has status 6, so the choice moves on to port 1.
    EXPECT_EQ(vhci_free_port_in(old, 3), 1);
    EXPECT_FALSE(vhci_free_port_in(old, 5));
}

// Gives each test a fake vhci_hcd directory with ordinary files in place of the sysfs attributes,
// and hooks that keep module loading and environment lookups inside the test. What the host writes
// to attach or detach can be read back as text.
class VhciDir : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps parallel test processes apart. The counter does the same within one
        // process and is static because gtest builds a new fixture object for each test.
        dir_ = fs::temp_directory_path() / fmt::format("vhci-{}-{}", ::getpid(), counter_++);
        fs::create_directories(dir_ / "vhci_hcd.0");
        sys_.vhci.candidates = {(dir_ / "vhci_hcd.0").string(), (dir_ / "vhci_hcd").string()};
        // Records the module name and loads nothing, so a missing directory stays missing after
        // the call.
        sys_.modprobe = [this](const std::string& m) { modprobed_.push_back(m); };
        sys_.env = [this](const char* n) -> std::optional<std::string> {
            auto it = env_.find(n);
            if (it == env_.end()) return std::nullopt;
            return it->second;
        };
        // The fixture creates no such file, so a CLI attach fails unless a test puts its own tool
        // here.
        sys_.usbip_program = (dir_ / "no-usbip").string();
        write("status", table_6_12({}));
        // Both files are made beforehand because the host does not create a missing attach file
        // but reports an error.
        write("attach", "");
        write("detach", "");
    }
    void TearDown() override { fs::remove_all(dir_); }
    void write(const std::string& name, const std::string& text) {
        // The unnamed stream truncates the file and closes at the end of the statement, so the
        // text is complete before the host reads it.
        std::ofstream(dir_ / "vhci_hcd.0" / name) << text;
    }
    std::string read(const std::string& name) {
        std::ifstream f(dir_ / "vhci_hcd.0" / name);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    static inline int counter_ = 0;
    fs::path dir_;
    UsbipSystem sys_;
    std::vector<std::string> modprobed_;
    std::map<std::string, std::string> env_;
};

TEST_F(VhciDir, BaseUsedPortsAttachAndDetach) {
    EXPECT_EQ(vhci_base(sys_.vhci), (dir_ / "vhci_hcd.0").string());
    write("status", table_6_12({0, 1, 16}));
    EXPECT_EQ(vhci_used_ports(sys_.vhci), (std::set<std::uint16_t>{0, 1, 16}));
    EXPECT_EQ(vhci_find_free_port(sys_.vhci, 3), 2);
    // The arguments reach the file in the order given, as decimal text with single spaces and no
    // newline.
    ASSERT_TRUE(vhci_attach(sys_.vhci, 3, 17, 0, 3));
    EXPECT_EQ(read("attach"), "3 17 0 3");
    ASSERT_TRUE(vhci_detach(sys_.vhci, 12));
    EXPECT_EQ(read("detach"), "12");

    fs::remove(dir_ / "vhci_hcd.0" / "attach");
    auto denied = vhci_attach(sys_.vhci, 4, 1, 2, 3);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().chain().front(), "write vhci_hcd attach (port 4) — root?");

    // Without the directory the used ports come back as an empty set, while reading the status and
    // attaching both report an error.
    fs::remove_all(dir_ / "vhci_hcd.0");
    EXPECT_EQ(vhci_used_ports(sys_.vhci), std::set<std::uint16_t>{});
    EXPECT_EQ(read_status(sys_.vhci).error().message(), "vhci_hcd sysfs not present");
    EXPECT_EQ(vhci_attach(sys_.vhci, 3, 17, 0, 3).error().message(), "vhci_hcd sysfs not present");
}

TEST_F(VhciDir, NoVhciMeansNoAttempt) {
    fs::remove_all(dir_ / "vhci_hcd.0");
    auto r = open_usbip_deck(0, sys_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "vhci_hcd unavailable (no /sys/devices/platform/vhci_hcd*/status) — is it loaded?");
    EXPECT_EQ(modprobed_, std::vector<std::string>{"vhci_hcd"});
}

// ---------------------------------------------------------------------------
// The simulated Deck

usbip::SetupPacket setup(std::uint8_t type, std::uint8_t req, std::uint16_t value,
                         std::uint16_t index, std::uint16_t length) {
    return {type, req, value, index, length};
}

TEST(DeckUsbDevice, IdentityStringsAndConfiguration) {
    auto d = build_device(0, std::make_shared<SharedReport>(), std::make_shared<FeedbackSlot>());
    EXPECT_EQ(d.bus_id, "0-0-0");
    EXPECT_EQ(d.speed, 3u);
    // Two-byte fields are little endian: DE 28 is vendor 0x28DE and 05 12 is product 0x1205. The
    // 2, 3, 4 near the end are string indexes that must match the pool entries checked below.
    EXPECT_EQ(d.device_descriptor(), (Bytes{0x12, 0x01, 0x00, 0x02, 0, 0, 0, 0x40, 0xDE, 0x28, 0x05,
                                            0x12, 0x00, 0x03, 2, 3, 4, 1}));
    auto serial = d.string_descriptor(4);
    ASSERT_TRUE(serial);
    // Two header bytes plus twelve UTF-16 characters of two bytes each make 26, so the first
    // character sits at offset 2.
    EXPECT_EQ(serial->size(), 26u);
    EXPECT_EQ((*serial)[2], 'S');
    EXPECT_EQ(d.string_pool.at(2), "Valve Software");
    EXPECT_EQ(d.string_pool.at(3), "Steam Deck Controller");
    EXPECT_EQ(d.string_pool.at(4), "SXDK53580000");
    EXPECT_EQ(d.string_pool.at(5), "mouse");
    EXPECT_EQ(d.string_pool.at(7), "controller");
    const auto c = d.configuration_descriptor();
    // The configuration header takes 9 bytes and each of the three interfaces 9 + 9 + 7 for its
    // interface, HID and endpoint descriptors: 9 + 3 * 25 = 84. The header's own length field must
    // give the same total.
    ASSERT_EQ(c.size(), 84u);
    EXPECT_EQ(Bytes(c.begin(), c.begin() + 9), (Bytes{0x09, 0x02, 84, 0, 3, 1, 1, 0x80, 0x32}));
    const Bytes rest(c.begin() + 9, c.end());
    const Bytes expected{
        0x09, 0x04, 0x00, 0x00, 0x01, 0x03, 0x00, 0x02, 0x05, 0x09, 0x21, 0x10, 0x01, 0x00, 0x01,
        0x22, 0x41, 0x00, 0x07, 0x05, 0x81, 0x03, 0x08, 0x00, 0x04, 0x09, 0x04, 0x01, 0x00, 0x01,
        0x03, 0x01, 0x01, 0x06, 0x09, 0x21, 0x10, 0x01, 0x00, 0x01, 0x22, 0x27, 0x00, 0x07, 0x05,
        0x82, 0x03, 0x08, 0x00, 0x04, 0x09, 0x04, 0x02, 0x00, 0x01, 0x03, 0x00, 0x00, 0x07, 0x09,
        0x21, 0x10, 0x01, 0x21, 0x01, 0x22, 0x26, 0x00, 0x07, 0x05, 0x83, 0x03, 0x40, 0x00, 0x04};
    EXPECT_EQ(rest, expected);
    // These sizes must agree with the 0x41, 0x27 and 0x26 after the 0x22 bytes above, because a
    // USB host uses the announced length when it fetches a report descriptor.
    EXPECT_EQ(deck_usb::report_descriptor(0).size(), 65u);
    EXPECT_EQ(deck_usb::report_descriptor(1).size(), 39u);
    EXPECT_EQ(deck_usb::report_descriptor(2).size(), 38u);
}

TEST(DeckUsbDevice, HandlersAnswerAsTheControllerDoes) {
    auto report = std::make_shared<SharedReport>();
    auto feedback = std::make_shared<FeedbackSlot>();
    auto d = build_device(0, report, feedback);
    // Runs one transfer through the device's own endpoint lookup and handler. A failed transfer
    // marks the test as failed and yields an empty buffer.
    auto to = [&](std::size_t iface, std::uint8_t ep, const usbip::SetupPacket& s,
                  const Bytes& out = {}) {
        auto target = d.find_endpoint(ep);
        EXPECT_TRUE(target);
        // Endpoint 0 is shared by the interfaces; its requests name the interface in wIndex, so
        // iface is not compared here.
        if (ep == 0x80 || ep == 0x00) {
            auto r = d.handle_transfer(*target, 64, s, out);
            EXPECT_TRUE(r);
            return r ? *r : Bytes{};
        }
        EXPECT_EQ(target->interface, iface);
        auto r = d.handle_transfer(*target, 64, s, out);
        EXPECT_TRUE(r);
        return r ? *r : Bytes{};
    };
    deck::Report live = deck::initial_report();
    live[8] = 0x80;
    report->store(live);
    EXPECT_EQ(to(2, 0x83, {}), Bytes(live.begin(), live.end()));
    EXPECT_EQ(to(0, 0x81, {}), Bytes{});  // idle interfaces never report
    // Report descriptors by interface (wIndex low byte).
    EXPECT_EQ(to(0, 0x80, setup(0x81, 6, 0x2200, 0, 255)).size(), 65u);
    // Asking for 255 bytes gets just the bytes that exist. The 65-byte answer for interface 0 also
    // shows that the 64 passed to handle_transfer does not cut a control reply.
    EXPECT_EQ(to(1, 0x80, setup(0x81, 6, 0x2200, 1, 255)).size(), 39u);
    EXPECT_EQ(to(2, 0x80, setup(0x81, 6, 0x2200, 2, 255)).size(), 38u);
    // GET_REPORT before any SET_REPORT: the serial.
    auto first = to(2, 0x80, setup(0xA1, 1, 0x0300, 2, 64));
    ASSERT_EQ(first.size(), 64u);
    EXPECT_EQ(Bytes(first.begin(), first.begin() + 3), (Bytes{0xAE, 0x0C, 0x01}));
    EXPECT_EQ(std::string(first.begin() + 3, first.begin() + 15), "SXDK53580000");
    // Rumble through SET_REPORT.
    EXPECT_EQ(to(2, 0x00, setup(0x21, 9, 0x0300, 2, 11),
                 Bytes{0xEB, 9, 0, 0, 0, 0x34, 0x12, 0x78, 0x56, 0, 0}),
              Bytes{});
    // Strengths are little endian in the report: 34 12 at offset 5 becomes 0x1234 and 78 56 at
    // offset 7 becomes 0x5678.
    EXPECT_EQ(feedback->take().rumble, (RumblePair{0x1234, 0x5678}));
    // Once a report has been set, GET_REPORT returns that report instead of the serial: 1, 2, 3
    // reads back as 1, 2, 3 and then a zero.
    EXPECT_EQ(to(2, 0x00, setup(0x21, 9, 0x0300, 2, 3), Bytes{1, 2, 3}), Bytes{});
    auto echo = to(2, 0x80, setup(0xA1, 1, 0x0300, 2, 64));
    EXPECT_EQ(Bytes(echo.begin(), echo.begin() + 4), (Bytes{1, 2, 3, 0}));
    EXPECT_EQ(to(2, 0x00, setup(0x21, 10, 0, 2, 0)), Bytes{});  // SET_IDLE
}

// ---------------------------------------------------------------------------
// In-process attach, with the test as the kernel on the attached socket

std::uint32_t get32(const Bytes& b, std::size_t at) {
    // USB/IP header fields are big endian. Bytes are widened before the shift because a plain byte
    // would become a signed int, and 0x80 or more shifted by 24 would not fit it.
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
           (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

Bytes urb(std::uint32_t seq, std::uint32_t dir, std::uint32_t ep, std::uint32_t len,
          std::array<std::uint8_t, 8> s, const Bytes& out = {}) {
    // Builds a submit command: ten 32-bit fields, 40 bytes, then the 8 setup bytes, which
    // completes the fixed 48-byte header. The endpoint carries no direction bit, so dir 1 (IN)
    // with ep 3 means endpoint 0x83.
    Bytes b;
    for (std::uint32_t v : {1u, seq, 0u, dir, ep, 0u, len, 0u, 0u, 0u}) {
        for (int k = 24; k >= 0; k -= 8) b.push_back(static_cast<std::uint8_t>(v >> k));
    }
    b.insert(b.end(), s.begin(), s.end());
    b.insert(b.end(), out.begin(), out.end());
    return b;
}

// One reply read as vhci_hcd reads it: data follows only an IN reply; an
// OUT reply's actual length is what the device took.
Bytes reply(int fd, std::uint32_t* actual_length = nullptr) {
    Bytes h(48);
    // A stream socket may deliver the header in pieces, so MSG_WAITALL waits for all 48 bytes.
    EXPECT_EQ(::recv(fd, h.data(), 48, MSG_WAITALL), 48);
    if (actual_length) *actual_length = get32(h, 24);
    // Direction is at offset 12 and actual length at 24. An OUT reply has a length but no data, so
    // reading that many bytes would block or eat into the next reply.
    Bytes data(get32(h, 12) == 1 ? get32(h, 24) : 0);
    if (!data.empty()) {
        EXPECT_EQ(::recv(fd, data.data(), data.size(), MSG_WAITALL),
                  static_cast<ssize_t>(data.size()));
    }
    EXPECT_EQ(get32(h, 20), 0u);
    return data;
}

TEST_F(VhciDir, InProcessAttachServesTheKernelSide) {
    sxtest::LogCapture log;
    // Ports 0 and 1 are busy, so port 2 is expected in the log, the attach text and the later
    // detach text.
    write("status", table_6_12({0, 1}));
    auto deck = open_usbip_deck(0, sys_);
    ASSERT_TRUE(deck) << deck.error().message();
    EXPECT_EQ(deck->kind, SharedDeck::Kind::Usbip);
    EXPECT_TRUE(log.saw("virtual Steam Deck attached via usbip (in-process"));
    EXPECT_TRUE(log.saw("vhci_port=2"));
    // "port fd devid speed": the kernel's view of the import.
    unsigned port = 0, devid = 9, speed = 0;
    int fd = -1;
    ASSERT_EQ(std::sscanf(read("attach").c_str(), "%u %d %u %u", &port, &fd, &devid, &speed), 4);
    EXPECT_EQ(port, 2u);
    EXPECT_EQ(devid, 0u);
    EXPECT_EQ(speed, 3u);
    // The descriptor number is valid here because host and test share a process. The duplicate
    // keeps the test's end usable after the host closes its own descriptor, much as the real
    // kernel holds its own reference after an attach.
    const int kernel = ::dup(fd);
    ASSERT_GE(kernel, 0);
    // Limits each receive to ten seconds, so a silent device fails the test instead of hanging it.
    timeval tv{10, 0};
    ::setsockopt(kernel, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    // Reads the device descriptor. Values inside the setup packet are little endian, so 0, 1 is
    // wValue 0x0100, unlike the big endian header around it.
    const auto get_device = urb(1, 1, 0, 18, {0x80, 6, 0, 1, 0, 0, 18, 0});
    ::send(kernel, get_device.data(), get_device.size(), 0);
    const auto dev = reply(kernel);
    ASSERT_EQ(dev.size(), 18u);
    EXPECT_EQ(dev[8], 0xDE);
    const Bytes rumble{0xEB, 9, 0, 0, 0, 0x34, 0x12, 0x78, 0x56, 0, 0};
    const auto set = urb(2, 0, 0, 11, {0x21, 9, 0, 3, 2, 0, 11, 0}, rumble);
    ::send(kernel, set.data(), set.size(), 0);
    std::uint32_t written = 0;
    EXPECT_EQ(reply(kernel, &written), Bytes{});
    // The reply must claim all 11 bytes, or the kernel would see a short write.
    EXPECT_EQ(written, 11u);
    EXPECT_EQ(deck->feedback->take().rumble, (RumblePair{0x1234, 0x5678}));
    deck::Report r = deck::initial_report();
    r[4] = 7;
    deck->report->store(r);
    const auto poll = urb(3, 1, 3, 64, {});
    ::send(kernel, poll.data(), poll.size(), 0);
    EXPECT_EQ(reply(kernel), Bytes(r.begin(), r.end()));

    deck->device.reset();  // teardown: detach, close, stop and join
    EXPECT_EQ(read("detach"), "2");
    std::uint8_t c;
    EXPECT_LE(::recv(kernel, &c, 1, 0), 0);  // the server side is gone
    ::close(kernel);
}

TEST_F(VhciDir, AttachModes) {
    struct Case {
        std::optional<std::string> mode;
        bool free_port;
        bool tried_in_process;
        bool warned;
        const char* error;  // outermost context of the result
    };
    std::set<int> all_hs;
    for (int i = 0; i < 15; ++i) all_hs.insert(i);
    // Each case ends in an error: the fixture has no usbip program, and the last three cases have
    // no free hs port. "cli" goes straight to the tool and "inproc" stops after the in-process
    // failure. An unset variable, or the unknown value "CLI", tries in-process first and then the
    // tool, with a warning in between.
    const Case cases[] = {
        {"cli", true, false, false, "usbip CLI attach"},
        {"inproc", false, true, false, "find a free vhci port"},
        {"CLI", false, true, true, "usbip CLI attach"},
        {std::nullopt, false, true, true, "usbip CLI attach"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode.value_or("unset"));
        sxtest::LogCapture log(strevalix::log::Level::Trace);
        // The fixture lives through all the cases, so the previous mode has to go before the unset
        // case runs.
        env_.clear();
        if (c.mode) env_["STREVALIX_USBIP_ATTACH"] = *c.mode;
        write("status", table_6_12(c.free_port ? std::set<int>{} : all_hs));
        auto r = open_usbip_deck(1, sys_);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().chain().front(), c.error);
        EXPECT_EQ(log.saw("in-process vhci attach failed — trying the usbip CLI"), c.warned);
        // Two signs count as an in-process try: the import request in the log, or the port search
        // named in the error. "cli" must show neither.
        EXPECT_EQ(log.saw("OP_REQ_IMPORT") ||
                      r.error().message().find("find a free vhci port") != std::string::npos,
                  c.tried_in_process);
        EXPECT_EQ(read("attach"), "");
    }
}

// The CLI attach serves on a port of its own and names it to the tool: a
// local user holding the tool's default port changes nothing.
TEST_F(VhciDir, CliAttachNamesItsOwnPortToTheTool) {
    UniqueFd squatter(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(kUsbipCliPort);
    // Lets the bind succeed while old connections on the port are still in TIME_WAIT; another
    // listener on the port still makes the assert fail.
    const int on = 1;
    ::setsockopt(squatter.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ASSERT_EQ(::bind(squatter.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0)
        << "port " << kUsbipCliPort << " is taken on this machine";
    ASSERT_EQ(::listen(squatter.get(), 1), 0);
    // A tool that notes its arguments, then fails.
    const fs::path tool = dir_ / "usbip";
    // fmt replaces {0} with the test directory. The temporary stream closes before the script is
    // run, since Linux refuses to execute a file that is still open for writing.
    std::ofstream(tool) << fmt::format(
        "#!/bin/sh\n"
        "echo \"$@\" >{0}/args\n"
        "exit 1\n",
        dir_.string());
    fs::permissions(tool, fs::perms::owner_all);
    sys_.usbip_program = tool.string();
    auto r = open_via_cli(1, sys_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain().front(), "usbip CLI attach") << r.error().message();
    std::ifstream args_file(dir_ / "args");
    std::string opt, port, rest;
    args_file >> opt >> port;
    // The two extractions stop just after the port number, so the rest keeps its leading space.
    std::getline(args_file, rest);
    // The port option has to stand before the subcommand, because it belongs to usbip itself and
    // not to attach.
    EXPECT_EQ(opt, "--tcp-port");
    EXPECT_NE(port, std::to_string(kUsbipCliPort));
    EXPECT_NE(port, "0");
    EXPECT_EQ(rest, " attach -r 127.0.0.1 -b 0-0-0");
}

TEST(TcpOwner, OwnerOfALoopbackPeer) {
    UniqueFd l(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays 0, so the system picks a free one; getsockname then writes it into the same
    // address for the connect.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(l.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(l.get(), 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(l.get(), reinterpret_cast<sockaddr*>(&a), &len);
    UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The listen backlog completes the connection before accept4 runs, so one thread can play both
    // ends.
    ASSERT_EQ(::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    UniqueFd s(::accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC));
    auto uid = tcp_peer_owner(s.get());
    ASSERT_TRUE(uid) << uid.error().message();
    EXPECT_EQ(*uid, ::geteuid());
    // A connection that is gone is not found.
    sockaddr_in nobody = a;
    // Port 1 is used by neither end of the connection, so the lookup has nothing to match.
    nobody.sin_port = htons(1);
    EXPECT_FALSE(tcp_socket_owner(nobody, a));
}

}  // namespace
