// The responder against queries meant to abuse it: amplification through
// many questions, forged off-link sources, floods of multicast queries and
// replies leaking onto other links.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include "discovery/dns.hpp"
#include "discovery/mdns.hpp"

using namespace strevalix_host;
using namespace std::chrono_literals;

namespace {

int shell(const std::string& cmd) {
    return std::system(cmd.c_str());
}

std::unique_ptr<mdns::Responder> start_with_service() {
    auto responder = mdns::Responder::start();
    EXPECT_TRUE(responder) << responder.error().message();
    auto s = mdns::build_service_info(
        "_strevalix._udp.local.", "box", "box.local.", IpAddress::loopback_v4(), 9777,
        {{"proto", "strevalix/1"}, {"fp", std::string(64, 'a')}, {"pair", "optional"}});
    EXPECT_TRUE(s);
    EXPECT_TRUE((*responder)->register_service(*s));
    return std::move(*responder);
}

struct Received {
    std::vector<std::uint8_t> bytes;
    int ttl = -1;
    unsigned ifindex = 0;
};

// A UDP socket that reports each datagram's TTL and arrival interface.
class Socket {
  public:
    // Bound to source:port (with port reuse when `port` is 5353).
    Socket(const char* source, std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        ::setsockopt(fd_, IPPROTO_IP, IP_RECVTTL, &one, sizeof one);
        ::setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, source, &a.sin_addr);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << source;
    }
    ~Socket() { ::close(fd_); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    void join(const char* interface_addr) {
        ip_mreq mreq{};
        inet_pton(AF_INET, "224.0.0.251", &mreq.imr_multiaddr);
        inet_pton(AF_INET, interface_addr, &mreq.imr_interface);
        EXPECT_EQ(::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq), 0);
    }
    void multicast_via(const char* interface_addr) {
        in_addr a{};
        inet_pton(AF_INET, interface_addr, &a);
        ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a);
    }
    std::size_t send(const dns::Message& m, const char* to) {
        auto bytes = dns::serialize(m);
        EXPECT_TRUE(bytes);
        return send_bytes(*bytes, to);
    }
    std::size_t send_bytes(const std::vector<std::uint8_t>& bytes, const char* to) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(5353);
        inet_pton(AF_INET, to, &a.sin_addr);
        EXPECT_EQ(
            ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
            static_cast<ssize_t>(bytes.size()));
        return bytes.size();
    }
    // The next datagram within `wait`.
    std::optional<Received> receive(std::chrono::milliseconds wait) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
        Received r;
        r.bytes.resize(dns::kMaxMessage);
        iovec iov{r.bytes.data(), r.bytes.size()};
        alignas(cmsghdr) char control[256];
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control;
        mh.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd_, &mh, 0);
        if (n < 0) return std::nullopt;
        r.bytes.resize(static_cast<std::size_t>(n));
        for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL)
                std::memcpy(&r.ttl, CMSG_DATA(c), sizeof r.ttl);
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info{};
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                r.ifindex = static_cast<unsigned>(info.ipi_ifindex);
            }
        }
        return r;
    }

  private:
    int fd_ = -1;
};

dns::Message question(const char* name, std::uint16_t type, bool qu = false) {
    dns::Message q;
    q.id = 0x4242;
    q.questions.push_back({dns::name_from_dotted(name), type, dns::kClassIn, qu});
    return q;
}

}  // namespace

// Names repeat in every reply; the second copy is a two-byte pointer and
// the whole message parses back the same.
TEST(DnsCodec, RepeatedNamesAreCompressed) {
    dns::Message m;
    m.questions.push_back({dns::name_from_dotted("box._strevalix._udp.local."), dns::kAny});
    m.questions.push_back({dns::name_from_dotted("BOX._strevalix._udp.local."), dns::kSrv});
    m.questions.push_back({dns::name_from_dotted("other._strevalix._udp.local."), dns::kTxt});
    auto bytes = dns::serialize(m);
    ASSERT_TRUE(bytes);
    // Header; the full name (27) + 4; "BOX" + a pointer + 4; "other" + a
    // pointer + 4.
    EXPECT_EQ(bytes->size(), 12u + 31u + 10u + 12u);
    auto back = dns::parse(*bytes);
    ASSERT_TRUE(back) << back.error().message();
    ASSERT_EQ(back->questions.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(back->questions[i].name, m.questions[i].name);
}

// A legacy query with many questions draws one short reply that echoes
// only the question it answers.
TEST(MdnsHostile, LegacyQueryIsNotAmplified) {
    auto responder = start_with_service();
    dns::Message q = question("_strevalix._udp.local.", dns::kPtr);
    for (int i = 0; i < 60; ++i) {
        q.questions.push_back(
            {dns::name_from_dotted(i % 2 ? "box._strevalix._udp.local." : "box.local."),
             static_cast<std::uint16_t>(i % 2 ? dns::kAny : dns::kA), dns::kClassIn, false});
    }
    Socket s("127.0.0.1", 0);
    const std::size_t sent = s.send(q, "127.0.0.1");
    auto r = s.receive(3000ms);
    ASSERT_TRUE(r);
    auto reply = dns::parse(r->bytes);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->id, 0x4242);
    ASSERT_EQ(reply->questions.size(), 1u);
    EXPECT_EQ(dns::name_to_dotted(reply->questions[0].name), "_strevalix._udp.local.");
    EXPECT_GE(reply->answers.size(), 1u);
    EXPECT_LE(r->bytes.size(), sent) << "the reply outgrew the query";
    EXPECT_LE(r->bytes.size(), mdns::kMaxReply);
}

