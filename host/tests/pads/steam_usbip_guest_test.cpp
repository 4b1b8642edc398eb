// The Steam Deck over USB/IP on the guest's kernel: vhci_hcd enumerates the
// simulated Deck, usbhid and hid-steam bind its interfaces, and hid-steam's
// hidraw node for the controller plays the host's Steam (input reports, the
// rumble command, the serial). The usbip tool is the independent peer for
// the CLI attach and for `usbip port`.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "env_guard.hpp"
#include "evdev_node.hpp"
#include "inject/pads/steam_manager.hpp"
#include "inject/pads/steam_usbip.hpp"
#include "inject/pads/vhci.hpp"
#include "log_capture.hpp"
#include "pad_state.hpp"
#include "util/child_process.hpp"
#include "util/session_store.hpp"
#include "util/unique_fd.hpp"

namespace {

using namespace strevalix_host;
using namespace strevalix_host::inject;
using padtest::pad_state;
using strevalix::RumbleDatagram;
namespace b = strevalix::gamepad_button;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

std::string read_sysfs_line(const fs::path& path) {
    std::ifstream f(path);
    std::string line;
    std::getline(f, line);
    return line;
}

// Services the manager as the input thread does until `done` holds; bounded.
bool service_usbip_until(SteamControllerManager& m, const std::function<bool()>& done,
                         std::chrono::seconds bound = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        (void)m.service();
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

// The sysfs directory of the USB device 28de:1205, or "" (also when it goes
// while it is looked at: the kernel resets a device that answers slowly,
// and enumerates it again).
std::string usb_deck_dir() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/sys/bus/usb/devices", ec)) {
        if (read_sysfs_line(e.path() / "idVendor") == "28de" &&
            read_sysfs_line(e.path() / "idProduct") == "1205") {
            std::error_code gone;
            const auto dir = fs::canonical(e.path(), gone);
            return gone ? std::string() : dir.string();
        }
    }
    return {};
}

// The driver bound to a sysfs device, or "".
std::string driver_of(const fs::path& dev) {
    std::error_code ec;
    const auto target = fs::read_symlink(dev / "driver", ec);
    return ec ? std::string() : target.filename().string();
}

// What the kernel made of the device: per interface "<usb driver>/<hid
// driver>", in interface order.
std::vector<std::string> interface_drivers(const std::string& usb_dir) {
    std::vector<std::string> out;
    const auto name = fs::path(usb_dir).filename().string();
    for (int i = 0;; ++i) {
        const fs::path iface = fs::path(usb_dir) / fmt::format("{}:1.{}", name, i);
        if (!fs::exists(iface)) break;
        std::string hid;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(iface, ec)) {
            if (e.path().filename().string().rfind("0003:28DE:1205.", 0) == 0) {
                hid = driver_of(e.path());
            }
        }
        out.push_back(driver_of(iface) + "/" + hid);
    }
    return out;
}

// The hidraw node below the controller interface (hid-steam gives hidraw
// to its client device there, not to the interface itself), or "".
std::string controller_hidraw(const std::string& usb_dir) {
    const auto iface = fmt::format("{}/{}:1.2/", usb_dir, fs::path(usb_dir).filename().string());
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/sys/class/hidraw", ec)) {
        const auto real = fs::canonical(e.path(), ec).string();
        if (!ec && real.rfind(iface, 0) == 0) return "/dev/" + e.path().filename().string();
    }
    return {};
}

std::optional<std::uint32_t> port_status(std::uint16_t port) {
    auto table = read_status(VhciSysfs{});
    if (!table) return std::nullopt;
    for (const auto& p : parse_status(*table)) {
        if (p.port == port) return p.status;
    }
    return std::nullopt;
}

bool thread_running(const std::string& name) {
    std::error_code ec;
    for (const auto& t : fs::directory_iterator("/proc/self/task", ec)) {
        if (read_sysfs_line(t.path() / "comm") == name) return true;
    }
    return false;
}

