/*
 * Serves a virtual Deck over USB/IP on a loopback port and gets the kernel's vhci_hcd to import
 * it. open_usbip_deck picks the route: open_in_process performs the import handshake itself and
 * hands the connected socket to the kernel, while open_via_cli runs the usbip tool and finds out
 * afterwards which vhci port it took. Either way the resulting SharedDeck holds the same report
 * and feedback objects the device was built with, and its SteamDeckUsbip keeps the server and the
 * attachment together for teardown.
 */
#include "inject/pads/steam_usbip.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "inject/pads/steam_usbip_device.hpp"
#include "inject/pads/tcp_owner.hpp"
#include "strevalix/log.hpp"
#include "usbip_sim/usbip_protocol.hpp"
#include "util/child_process.hpp"
#include "util/env_var.hpp"
#include "util/session_store.hpp"

namespace strevalix_host::inject {

namespace {

using strevalix::log::kv;
using namespace std::chrono_literals;
// Both routes ask for this id: the handshake in its request, the tool through -b.
constexpr std::string_view kBusId = "0-0-0";

// Call this right after the failing call, before anything else can change errno.
std::string errno_text() {
    return std::strerror(errno);
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// The listeners and the client socket bind to port 0, so the kernel picks the number and it has to
// be read back here.
Result<std::uint16_t> local_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) < 0) return err(errno_text());
    return ntohs(a.sin_port);
}

// A listening socket on 127.0.0.1:`port`, not yet non-blocking.
Result<UniqueFd> listen_loopback(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return err(errno_text());
    const int on = 1;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const auto a = loopback(port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) < 0 ||
        ::listen(fd.get(), 8) < 0) {
        return err(errno_text());
    }
    return fd;
}

Result<> set_nonblocking(int fd) {
    // The existing flags are read first so that adding O_NONBLOCK does not clear the others.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        return err(Error(errno_text()).context("usbip listener set_nonblocking"));
    }
    return {};
}