// Unicast replies go only to the link and leave with TTL 255, also for
// queries sent to the group: a forged source elsewhere gets nothing.
TEST(MdnsHostile, UnicastRepliesOnlyOnTheLink) {
    // 203.0.113.0/24 is local (a socket can send from it) but on no
    // interface's subnet.
    ASSERT_EQ(shell("ip route add local 203.0.113.0/24 dev lo"), 0);
    auto responder = start_with_service();
    std::this_thread::sleep_for(1200ms);  // past the first announcement
    // (A QU query to our own address would come from port 5353 of that
    // address, which the querier's own socket would take.)
    const std::pair<const char*, bool> cases[] = {
        {"224.0.0.251", false}, {"224.0.0.251", true}, {"127.0.0.1", false}};
    for (const auto& [to, qu] : cases) {
        {
            SCOPED_TRACE(std::string(to) + (qu ? " QU" : " legacy"));
            // QU from port 5353, legacy from any other.
            Socket near("127.0.0.1", qu ? 5353 : 0);
            near.multicast_via("127.0.0.1");
            near.send(question("box.local.", dns::kA, qu), to);
            std::optional<Received> r;
            while ((r = near.receive(3000ms)) && dns::parse(r->bytes) &&
                   !dns::parse(r->bytes)->is_response()) {
            }
            ASSERT_TRUE(r);
            EXPECT_EQ(r->ttl, 255);

            Socket far("203.0.113.5", qu ? 5353 : 0);
            far.multicast_via("127.0.0.1");
            far.send(question("box.local.", dns::kA, qu), to);
            bool answered = false;
            while (auto got = far.receive(700ms)) {
                auto m = dns::parse(got->bytes);
                answered |= m && m->is_response();
            }
            EXPECT_FALSE(answered);
        }
    }
    shell("ip route del local 203.0.113.0/24 dev lo");
}

// A multicast query is answered on the link it came from only, each record
// at most once a second there, and a shared answer after a short pause.
TEST(MdnsHostile, MulticastRepliesStayOnTheLinkAndAreSpaced) {
    ASSERT_EQ(shell("ip link add sxa type veth peer name sxb && "
                    "ip addr add 10.99.0.1/24 dev sxa && ip addr add 10.99.0.2/24 dev sxb && "
                    "ip link set sxa up && ip link set sxb up"),
              0);
    auto responder = start_with_service();
    Socket watch("0.0.0.0", 5353);
    for (const char* a : {"127.0.0.1", "10.99.0.1", "10.99.0.2"}) watch.join(a);
    watch.multicast_via("127.0.0.1");
    const unsigned lo = ::if_nametoindex("lo");

    // The service enumeration is not part of the announcements.
    const auto enumeration = question("_services._dns-sd._udp.local.", dns::kPtr);
    std::map<unsigned, int> replies;  // by arrival interface
    std::optional<std::chrono::steady_clock::duration> first_delay;
    const auto start = std::chrono::steady_clock::now();
    auto next_query = start;
    int queries = 0;
    while (std::chrono::steady_clock::now() - start < 2500ms) {
        if (queries < 20 && std::chrono::steady_clock::now() >= next_query) {
            watch.send(enumeration, "224.0.0.251");
            next_query += 25ms;
            ++queries;
        }
        auto r = watch.receive(10ms);
        if (!r) continue;
        auto m = dns::parse(r->bytes);
        if (!m || !m->is_response() || m->answers.empty() ||
            dns::name_to_dotted(m->answers[0].name) != "_services._dns-sd._udp.local.")
            continue;
        ++replies[r->ifindex];
        if (!first_delay) first_delay = std::chrono::steady_clock::now() - start;
    }
    EXPECT_EQ(queries, 20);
    ASSERT_EQ(replies.size(), 1u) << "replies went out on other links";
    EXPECT_EQ(replies.begin()->first, lo);
    EXPECT_GE(replies.begin()->second, 1);
    EXPECT_LE(replies.begin()->second, 2) << "one record multicast more than once a second";
    ASSERT_TRUE(first_delay);
    EXPECT_GE(*first_delay, 20ms) << "a shared answer went out at once";
    shell("ip link del sxa");
}