// Whether a connection to 127.0.0.1:`port` is refused (nothing listens).
bool connection_refused(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 &&
           errno == ECONNREFUSED;
}

proc::Output run(std::vector<std::string> argv) {
    proc::Command cmd{std::move(argv), child_environment()};
    cmd.timeout = 20s;
    auto out = proc::run_capture(cmd);
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    return out ? *out : proc::Output{};
}

// Reads hidraw input reports until one whose button word (bytes 8 to 15)
// equals `want`'s; the last one read.
Bytes read_report_until(int fd, const Bytes& want, std::chrono::seconds bound = 10s) {
    Bytes last;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        Bytes r(64);
        const ssize_t n = ::read(fd, r.data(), r.size());
        if (n <= 0) continue;
        r.resize(static_cast<std::size_t>(n));
        last = r;
        if (r.size() == 64 && std::equal(r.begin() + 8, r.begin() + 16, want.begin() + 8)) break;
    }
    return last;
}

DeckLadder usbip_ladder(UsbipSystem sys) {
    DeckLadder l;
    l.env = [](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "STREVALIX_STEAM_GADGET") return "0";
        return std::nullopt;
    };
    l.usbip = [sys = std::move(sys)](std::uint8_t index) { return open_usbip_deck(index, sys); };
    return l;
}