// A zero duration means no timeout at all, which is how open_in_process removes the limits again.
void set_timeouts(int fd, std::chrono::seconds t) {
    timeval tv{static_cast<time_t>(t.count()), 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A stream socket may accept only part of the data, so the span shrinks until it is empty.
// MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE that would end
// the process.
Result<> send_all(int fd, std::span<const std::uint8_t> b) {
    while (!b.empty()) {
        const ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return err(n == 0 ? std::string("write zero") : errno_text());
        b = b.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

Result<> recv_exact(int fd, std::span<std::uint8_t> b) {
    while (!b.empty()) {
        const ssize_t n = ::recv(fd, b.data(), b.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the peer closed the connection before the buffer was full. An expired receive
        // timeout arrives as a negative result instead.
        if (n == 0) return err("failed to fill whole buffer");
        if (n < 0) return err(errno_text());
        b = b.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
}

struct Imported {
    std::uint32_t bus_number, device_number, speed;
};

// Sends version 0x0111, command 0x8003, a zero status and the bus id padded with zeros to its
// fixed size. The reply header is read on its own first, because a refusal carries no device
// record and waiting for one would hide the status.
Result<Imported> import_handshake(int fd) {
    std::vector<std::uint8_t> req{0x01, 0x11, 0x80, 0x03, 0, 0, 0, 0};
    req.insert(req.end(), kBusId.begin(), kBusId.end());
    req.resize(8 + usbip::kBusIdSize, 0);
    if (auto r = send_all(fd, req); !r)
        return err(std::move(r.error()).context("send OP_REQ_IMPORT"));
    std::array<std::uint8_t, 8> header{};
    if (auto r = recv_exact(fd, header); !r) {
        return err(std::move(r.error()).context("read OP_REP_IMPORT header"));
    }
    if (const auto status = be32(&header[4]); status != 0) {
        return errf("OP_REP_IMPORT refused (status={}) — device {} not exported?", status, kBusId);
    }
    std::array<std::uint8_t, usbip::kDeviceRecordSize> record{};
    if (auto r = recv_exact(fd, record); !r) {
        return err(std::move(r.error()).context("read OP_REP_IMPORT device record"));
    }
    // The three big-endian fields follow the record's 256-byte path and 32-byte bus id, hence
    // offset 288.
    return Imported{be32(&record[288]), be32(&record[292]), be32(&record[296])};
}

usbip::ServeOptions serve_options() {
    usbip::ServeOptions o;
    o.thread_name = "sx-deck-usbip";
    o.log_target = kUsbipTarget;
    o.close_after_import = true;
    return o;
}

SharedDeck shared_deck(std::shared_ptr<SharedReport> report, std::shared_ptr<FeedbackSlot> feedback,
                       std::unique_ptr<SteamDeckUsbip> device) {
    SharedDeck d;
    d.kind = SharedDeck::Kind::Usbip;
    d.report = std::move(report);
    d.feedback = std::move(feedback);
    d.device = std::move(device);
    return d;
}

// "exit status: 1" or "signal: 9".
std::string status_text(const proc::ExitStatus& s) {
    // A non-zero signal number takes precedence over the exit code.
    return s.signal ? fmt::format("signal: {}", s.signal) : fmt::format("exit status: {}", s.code);
}

// The tool connects to PORT, not to its default port, which any local user
// could hold first.
Result<> run_usbip_attach(const UsbipSystem& sys, std::uint16_t port) {
    proc::Command cmd;
    cmd.argv = {sys.usbip_program, "--tcp-port", std::to_string(port), "attach", "-r",
                "127.0.0.1",       "-b",         std::string(kBusId)};
    cmd.env = child_environment();
    cmd.in = proc::Stdio::Inherit;
    auto child = proc::spawn(cmd);
    if (!child) {
        return err(
            std::move(child.error()).context("spawn `usbip attach` (is usbip-utils installed?)"));
    }
    // The child is polled rather than waited for, since a blocking wait could not honour the
    // deadline.
    const auto deadline = std::chrono::steady_clock::now() + sys.cli_timeout;
    for (;;) {
        if (auto status = child->try_wait()) {
            if (!status->success())
                return errf("`usbip attach` exited with {}", status_text(*status));
            return {};
        }
        if (!child->running()) return err("wait on `usbip attach`");
        if (std::chrono::steady_clock::now() >= deadline) {
            // The wait after the kill reaps the child, so no zombie remains.
            child->kill(SIGKILL);
            (void)child->wait();
            return err("`usbip attach` timed out (>6s) — killed");
        }
        std::this_thread::sleep_for(20ms);
    }
}

// Returns the first used port that is missing from the earlier snapshot: with {0, 1} before and
// {0, 1, 3} now, the answer is 3. The port may show up only after the tool has exited, hence the
// polling; the list is read at least once even with a zero timeout.
Result<std::uint16_t> new_port(const UsbipSystem& sys, const std::set<std::uint16_t>& before) {
    const auto deadline = std::chrono::steady_clock::now() + sys.port_timeout;
    for (;;) {
        for (auto p : vhci_used_ports(sys.vhci)) {
            if (!before.contains(p)) return p;  // the set is ordered: the smallest
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return err(Error("no newly-attached vhci port appeared after `usbip attach`")
                           .context("could not determine the vhci port the usbip CLI attached to"));
        }
        std::this_thread::sleep_for(50ms);
    }
}

}  // namespace

// The result of modprobe is dropped here; open_usbip_deck notices a module that did not load when
// vhci_base finds nothing.
UsbipSystem::UsbipSystem()
    : env(env_var), modprobe([](const std::string& module) {
          proc::Command cmd{{"modprobe", module}, child_environment()};
          (void)proc::run(cmd);
      }) {}

// Detaches first, while the socket and the server still exist, so the kernel lets go of the device
// before its other end disappears. A failed detach is only logged, and the teardown carries on.
SteamDeckUsbip::~SteamDeckUsbip() {
    if (auto r = vhci_detach(vhci_, vhci_port_); !r) {
        SX_DEBUG(kUsbipTarget, "vhci detach failed (device may already be gone)",
                 kv("port", vhci_port_), kv("error", r.error().chain().front()));
    }
    socket_.reset();
    // server_ stops and joins as it is destroyed.
}

// The order matters: the server must be running before the handshake, and the handshake must
// supply speed and device id before a vhci port can be chosen and attached. A failure at any step
// returns an error, and the local objects release what was opened so far.
Result<SharedDeck> open_in_process(std::uint8_t index, const UsbipSystem& sys) {
    auto report = std::make_shared<SharedReport>();
    auto feedback = std::make_shared<FeedbackSlot>();
    auto device = build_device(index, report, feedback);
    auto listener = listen_loopback(0);
    if (!listener) return err(std::move(listener.error()).context("bind loopback usbip server"));
    auto port = local_port(listener->get());
    if (!port) return err(std::move(port.error()).context("usbip server local_addr"));
    if (auto r = set_nonblocking(listener->get()); !r) return err(std::move(r.error()));

    // Only the connection from our own client socket is served.
    auto expected_peer = std::make_shared<std::atomic<std::uint32_t>>(0);
    auto options = serve_options();
    // The callback shares ownership of expected_peer, so the value outlives this function. It is
    // atomic because the server's thread reads it while this one writes it. Until a port is stored
    // it is 0, which matches no real client.
    options.admit = [expected_peer](const boost::asio::ip::tcp::socket& s) {
        boost::system::error_code ec;
        const auto peer = s.remote_endpoint(ec);
        return !ec && peer.address() == boost::asio::ip::address_v4::loopback() &&
               peer.port() == expected_peer->load();
    };
    auto server = usbip::ServerThread::spawn(std::move(*listener), {std::move(device)}, options);
    if (!server) return err(std::move(server.error()));

    UniqueFd sock;
    std::string last_error;
    // Up to 50 tries with 10 ms pauses, about half a second of waiting, each with a fresh socket.
    for (int attempt = 0; attempt < 50 && !sock; ++attempt) {
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const auto any = loopback(0);
        const auto to = loopback(*port);
        // Binding explicitly, before connecting, fixes the client's port early enough to store it.
        // If it were stored after connect, the server could see the connection first and turn it
        // away.
        if (fd && ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0) {
            if (auto mine = local_port(fd.get())) expected_peer->store(*mine);
            if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
                sock = std::move(fd);
                break;
            }
        }
        last_error = errno_text();
        std::this_thread::sleep_for(10ms);
    }
    if (!sock) {
        return err(Error(fmt::format("connect 127.0.0.1:{}: {}", *port, last_error))
                       .context("connect to usbip server"));
    }
    // Sends small USB/IP messages at once instead of holding them back to be merged.
    const int on = 1;
    (void)::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // The limits apply to the handshake, so a silent server cannot block this call forever.
    set_timeouts(sock.get(), sys.handshake_timeout);
    auto imported = import_handshake(sock.get());
    if (!imported) return err(std::move(imported.error()).context("usbip import handshake"));
    // vhci_hcd has separate ports for high-speed and SuperSpeed devices, so the search needs the
    // imported speed.
    auto vport = vhci_find_free_port(sys.vhci, imported->speed);
    if (!vport) return err(std::move(vport.error()).context("find a free vhci port"));
    // Must happen before the kernel takes over the socket: a quiet spell would otherwise count as
    // a receive timeout and break the connection.
    set_timeouts(sock.get(), 0s);
    // Bus number in the upper 16 bits, device number in the lower: bus 1, device 2 gives
    // 0x00010002.
    const std::uint32_t devid = (imported->bus_number << 16) | imported->device_number;
    if (auto r = vhci_attach(sys.vhci, *vport, sock.get(), devid, imported->speed); !r) {
        return err(std::move(r.error()).context("write vhci_hcd attach"));
    }
    SX_INFO(kUsbipTarget,
            "virtual Steam Deck attached via usbip (in-process — Steam Input recognizes it)",
            kv("index", index), kv("vhci_port", *vport));
    return shared_deck(std::move(report), std::move(feedback),
                       std::make_unique<SteamDeckUsbip>(*vport, *port, std::move(sock),
                                                        std::move(*server), sys.vhci));
}

// Here the usbip tool is the client, so no socket is opened on this side and the vhci port has to
// be worked out from the ports in use before and after.
Result<SharedDeck> open_via_cli(std::uint8_t index, const UsbipSystem& sys) {
    auto report = std::make_shared<SharedReport>();
    auto feedback = std::make_shared<FeedbackSlot>();
    auto device = build_device(index, report, feedback);
    auto listener = listen_loopback(0);
    if (!listener) return err(std::move(listener.error()).context("bind loopback usbip server"));
    auto port = local_port(listener->get());
    if (!port) return err(std::move(port.error()).context("usbip server local_addr"));
    if (auto r = set_nonblocking(listener->get()); !r) return err(std::move(r.error()));
    // The tool runs as this user or as root; nobody else may import the pad.
    auto options = serve_options();
    // The tool's source port cannot be known in advance, so connections are judged by the user who
    // owns the other end rather than by port number as in open_in_process.
    options.admit = [me = ::geteuid()](const boost::asio::ip::tcp::socket& s) {
        auto uid = tcp_peer_owner(const_cast<boost::asio::ip::tcp::socket&>(s).native_handle());
        if (!uid) {
            // Without the kernel's socket table (tcp_diag) nobody is admitted.
            SX_WARN(kUsbipTarget, "could not find the owner of a usbip connection",
                    kv("error", uid.error().message()));
            return false;
        }
        return *uid == me || *uid == 0;
    };
    auto server = usbip::ServerThread::spawn(std::move(*listener), {std::move(device)}, options);
    if (!server) return err(std::move(server.error()));
    // Take this snapshot before the tool runs. Taken later, it would already contain the new port,
    // and new_port would wait until its deadline and fail.
    const auto before = vhci_used_ports(sys.vhci);
    if (auto r = run_usbip_attach(sys, *port); !r)
        return err(std::move(r.error()).context("usbip CLI attach"));
    auto vport = new_port(sys, before);
    if (!vport) return err(std::move(vport.error()));
    SX_INFO(kUsbipTarget, "virtual Steam Deck attached via usbip (CLI — Steam Input recognizes it)",
            kv("index", index), kv("vhci_port", *vport));
    // The empty UniqueFd reflects that the tool, not this process, held the client socket.
    return shared_deck(
        std::move(report), std::move(feedback),
        std::make_unique<SteamDeckUsbip>(*vport, *port, UniqueFd(), std::move(*server), sys.vhci));
}

// "cli" uses only the tool, and "inproc" returns the in-process result even when it is an error.
// Any other value, or none, tries in-process first and falls back to the tool.
Result<SharedDeck> open_usbip_deck(std::uint8_t index, const UsbipSystem& sys) {
    // Comes before the vhci_base check because loading the module is what creates the sysfs entry
    // being looked for.
    sys.modprobe("vhci_hcd");
    if (!vhci_base(sys.vhci)) {
        return err(
            "vhci_hcd unavailable (no /sys/devices/platform/vhci_hcd*/status) — is it loaded?");
    }
    const auto mode = sys.env("STREVALIX_USBIP_ATTACH");
    if (mode && *mode == "cli") return open_via_cli(index, sys);
    auto in_process = open_in_process(index, sys);
    if (in_process || (mode && *mode == "inproc")) return in_process;
    SX_WARN(kUsbipTarget, "in-process vhci attach failed — trying the usbip CLI",
            kv("error", in_process.error().message()));
    return open_via_cli(index, sys);
}

}  // namespace strevalix_host::inject
