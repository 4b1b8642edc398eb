/*
 * Runs the UDP transport over loopback, with a plain socket playing the client. A punch from that
 * socket lets the host transport choose its destination, after which datagrams or whole session
 * frames flow from host to client and are compared byte for byte. The punch helper runs the
 * blocking connect on another thread while the peer keeps sending. The offload state is shared by
 * the whole process, so the tests whose sends depend on it set their environment switch first,
 * then put the state to 0 before sending and again at the end. Socket marking is checked
 * separately, on sockets that send nothing.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <random>

#include "env_guard.hpp"
#include "random_shards.hpp"
#include "strevalix/session.hpp"

using namespace strevalix;

namespace {

using strevalix::fec_testing::bytes_of;

// A plain UDP socket bound to `ip`, standing in for the client.
struct Peer {
    // Owned by this struct and closed in its destructor, so a Peer is handed around by reference:
    // a copy would close the same descriptor again.
    int fd = -1;
    std::uint16_t port = 0;
    explicit Peer(const char* bind_ip = "127.0.0.1") : ip(bind_ip) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // The port stays 0 in the address, so the kernel picks an unused one at bind, and
        // getsockname below reads back which.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, bind_ip, &a.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Peer() { ::close(fd); }
    void send_to(std::uint16_t to_port, std::string_view text) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(to_port);
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // Same "ip:port" form as the fallback argument and as the text PunchTest builds from
    // getpeername, so the strings compare directly.
    std::string addr() const { return ip + ":" + std::to_string(port); }
    std::string ip;
};

// The Peer is destroyed on return, which closes its socket and leaves the port unbound for the
// caller.
std::uint16_t free_port() {
    Peer p;
    return p.port;
}

// Connects a host transport through the punch from `peer`; `payload` makes
// the punch for the host's port.
std::pair<std::unique_ptr<UdpTransport>, bool> punch(
    const Peer& peer, const std::function<std::string(std::uint16_t)>& payload,
    const std::string& fallback, int ms = 2000,
    std::optional<std::array<std::uint8_t, 16>> key = std::nullopt) {
    // The port is free when picked, yet a test running alongside may take it
    // before the host binds it: a failed bind is tried again on a new port.
    for (int attempt = 1;; ++attempt) {
        const std::uint16_t port = free_port();
        std::optional<PunchCheck> check;
        // The check names the port the host listens on, so a proof made for a different port does
        // not match. Without a key it stays empty.
        if (key) check = PunchCheck{*key, port};
        // Connecting blocks until a punch arrives or the time runs out, so it needs its own
        // thread. The lambda borrows this iteration's locals, which is sound because fut.get()
        // below waits for it before they go.
        auto fut = std::async(std::launch::async, [&] {
            return UdpTransport::connect_via_punch("127.0.0.1:" + std::to_string(port), fallback,
                                                   std::chrono::milliseconds(ms), check);
        });
        // Like a real client, repeat the punch until the host has bound its
        // port and connected (a busy machine may take a while to get there).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        const std::string text = payload(port);
        // Sends at least once, then about every 20 ms. With ms at 300 that is around 15 tries, so
        // losing the ones sent before the bind does no harm.
        do {
            peer.send_to(port, text);
        } while (fut.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready &&
                 std::chrono::steady_clock::now() < deadline);
        // Also waits when the loop stopped at the deadline and the host has yet to return.
        auto r = fut.get();
        if (r) return std::move(*r);
        // After the fifth failed attempt the test is marked failed and a null transport is
        // returned, so callers assert on the result before using it.
        if (attempt == 5) {
            ADD_FAILURE() << r.error().to_string();
            return {nullptr, false};
        }
    }
}
// For payloads that do not depend on the port. A string literal selects this overload because no
// std::function can be built from one. No key is passed on, so the host has nothing to check a
// proof against.
std::pair<std::unique_ptr<UdpTransport>, bool> punch(const Peer& peer, std::string payload,
                                                     const std::string& fallback) {
    return punch(
        peer, [payload](std::uint16_t) { return payload; }, fallback);
}

// Both ends are built from the same values and differ only in role. Cut into 1452-byte pieces, a 2
// MiB frame makes 1445, which is above the limit of 200 per block but below 4096, so the two gf16
// settings exercise different block counts.
Config udp_config(Role role, bool gf16, bool encrypt) {
    Config c;
    for (int i = 0; i < 16; ++i) c.key[i] = static_cast<std::uint8_t>(0x40 + i);
    c.shard_payload = 1452;
    c.max_frame_bytes = 64u << 20;
    c.nonce_salt = 7;
    c.max_data_per_block = gf16 ? 4096 : 200;
    c.recovery_pct = 10;
    c.gf16 = gf16;
    c.role = role;
    c.encrypt = encrypt;
    return c;
}

// A client session over a UDP socket connected to the host's port.
std::unique_ptr<UdpTransport> client_transport(Peer& peer, int host_fd) {
    // Connecting the peer's socket makes the kernel drop datagrams from anyone but the host.
    sockaddr_in host{};
    socklen_t len = sizeof host;
    ::getsockname(host_fd, reinterpret_cast<sockaddr*>(&host), &len);
    ::connect(peer.fd, reinterpret_cast<sockaddr*>(&host), len);
    // The tests submit a whole frame before the client first polls, so the datagrams have to wait
    // in this buffer. The kernel may grant less than is asked for.
    int big = 32 << 20;
    ::setsockopt(peer.fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    // The transport gets its own descriptor, as Peer closes the original. Both refer to one
    // socket, so the port, the connection and the buffer size carry over.
    const int fd = ::dup(peer.fd);
    return std::make_unique<UdpTransport>(fd);
}

// Forces the offload path to fail as on a kernel without it.
class NoOffloadTransport : public UdpTransport {
  public:
    using UdpTransport::UdpTransport;
    // Lets a test tell an offload that was tried and failed from one that was never tried.
    int offload_calls = 0;

  protected:
    // Sends nothing and returns an error number, so the datagrams only arrive if the caller falls
    // back to batches.
    int send_segmented(std::span<const Datagram>, std::uint16_t) override {
        ++offload_calls;
        return EIO;
    }
};

}  // namespace

// Which punches may choose where the stream goes: one that proves it holds
// the session key, from anywhere (a NAT may have moved the client's port);
// one without proof only from exactly the reported address. Everything else
// leaves the socket on the reported address.
TEST(PunchTest, ProofSourceCheckAndFallback) {
    const std::array<std::uint8_t, 16> key{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::array<std::uint8_t, 16> other_key = key;
    // One flipped bit is enough to make a different key.
    other_key[0] ^= 1;
    const auto text = [](const std::vector<std::uint8_t>& d) {
        return std::string(d.begin(), d.end());
    };
    using Payload = std::function<std::string(std::uint16_t)>;
    const Payload proven = [&](std::uint16_t port) { return text(proven_punch(key, port)); };
    const Payload wrong_key = [&](std::uint16_t port) {
        return text(proven_punch(other_key, port));
    };
    // Right key, wrong port: shows that the port is part of what is proven.
    const Payload wrong_port = [&](std::uint16_t port) {
        return text(proven_punch(key, static_cast<std::uint16_t>(port + 1)));
    };
    // The inner lambda copies the string, since the parameter is gone by the time the payload is
    // called.
    const auto fixed = [](std::string s) { return Payload([s](std::uint16_t) { return s; }); };
    struct Case {
        const char* label;
        const char* ip;  // the puncher's address
        bool reported;   // the puncher's address is the one reported
        Payload payload;
        bool checked;  // the host knows the session key
        // Expected outcome. It also selects the timeout and the address the socket should end up
        // connected to.
        bool punched;
    };
    const std::vector<Case> cases{
        {"proof from another port", "127.0.0.1", false, proven, true, true},
        {"proof from another address", "127.0.0.2", false, proven, true, true},
        {"bare from another port", "127.0.0.1", false, fixed("SXpunch1 and more"), true, false},
        {"bare from another address", "127.0.0.2", false, fixed("SXpunch1"), true, false},
        {"proof for another key", "127.0.0.1", false, wrong_key, true, false},
        {"proof for another port", "127.0.0.1", false, wrong_port, true, false},
        {"wrong proof from the reported address", "127.0.0.1", true, wrong_key, true, false},
        {"bare from the reported address", "127.0.0.1", true, fixed("SXpunch1"), true, true},
        {"anything after the magic, reported address", "127.0.0.1", true,
         fixed("SXpunch1 and more"), true, true},
        {"proof without a key to check it, reported address", "127.0.0.1", true, proven, false,
         true},
        {"proof without a key to check it, another port", "127.0.0.1", false, proven, false, false},
        {"short magic", "127.0.0.1", true, fixed("SXpunch"), true, false},
        {"wrong magic", "127.0.0.1", true, fixed("SXpunch2"), true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Peer peer(c.ip);
        // When the peer is not the reported one, the fallback is a fixed address on port 9, which
        // the kernel does not hand out for a bind to port 0, so the two cannot coincide.
        const std::string reported = c.reported ? peer.addr() : "127.0.0.1:9";
        // A refused punch makes the host wait out the whole time, so those cases get 300 ms.
        // Accepted ones return early and can afford 2000 ms.
        auto [t, punched] = punch(peer, c.payload, reported, c.punched ? 2000 : 300,
                                  c.checked ? std::optional(key) : std::nullopt);
        ASSERT_TRUE(t);
        EXPECT_EQ(punched, c.punched);
        sockaddr_in to{};
        socklen_t len = sizeof to;
        // Asks the kernel where the socket is really connected, so the flag and the actual
        // destination are checked independently.
        ASSERT_EQ(::getpeername(t->fd(), reinterpret_cast<sockaddr*>(&to), &len), 0);
        char ip[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &to.sin_addr, ip, sizeof ip);
        const std::string connected = std::string(ip) + ":" + std::to_string(ntohs(to.sin_port));
        EXPECT_EQ(connected, c.punched ? peer.addr() : reported);
    }

    // A zero timeout is an error, not an immediate fallback to the reported address.
    auto zero =
        UdpTransport::connect_via_punch("127.0.0.1:0", "127.0.0.1:9", std::chrono::microseconds(0));
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().to_string(), "io error: cannot set a 0 duration timeout");
    // Names under .invalid are reserved and never resolve, so this fails on the bind address.
    auto nowhere = UdpTransport::connect_via_punch("no.such.host.invalid:1", "127.0.0.1:9",
                                                   std::chrono::seconds(1));
    EXPECT_FALSE(nowhere);
}

class UdpEndToEnd : public ::testing::TestWithParam<int> {};

// 0: batched sends; 1: segmentation offload; 2: offload failing at run time.
TEST_P(UdpEndToEnd, FramesArriveByteForByte) {
    const int mode = GetParam();
    sxtest::EnvGuard env;
    if (mode == 0)
        env.unset("STREVALIX_GSO");
    else
        env.set("STREVALIX_GSO", "");
    set_gso_state_for_tests(0);
    for (bool gf16 : {false, true}) {
        for (bool encrypt : {false, true}) {
            // Needed for each combination: mode 2 leaves the state at 2, and the next transport
            // would then skip offload and count 0 calls instead of 1.
            set_gso_state_for_tests(0);
            Peer peer;
            auto [host_t, punched] = punch(peer, "SXpunch1", peer.addr());
            ASSERT_TRUE(punched);
            std::unique_ptr<Transport> ht = std::move(host_t);
            NoOffloadTransport* failing = nullptr;
            if (mode == 2) {
                // The duplicate must be made before the assignment below destroys the first
                // transport. It keeps the same connected socket open.
                auto* u = static_cast<UdpTransport*>(ht.get());
                auto f = std::make_unique<NoOffloadTransport>(::dup(u->fd()));
                // The session takes ownership further down, so this borrowed pointer is the only
                // way to read the counter. It is valid while host lives.
                failing = f.get();
                ht = std::move(f);
            }
            // Read now, because ht is empty once it has been moved into the session.
            const int host_fd = static_cast<UdpTransport*>(ht.get())->fd();
            auto client_t = client_transport(peer, host_fd);
            auto host = Session::create(udp_config(Role::Host, gf16, encrypt), std::move(ht));
            auto client =
                Session::create(udp_config(Role::Client, gf16, encrypt), std::move(client_t));
            ASSERT_TRUE(host && client);
            std::uint32_t seed = 1;
            // A single byte, exactly seven full payloads, 650 payloads plus a 3-byte tail, and 2
            // MiB. The last two exceed 200 payloads.
            for (std::size_t size : {std::size_t{1}, std::size_t{1452 * 7},
                                     std::size_t{1452 * 650 + 3}, std::size_t{2 << 20}}) {
                // The frame is filled from the old seed and submitted with the incremented one:
                // the first uses 1 and then 2. Each size thus gets different contents.
                const auto frame = bytes_of(size, seed++);
                ASSERT_TRUE((*host)->submit_frame(frame, seed, 1));
                std::optional<ReassembledFrame> got;
                // Gives up after 400 empty polls, at least 800 ms. A poll error counts as an empty
                // poll and is tried again.
                for (int i = 0; i < 400 && !got; ++i) {
                    auto f = (*client)->poll_frame();
                    if (f)
                        got = std::move(*f);
                    else
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
                ASSERT_TRUE(got) << size << " gf16=" << gf16 << " enc=" << encrypt;
                EXPECT_EQ(got->data, frame);
            }
            EXPECT_EQ((*host)->stats().datagrams_unsent.load(), 0u);
            if (mode == 1) {
                EXPECT_EQ(gso_state(), 1);
            }
            if (mode == 2) {
                EXPECT_EQ(failing->offload_calls, 1);  // once, then batched for the process
                EXPECT_EQ(gso_state(), 2);
            }
        }
    }
    set_gso_state_for_tests(0);
}

INSTANTIATE_TEST_SUITE_P(Send, UdpEndToEnd, ::testing::Values(0, 1, 2));

TEST(GsoShape, UnequalDatagramsFallBackToBatches) {
    sxtest::EnvGuard env;
    env.set("STREVALIX_GSO", "1");
    set_gso_state_for_tests(0);
    Peer peer;
    auto [t, punched] = punch(peer, "SXpunch1", peer.addr());
    ASSERT_TRUE(t);
    auto failing = std::make_unique<NoOffloadTransport>(::dup(t->fd()));
    const auto a = bytes_of(1088, 1), b = bytes_of(600, 2);
    // Segmentation offload cuts one buffer at a fixed size, so only the last datagram may be
    // shorter. Here the 600-byte one sits in the middle, which rules it out.
    std::vector<Datagram> uneven = {a, b, a};
    EXPECT_EQ(*failing->send_gso(uneven), 3u);
    EXPECT_EQ(failing->offload_calls, 0);  // shape check: no offload attempted
    // With the short datagram last the shape fits. Offload is tried once and fails, and all three
    // must still be counted as sent through the batches.
    std::vector<Datagram> even = {a, a, b};
    EXPECT_EQ(*failing->send_gso(even), 3u);
    EXPECT_EQ(failing->offload_calls, 1);
    set_gso_state_for_tests(0);
}

// Real offloaded sends over loopback with datagram sizes whose 65,535-byte
// groups would exceed what one UDP datagram may carry: every datagram must
// arrive with its size and its own bytes, in order (the kernel gathers them
// from separate buffers), and offload must stay on.
TEST(GsoShape, FullGroupsStayWithinOneUdpPayload) {
    sxtest::EnvGuard env;
    env.set("STREVALIX_GSO", "1");
    // An IPv4 UDP datagram carries at most 65,535 - 20 - 8 = 65,507 bytes. Sixty datagrams of 1092
    // bytes make 65,520, which is under 65,535 yet too much, so only 59 fit; 51 of 1285 make
    // exactly 65,535. At each size, 64 datagrams need more than one group.
    for (std::size_t g :
         {std::size_t{1088}, std::size_t{1092}, std::size_t{1285}, std::size_t{1516}}) {
        set_gso_state_for_tests(0);
        Peer peer;
        auto [t, punched] = punch(peer, "SXpunch1", peer.addr());
        ASSERT_TRUE(punched);
        sockaddr_in host{};
        socklen_t len = sizeof host;
        ::getsockname(t->fd(), reinterpret_cast<sockaddr*>(&host), &len);
        ::connect(peer.fd, reinterpret_cast<sockaddr*>(&host), len);
        int big = 8 << 20;
        ::setsockopt(peer.fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        std::vector<std::vector<std::uint8_t>> payloads;
        for (std::uint32_t i = 0; i < 64; ++i) {
            // Seeds do not overlap between sizes or datagrams (108800 to 108863 for 1088, from
            // 109200 for 1092), so a swapped or repeated datagram shows up as a mismatch.
            payloads.push_back(bytes_of(g, static_cast<std::uint32_t>(g) * 100 + i));
        }
        const std::vector<Datagram> ds(payloads.begin(), payloads.end());
        auto sent = t->send_gso(ds);
        ASSERT_TRUE(sent) << sent.error().to_string();
        EXPECT_EQ(*sent, 64u) << g;
        EXPECT_EQ(gso_state(), 1) << g;
        std::size_t got = 0;
        // Larger than any UDP datagram, so a group that was not split would appear at its full
        // length instead of being cut to fit.
        std::vector<std::uint8_t> buf(70000);
        while (true) {
            // Reads without blocking until the queue is empty, relying on loopback having
            // delivered everything by the time send_gso returned.
            const ssize_t n = ::recv(peer.fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n < 0) break;
            // Stops before payloads is indexed past its end if extra datagrams turn up.
            ASSERT_LT(got, payloads.size());
            EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + n), payloads[got])
                << "datagram " << got << " of " << g << " bytes";
            ++got;
        }
        EXPECT_EQ(got, 64u) << g;
    }
    set_gso_state_for_tests(0);
}

// A peer that went away: the kernel reports ECONNREFUSED on the connected
// socket. Sends count the datagrams as unsent and never fail, batched or
// offloaded.
TEST(UdpTransient, RefusedPeerCountsUnsentDatagrams) {
    for (bool gso : {false, true}) {
        sxtest::EnvGuard env;
        if (gso)
            env.set("STREVALIX_GSO", "1");
        else
            env.unset("STREVALIX_GSO");
        set_gso_state_for_tests(0);
        // Nothing listens on this port after the call, so the kernel answers datagrams to it with
        // a refusal.
        const std::uint16_t closed = free_port();
        // Nobody punches, so after 20 ms the transport falls back to the closed port and reports
        // false.
        auto t = UdpTransport::connect_via_punch(
            "127.0.0.1:0", "127.0.0.1:" + std::to_string(closed), std::chrono::milliseconds(20));
        ASSERT_TRUE(t) << t.error().to_string();
        EXPECT_FALSE(t->second);
        auto host = Session::create(udp_config(Role::Host, true, true), std::move(t->first));
        ASSERT_TRUE(host);
        const auto frame = bytes_of(1452 * 20, 3);
        // A refusal is reported by a later call on the socket than the send that caused it, so
        // several frames are submitted to run into it.
        for (int i = 0; i < 4; ++i) {
            auto r = (*host)->submit_frame(frame, i, 1);
            EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
        }
        const auto& st = (*host)->stats();
        EXPECT_GT(st.datagrams_unsent.load(), 0u) << "gso=" << gso;
        // Reporting the error clears it, so other sends go through and only part of the sealed
        // datagrams count as unsent.
        EXPECT_LT(st.datagrams_unsent.load(), st.datagrams_sealed.load()) << "gso=" << gso;
        if (gso) {
            // A refused peer says nothing about offload support, so the state must not drop to 2.
            EXPECT_EQ(gso_state(), 1);
        }
    }
    set_gso_state_for_tests(0);
}

TEST(MediaQos, MarkingFollowsTheSwitch) {
    struct Case {
        const char* value;  // nullptr: unset
        bool marked;
    } cases[] = {{nullptr, false}, {"yes", false}, {"TRUE", false}, {" 1", false},
                 {"1", true},      {"on", true},   {"true", true}};
    for (const auto& c : cases) {
        sxtest::EnvGuard env;
        if (c.value)
            env.set("STREVALIX_DSCP", c.value);
        else
            env.unset("STREVALIX_DSCP");
        for (MediaClass cls : {MediaClass::Video, MediaClass::Audio}) {
            // A new socket for each class, so marks from an earlier round cannot carry over.
            const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            set_media_qos(fd, cls);
            // Starting at -1 makes a failed getsockopt visible, since 0 is the expected value for
            // an unmarked socket.
            int tos = -1, prio = -1;
            socklen_t len = sizeof tos;
            ::getsockopt(fd, IPPROTO_IP, IP_TOS, &tos, &len);
            len = sizeof prio;
            ::getsockopt(fd, SOL_SOCKET, SO_PRIORITY, &prio, &len);
            ::close(fd);
            const bool video = cls == MediaClass::Video;
            // The DSCP is the upper six bits of this byte: 0xA0 >> 2 is 40 (CS5) for video and
            // 0xC0 >> 2 is 48 (CS6) for audio.
            EXPECT_EQ(tos, c.marked ? (video ? 0xA0 : 0xC0) : 0) << (c.value ? c.value : "unset");
            // On Linux, 6 is the highest priority a process may set without extra privileges.
            EXPECT_EQ(prio, c.marked ? (video ? 5 : 6) : 0) << (c.value ? c.value : "unset");
        }
    }
}