TEST(SteamUsbipGuest, InProcessAttachEnumeratesTheDeck) {
    ASSERT_TRUE(vhci_base(VhciSysfs{})) << "vhci_hcd is not loaded in the guest";
    ASSERT_EQ(usb_deck_dir(), "");
    UsbipSystem sys;
    sys.env = [](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "STREVALIX_USBIP_ATTACH") return "inproc";
        return std::nullopt;
    };
    sys.modprobe = [](const std::string&) {};  // loaded by the guest's init
    // The guest is emulated on a machine busy with other tests: the server
    // thread may take well over the usual second to answer.
    sys.handshake_timeout = 20s;
    sxtest::LogCapture log;
    std::optional<SteamControllerManager> manager(std::in_place, usbip_ladder(sys));
    auto& m = *manager;
    m.handle(pad_state(0, 1));
    ASSERT_TRUE(m.present(0)) << fmt::format("{}", fmt::join(log.lines(), "\n"));
    const auto* deck = std::get_if<SharedDeck>(m.transport(0));
    ASSERT_NE(deck, nullptr) << fmt::format("{}", fmt::join(log.lines(), "\n"));
    ASSERT_EQ(deck->kind, SharedDeck::Kind::Usbip)
        << fmt::format("{}", fmt::join(log.lines(), "\n"));
    const auto& dev = dynamic_cast<const SteamDeckUsbip&>(*deck->device);
    const auto vport = dev.vhci_port();
    EXPECT_NE(port_status(vport), kVhciPortFree);

    // The kernel enumerates the Deck: three interfaces, each HID one bound
    // by usbhid and hid-steam.
    std::string usb;
    std::vector<std::string> drivers;
    service_usbip_until(m, [&] {
        usb = usb_deck_dir();
        if (usb.empty()) return false;
        drivers = interface_drivers(usb);
        return drivers.size() == 3 && !controller_hidraw(usb).empty() &&
               std::all_of(drivers.begin(), drivers.end(),
                           [](const std::string& d) { return d == "usbhid/hid-steam"; });
    });
    ASSERT_FALSE(usb.empty()) << "28de:1205 never enumerated";
    EXPECT_EQ(port_status(vport), 6u);  // in use, with an address
    EXPECT_EQ(read_sysfs_line(fs::path(usb) / "bNumInterfaces"), " 3");
    EXPECT_EQ(read_sysfs_line(fs::path(usb) / "serial"), "SXDK53580000");
    EXPECT_EQ(drivers, (std::vector<std::string>(3, "usbhid/hid-steam")));
    const auto raw = controller_hidraw(usb);
    ASSERT_FALSE(raw.empty());

    // `usbip port` lists the imported device on our port.
    const auto listed = run({"usbip", "port"});
    EXPECT_NE(listed.out.find(fmt::format("Port {:02}: <Port in Use> at High Speed", vport)),
              std::string::npos)
        << listed.out << listed.err;
    EXPECT_NE(listed.out.find("(28de:1205)"), std::string::npos) << listed.out;

    // Once imported, nobody else can connect to the server.
    EXPECT_TRUE(connection_refused(dev.server_port()));

    // Input reports set in the manager arrive on the controller's hidraw.
    UniqueFd fd(::open(raw.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(fd) << raw;
    m.handle(pad_state(0, 1, b::kA | b::kRightShoulder));
    (void)m.service();
    const auto stored = deck->report->load();
    const Bytes want(stored.begin(), stored.end());
    const auto got = read_report_until(fd.get(), want);
    ASSERT_EQ(got.size(), 64u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 4), Bytes(want.begin(), want.begin() + 4));
    EXPECT_EQ(Bytes(got.begin() + 8, got.end()), Bytes(want.begin() + 8, want.end()));

    // Steam's rumble command through SET_REPORT: its pair comes back.
    std::array<std::uint8_t, 65> set{};
    const Bytes cmd{0x00, 0xEB, 0x09, 0, 0, 0, 0x34, 0x12, 0x78, 0x56, 0, 0};
    std::copy(cmd.begin(), cmd.end(), set.begin());
    EXPECT_EQ(::ioctl(fd.get(), HIDIOCSFEATURE(65), set.data()), 65);
    std::vector<RumbleDatagram> rumble;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (rumble.empty() && std::chrono::steady_clock::now() < deadline) {
        auto fb = m.service();
        rumble.insert(rumble.end(), fb.rumble.begin(), fb.rumble.end());
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(rumble.size(), 1u);
    EXPECT_EQ(rumble[0], (RumbleDatagram{0, 0x1234, 0x5678}));

    // GET_REPORT after the serial command: the serial.
    std::array<std::uint8_t, 65> ask{};
    ask[1] = 0xAE;
    ask[2] = 0x15;
    ask[3] = 0x01;
    EXPECT_EQ(::ioctl(fd.get(), HIDIOCSFEATURE(65), ask.data()), 65);
    std::array<std::uint8_t, 65> get{};
    const int n = ::ioctl(fd.get(), HIDIOCGFEATURE(65), get.data());
    ASSERT_GT(n, 15);
    EXPECT_EQ(Bytes(get.begin(), get.begin() + 4), (Bytes{0x00, 0xAE, 0x0C, 0x01}));
    EXPECT_EQ(std::string(get.begin() + 4, get.begin() + 16), "SXDK53580000");
    fd.reset();

    // Teardown: the port is free again, the thread joined, the device gone.
    const auto server_port = dev.server_port();
    manager.reset();
    EXPECT_EQ(port_status(vport), kVhciPortFree);
    EXPECT_FALSE(thread_running("sx-deck-usbip"));
    EXPECT_TRUE(connection_refused(server_port));
    const auto gone_by = std::chrono::steady_clock::now() + 10s;
    while (!usb_deck_dir().empty() && std::chrono::steady_clock::now() < gone_by) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(usb_deck_dir(), "");
}

// The tool as the host runs it ("--tcp-port PORT attach ..."), after two
// listings on that port while our server listens: one as root and one as
// another uid.
std::string tool_wrapper(const fs::path& dir) {
    const auto path = dir / "usbip";
    std::ofstream(path) << fmt::format(
        "#!/bin/sh\n"
        "usbip \"$1\" \"$2\" list -r 127.0.0.1 >{0}/root.out 2>&1; echo $? >{0}/root.rc\n"
        "setpriv --reuid=65534 --regid=65534 --clear-groups usbip \"$1\" \"$2\" list -r 127.0.0.1 "
        ">{0}/other.out 2>&1; echo $? >{0}/other.rc\n"
        "exec usbip \"$@\"\n",
        dir.string());
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
}

std::string read_all(const fs::path& path) {
    std::ifstream f(path);
    return std::string((std::istreambuf_iterator<char>(f)), {});
}

TEST(SteamUsbipGuest, CliAttachAdmitsOnlyOurUid) {
    ASSERT_TRUE(vhci_base(VhciSysfs{})) << "vhci_hcd is not loaded in the guest";
    ASSERT_TRUE(connection_refused(kUsbipCliPort));
    ASSERT_EQ(usb_deck_dir(), "");
    const fs::path dir = fs::temp_directory_path() / fmt::format("usbip-cli-{}", ::getpid());
    fs::create_directories(dir);
    sxtest::EnvGuard env;
    env.set("STREVALIX_USBIP_ATTACH", "cli");
    UsbipSystem sys;
    sys.modprobe = [](const std::string&) {};
    sys.usbip_program = tool_wrapper(dir);
    sys.cli_timeout = 30s;  // three runs of the tool in a slow guest
    sxtest::LogCapture log(strevalix::log::Level::Debug);
    std::optional<SteamControllerManager> manager(std::in_place, usbip_ladder(sys));
    auto& m = *manager;
    m.handle(pad_state(0, 1));
    ASSERT_TRUE(m.present(0)) << fmt::format("{}", fmt::join(log.lines(), "\n"));
    const auto* deck = std::get_if<SharedDeck>(m.transport(0));
    ASSERT_NE(deck, nullptr) << fmt::format("{}", fmt::join(log.lines(), "\n"));
    ASSERT_EQ(deck->kind, SharedDeck::Kind::Usbip);
    EXPECT_TRUE(log.saw("virtual Steam Deck attached via usbip (CLI"));
    const auto& dev = dynamic_cast<const SteamDeckUsbip&>(*deck->device);
    EXPECT_FALSE(dev.has_socket());
    const auto vport = dev.vhci_port();

    // Root saw the Deck in the list; the other uid's connection was closed
    // unanswered.
    const auto root = read_all(dir / "root.out");
    EXPECT_EQ(read_sysfs_line(dir / "root.rc"), "0") << root;
    EXPECT_NE(root.find("0-0-0"), std::string::npos) << root;
    EXPECT_NE(root.find("28de:1205"), std::string::npos) << root;
    const auto other = read_all(dir / "other.out");
    EXPECT_NE(read_sysfs_line(dir / "other.rc"), "0") << other;
    EXPECT_EQ(other.find("28de:1205"), std::string::npos) << other;
    EXPECT_TRUE(log.saw("usbip connection refused"));
    // The server listened on a port of its own, never on the tool's default
    // one, and stopped listening once the tool attached.
    EXPECT_NE(dev.server_port(), kUsbipCliPort);
    EXPECT_TRUE(connection_refused(kUsbipCliPort));
    EXPECT_TRUE(connection_refused(dev.server_port()));

    std::string usb;
    service_usbip_until(m, [&] {
        usb = usb_deck_dir();
        return !usb.empty() &&
               interface_drivers(usb) == std::vector<std::string>(3, "usbhid/hid-steam");
    });
    ASSERT_FALSE(usb.empty()) << "28de:1205 never enumerated";
    EXPECT_EQ(interface_drivers(usb), (std::vector<std::string>(3, "usbhid/hid-steam")));
    const auto listed = run({"usbip", "port"});
    EXPECT_NE(listed.out.find(fmt::format("Port {:02}: <Port in Use>", vport)), std::string::npos)
        << listed.out;
    EXPECT_NE(listed.out.find(fmt::format("usbip://127.0.0.1:{}/0-0-0", dev.server_port())),
              std::string::npos)
        << listed.out;

    manager.reset();
    EXPECT_EQ(port_status(vport), kVhciPortFree);
    EXPECT_FALSE(thread_running("sx-deck-usbip"));
    fs::remove_all(dir);
}

}  // namespace
