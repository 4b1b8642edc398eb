/*
 * Answers mDNS queries for registered services and announces those services over IPv4 multicast. A
 * Responder owns a UDP socket, an eventfd and a thread: register_service queues announcements and
 * writes the eventfd, while run() sends what is due, drains the socket and passes queries to
 * handle_query. answer_query and announcement only build messages; a reply then leaves through
 * send_to, or through multicast_reply, at once or after a wait in delayed_. services_ and
 * pending_announcements_ are guarded by mu_. The delayed replies, multicast times and warning time
 * need no lock, because the thread alone uses them until the destructor has joined it.
 */
#include "discovery/mdns.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "strevalix/ascii.hpp"
#include "strevalix/log.hpp"

namespace strevalix_host::mdns {

namespace {

constexpr const char* kTarget = "strevalix_host::discovery";
constexpr const char* kGroup = "224.0.0.251";

// The steady clock keeps due times and spacing correct when the wall clock is changed. The values
// only mean something relative to each other.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// `unique` becomes the cache-flush bit, which tells receivers to replace older records of this
// name and type. handle_query later reads the same bit to tell unique records from shared ones.
dns::Record base_record(const dns::Name& name, std::uint16_t type, std::uint32_t ttl, bool unique) {
    dns::Record r;
    r.name = name;
    r.type = type;
    r.ttl = ttl;
    r.cache_flush = unique;
    return r;
}

// Many hosts can own a PTR under the same service type, so it goes out as shared, without the
// cache-flush bit; with it, one host would evict the others from caches.
dns::Record ptr_record(const ServiceInfo& s, std::uint32_t ttl) {
    auto r = base_record(s.service_type, dns::kPtr, ttl, false);
    r.ptr = s.instance_name();
    return r;
}

dns::Record srv_record(const ServiceInfo& s, std::uint32_t ttl) {
    auto r = base_record(s.instance_name(), dns::kSrv, ttl, true);
    r.srv.port = s.port;
    r.srv.target = s.host_target;
    return r;
}

// Each pair becomes one string, so {"proto", "strevalix/1"} gives the 17 bytes
// "proto=strevalix/1". build_service_info has already held every string to 255 bytes.
dns::Record txt_record(const ServiceInfo& s, std::uint32_t ttl) {
    auto r = base_record(s.instance_name(), dns::kTxt, ttl, true);
    for (const auto& [k, v] : s.txt) r.txt.push_back(k + "=" + v);
    return r;
}

dns::Record addr_record(const ServiceInfo& s, std::uint32_t ttl) {
    auto r = base_record(s.host_target, s.address.v6 ? dns::kAaaa : dns::kA, ttl, true);
    // The byte count has to agree with the record type chosen above: 16 for kAaaa, 4 for kA.
    r.addr.assign(s.address.bytes, s.address.bytes + (s.address.v6 ? 16 : 4));
    return r;
}

// Lifetime and cache-flush bit play no part in the match. Data fields that a record's type does
// not use keep their defaults on both sides and so compare equal, which lets one test serve the
// types built here.
bool has_record(const std::vector<dns::Record>& list, const dns::Record& r) {
    return std::any_of(list.begin(), list.end(), [&](const dns::Record& x) {
        return x.type == r.type && dns::names_equal(x.name, r.name) &&
               dns::names_equal(x.ptr, r.ptr) && x.srv.port == r.srv.port && x.txt == r.txt &&
               x.addr == r.addr;
    });
}

// Keeps the first copy. Two services on one host and address thus yield a single address record.
void add_unique(std::vector<dns::Record>& list, dns::Record r) {
    if (!has_record(list, r)) list.push_back(std::move(r));
}

// True when the querier already holds `r` with at least half its lifetime.
bool known_answer(const dns::Message& query, const dns::Record& r) {
    // answer_query asks this for PTR records only, so the PTR data is the only data compared. With
    // a TTL of 120, a known answer with 60 seconds left suppresses the record and one with 59 does
    // not.
    return std::any_of(query.answers.begin(), query.answers.end(), [&](const dns::Record& k) {
        return k.type == r.type && dns::names_equal(k.name, r.name) &&
               dns::names_equal(k.ptr, r.ptr) && k.ttl >= r.ttl / 2;
    });
}

// True when `source` lies in the subnet of an IPv4 address of the interface
// `ifindex`.
bool source_on_link(in_addr source, unsigned ifindex) {
    char name[IF_NAMESIZE] = {};
    // A failed lookup here or below counts as off-link, and handle_query then drops the query
    // instead of answering it.
    if (::if_indextoname(ifindex, name) == nullptr) return false;
    ifaddrs* ifs = nullptr;
    if (::getifaddrs(&ifs) != 0) return false;
    bool on_link = false;
    for (ifaddrs* i = ifs; i && !on_link; i = i->ifa_next) {
        // getifaddrs may list an interface without an address, so the pointer is tested before the
        // family is read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_netmask) continue;
        if (std::strcmp(i->ifa_name, name) != 0) continue;
        const auto addr = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
        const auto mask = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr;
        on_link = (addr & mask) == (source.s_addr & mask);
    }
    ::freeifaddrs(ifs);
    return on_link;
}

// What identifies a record for the once-a-second multicast rule.
std::string record_key(const dns::Record& r) {
    // The TTL is left out, so a record counts as the same one whatever lifetime it was sent with.
    // The key is only compared, never split back into fields.
    std::string key = fmt::format("{}|{}|{}|{}|", r.type, dns::name_to_dotted(r.name),
                                  dns::name_to_dotted(r.ptr), r.srv.port);
    key += dns::name_to_dotted(r.srv.target);
    for (const auto& t : r.txt) key += "|" + t;
    key.append(r.addr.begin(), r.addr.end());
    // DNS names compare without regard to ASCII case, so spellings that differ only in case must
    // share a key.
    return strevalix::ascii_lower(key);
}

// The reply's bytes within kMaxReply: additional records go first, then
// answers from the end.
Result<std::vector<std::uint8_t>> encode_reply(dns::Message m) {
    // Drops one record per turn and encodes again, because name compression makes a record's size
    // depend on those before it. A failed encoding also leads to a drop, as the message may simply
    // be too long. The loop ends with one answer and no additional records at the latest: 2
    // answers and 3 additionals mean at most five encodings.
    for (;;) {
        auto bytes = dns::serialize(m);
        if (bytes && bytes->size() <= kMaxReply) return bytes;
        if (!m.additionals.empty()) {
            m.additionals.pop_back();
        } else if (m.answers.size() > 1) {
            m.answers.pop_back();
        } else {
            // Nothing more can be dropped. Report the encoder's own error if it failed, otherwise
            // the size that is still too large.
            if (!bytes) return err(std::move(bytes.error()));
            return errf("reply of {} bytes exceeds {}", bytes->size(), kMaxReply);
        }
    }
}

// Least time between two "not sent" warnings from one responder.
constexpr std::int64_t kWarningSpacingMs = 10000;
// A reply leaves out a record that was multicast on the same interface less than this long ago.
// Announcements and goodbyes are not held back by it.
constexpr std::int64_t kMulticastSpacingMs = 1000;

// The limits include the underscore, so the name after it has 1 to 15 characters. The size test
// comes first and keeps l[0] in range.
bool valid_service_label(const std::string& l) {
    return l.size() >= 2 && l.size() <= 16 && l[0] == '_';
}

}  // namespace

dns::Name ServiceInfo::instance_name() const {
    // The instance stays one label even when it holds dots: "My.PC" under "_strevalix._udp.local"
    // gives four labels, not five. Joining the parts as text and splitting them again would break
    // that.
    dns::Name n{instance};
    n.insert(n.end(), service_type.begin(), service_type.end());
    return n;
}

// Refuses bad input instead of trimming it, since the record builders use these fields without
// checking them again.
Result<ServiceInfo> build_service_info(std::string_view service_type, std::string_view instance,
                                       std::string_view host_target, IpAddress address,
                                       std::uint16_t port,
                                       std::vector<std::pair<std::string, std::string>> txt) {
    ServiceInfo s;
    s.service_type = dns::name_from_dotted(service_type);
    // The count is tested first, so the indexes after it are valid. "_nvstream._tcp.local." splits
    // into the three labels wanted; the protocol and "local" must be in lower case.
    if (s.service_type.size() != 3 || !valid_service_label(s.service_type[0]) ||
        (s.service_type[1] != "_udp" && s.service_type[1] != "_tcp") ||
        s.service_type[2] != "local") {
        return errf("invalid service type {}", service_type);
    }
    // A DNS label holds at most 63 bytes, and the whole instance name is one label.
    if (instance.empty() || instance.size() > 63) {
        return errf("invalid instance name '{}' (1 to 63 bytes)", instance);
    }
    s.instance = std::string(instance);
    s.host_target = dns::name_from_dotted(host_target);
    // At least one label must precede "local": "pc.local." passes and "local." alone does not.
    if (s.host_target.size() < 2 || s.host_target.back() != "local" ||
        std::any_of(s.host_target.begin(), s.host_target.end(),
                    [](const std::string& l) { return l.empty() || l.size() > 63; })) {
        return errf("invalid host name {}", host_target);
    }
    for (const auto& [k, v] : txt) {
        // The limit covers key, "=" and value together, because a TXT string carries a one-byte
        // length. A key of "fp" leaves 252 bytes for its value. A "=" inside the key would make
        // readers split the pair in the wrong place, as they split at the first one.
        if (k.empty() || k.find('=') != std::string::npos || k.size() + 1 + v.size() > 255) {
            return errf("invalid TXT property {}", k);
        }
    }
    s.address = address;
    s.port = port;
    s.txt = std::move(txt);
    return s;
}

// Puts all four records among the answers, so a listener can use the service without asking
// further. A goodbye carries the same records with TTL 0, which tells caches that they are no
// longer valid.
dns::Message announcement(const ServiceInfo& s, bool goodbye) {
    dns::Message m;
    m.flags = 0x8400;  // response, authoritative
    const std::uint32_t host_ttl = goodbye ? 0 : kHostTtl;
    const std::uint32_t other_ttl = goodbye ? 0 : kOtherTtl;
    m.answers.push_back(ptr_record(s, other_ttl));
    m.answers.push_back(srv_record(s, host_ttl));
    m.answers.push_back(txt_record(s, other_ttl));
    m.answers.push_back(addr_record(s, host_ttl));
    return m;
}

// Tries every question against every service and collects the matches without duplicates. No
// answers means that there is nothing to send; handle_query tests for that. The query's own answer
// section lists what the querier already knows, and PTR records found there are left out.
dns::Message answer_query(const dns::Message& query, const std::vector<ServiceInfo>& services,
                          bool legacy_unicast) {
    dns::Message out;
    out.flags = 0x8400;
    // The DNS-SD name for listing service types. Its answers point to types, not instances, so
    // add_unique folds several services of one type into one record.
    const dns::Name enumerate = dns::name_from_dotted("_services._dns-sd._udp.local.");
    const dns::Question* answered = nullptr;
    for (const auto& q : query.questions) {
        if (q.klass != dns::kClassIn && q.klass != 255) continue;
        // Compared after the service loop to see whether this question added an answer. A repeated
        // question adds none.
        const std::size_t had = out.answers.size();
        const bool any = q.type == dns::kAny;
        for (const auto& s : services) {
            if (dns::names_equal(q.name, enumerate) && (any || q.type == dns::kPtr)) {
                auto r = base_record(enumerate, dns::kPtr, kOtherTtl, false);
                r.ptr = s.service_type;
                if (!known_answer(query, r)) add_unique(out.answers, std::move(r));
            }
            if (dns::names_equal(q.name, s.service_type) && (any || q.type == dns::kPtr)) {
                auto r = ptr_record(s, kOtherTtl);
                // Skips the additional records too, since they only support the PTR that is being
                // left out.
                if (known_answer(query, r)) continue;
                add_unique(out.answers, std::move(r));
                // With these records a browsing client can connect without asking for port,
                // properties and address separately.
                add_unique(out.additionals, srv_record(s, kHostTtl));
                add_unique(out.additionals, txt_record(s, kOtherTtl));
                add_unique(out.additionals, addr_record(s, kHostTtl));
            }
            if (dns::names_equal(q.name, s.instance_name())) {
                if (any || q.type == dns::kSrv) {
                    // The SRV record only names the host, so its address goes along as an
                    // additional record.
                    add_unique(out.answers, srv_record(s, kHostTtl));
                    add_unique(out.additionals, addr_record(s, kHostTtl));
                }
                if (any || q.type == dns::kTxt) add_unique(out.answers, txt_record(s, kOtherTtl));
            }
            if (dns::names_equal(q.name, s.host_target)) {
                // A service has a single address, so a question for the other address family adds
                // nothing.
                const std::uint16_t want = s.address.v6 ? dns::kAaaa : dns::kA;
                if (any || q.type == want) add_unique(out.answers, addr_record(s, kHostTtl));
            }
        }
        // Keeps the first question that produced an answer, for the legacy echo below. The pointer
        // refers into `query`, which outlives this call.
        if (!answered && out.answers.size() > had) answered = &q;
    }
    // Additional records already among the answers are not repeated.
    std::erase_if(out.additionals,
                  [&](const dns::Record& r) { return has_record(out.answers, r); });
    if (legacy_unicast && !out.answers.empty()) {
        // A one-shot querier: echo its id and the question answered (not
        // every question, which would let a small query draw a large
        // reply), short lifetimes, no cache-flush bits.
        out.id = query.id;
        if (answered) {
            out.questions.push_back(*answered);
            out.questions.back().unicast_response = false;
        }
        for (auto* list : {&out.answers, &out.additionals}) {
            for (auto& r : *list) {
                // Only ever shortens: a TTL of 120 becomes 10, and one of 5 stays 5.
                r.ttl = std::min<std::uint32_t>(r.ttl, 10);
                r.cache_flush = false;
            }
        }
    }
    return out;
}

// Takes over both descriptors; the destructor closes them.
Responder::Responder(int fd, int wake_fd, ResponderOptions options)
    : fd_(fd), wake_fd_(wake_fd), options_(options) {}

// Sets up the socket fully before the thread starts, so run() never sees a half-built responder.
// Each failure on the way closes the socket.
Result<std::unique_ptr<Responder>> Responder::start(ResponderOptions options) {
    // Non-blocking, because run() reads until recvmsg has nothing left and would otherwise hang
    // there.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return err(std::error_code(errno, std::generic_category()).message());
    auto fail = [&](std::string what) {
        // Saved before close(), which may overwrite errno.
        const int e = errno;
        ::close(fd);
        return err(
            Error(std::error_code(e, std::generic_category()).message()).context(std::move(what)));
    };
    const int one = 1;
    // Lets this socket share the mDNS port with other responders on the machine. Both options must
    // be set before bind to have any effect on it.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
        return fail("set address reuse");
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(options.port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        return fail(fmt::format("bind mDNS 0.0.0.0:{}", options.port));
    }
    // run() takes the arrival interface and destination address from this packet info and drops
    // datagrams without it, so failing to enable it is an error.
    if (::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0) {
        return fail("set packet info");
    }
    // Loopback of multicast lets programs on this same machine discover the service.
    const unsigned char ttl = 255, loop = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    // Unicast replies too leave with TTL 255, so a receiver can tell they
    // come from the link.
    const int unicast_ttl = 255;
    ::setsockopt(fd, IPPROTO_IP, IP_TTL, &unicast_ttl, sizeof unicast_ttl);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    // Join the group on every multicast-capable IPv4 interface.
    bool joined = false;
    ifaddrs* ifs = nullptr;
    if (::getifaddrs(&ifs) == 0) {
        for (ifaddrs* i = ifs; i; i = i->ifa_next) {
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
            if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST)) continue;
            ip_mreq mreq{};
            inet_pton(AF_INET, kGroup, &mreq.imr_multiaddr);
            mreq.imr_interface = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
            // An interface with two IPv4 addresses appears twice in the list. The second join then
            // reports EADDRINUSE, which means that the group is already joined there.
            if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) == 0 ||
                errno == EADDRINUSE) {
                joined = true;
            }
        }
        ::freeifaddrs(ifs);
    }
    // No interface accepted the join, or they could not be listed; let the kernel choose one.
    if (!joined) {
        ip_mreq mreq{};
        inet_pton(AF_INET, kGroup, &mreq.imr_multiaddr);
        mreq.imr_interface.s_addr = htonl(INADDR_ANY);
        if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
            if (errno != ENODEV) return fail("join mDNS group");
            // No interface to join on: say what the machine lacks.
            const std::string why = std::error_code(ENODEV, std::generic_category()).message();
            ::close(fd);
            return err(Error(fmt::format("no multicast-capable network interface is up ({})", why))
                           .context("join mDNS group"));
        }
    }
    // Writing to this descriptor ends a poll in run(), which could otherwise wait without limit.
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return fail("eventfd");
    std::unique_ptr<Responder> r(new Responder(fd, wake, options));
    // The raw pointer stays valid: moving the unique_ptr does not move the object, and the
    // destructor joins the thread before the object goes away.
    r->thread_ = std::thread([p = r.get()] { p->run(); });
    return r;
}

// The order matters: raise the flag, wake the thread, join it, send the goodbyes, and only then
// close the descriptors that sending needs.
Responder::~Responder() {
    stop_ = true;
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    // From here on this thread alone uses the socket and the sending state, so send_multicast may
    // be called directly.
    if (thread_.joinable()) thread_.join();
    std::vector<ServiceInfo> services;
    {
        std::lock_guard lock(mu_);
        services = services_;
    }
    for (const auto& s : services) {
        // Twice, as a lost goodbye leaves the record cached until it expires.
        send_multicast(announcement(s, true));
        send_multicast(announcement(s, true));
    }
    ::close(wake_fd_);
    ::close(fd_);
}

// May be called from any thread. It only queues work under the lock; the responder thread does the
// sending.
Result<void> Responder::register_service(ServiceInfo service) {
    {
        std::lock_guard lock(mu_);
        const std::int64_t now = now_ms();
        const std::size_t index = services_.size();
        services_.push_back(std::move(service));
        // Repeats cover lost packets: a service registered at 5000 ms is announced at 5000, 6000
        // and 8000. Entries hold an index, not a pointer, because services_ may reallocate as it
        // grows; entries are only appended, so the index stays right.
        for (std::int64_t delay : {0, 1000, 3000})
            pending_announcements_.emplace_back(now + delay, index);
    }
    const std::uint64_t one = 1;
    // EAGAIN means that the eventfd counter is full, so a wake-up is already pending.
    if (::write(wake_fd_, &one, sizeof one) < 0 && errno != EAGAIN) {
        return err(std::error_code(errno, std::generic_category()).message());
    }
    return {};
}

void Responder::warn_not_sent(const Error& error) {
    const std::int64_t now = now_ms();
    // A negative time stands for no warning so far. After a warning at 20000 ms, further ones are
    // dropped until 30000 ms.
    if (last_warning_ms_ >= 0 && now - last_warning_ms_ < kWarningSpacingMs) return;
    last_warning_ms_ = now;
    SX_WARN(kTarget, "mDNS message not sent", strevalix::log::kv("error", error.message()));
}

// Unicast replies leave last_multicast_ alone, as other listeners on the link have not seen these
// records.
void Responder::send_to(const dns::Message& m, const sockaddr_in& to) {
    auto bytes = encode_reply(m);
    if (!bytes) {
        warn_not_sent(bytes.error());
        return;
    }
    ::sendto(fd_, bytes->data(), bytes->size(), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof to);
}

// Filters at sending time, not when a reply is queued, so a record multicast during the random
// wait is left out. Times are kept per interface: sending on one does not silence another.
void Responder::multicast_reply(dns::Message reply, unsigned ifindex) {
    const std::int64_t now = now_ms();
    const auto recent = [&](const dns::Record& r) {
        const auto it = last_multicast_.find({record_key(r), ifindex});
        return it != last_multicast_.end() && now - it->second < kMulticastSpacingMs;
    };
    std::erase_if(reply.answers, recent);
    std::erase_if(reply.additionals, recent);
    // Additional records alone answer nothing, so they are not worth a packet.
    if (reply.answers.empty()) return;
    send_multicast(reply, ifindex);
}

// An `only_ifindex` of 0 means every multicast-capable interface, as for announcements and
// goodbyes. Any other value limits a reply to the interface its query came from.
void Responder::send_multicast(const dns::Message& m, unsigned only_ifindex) {
    // Only replies are cut down to kMaxReply; announcements and goodbyes are encoded whole.
    auto bytes = only_ifindex ? encode_reply(m) : dns::serialize(m);
    if (!bytes) {
        warn_not_sent(bytes.error());
        return;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5353);
    inet_pton(AF_INET, kGroup, &to.sin_addr);
    // Once through each multicast-capable interface, from its own address,
    // whatever the routing table says about the group.
    bool sent = false;
    std::vector<unsigned> done;
    ifaddrs* ifs = nullptr;
    if (::getifaddrs(&ifs) == 0) {
        for (ifaddrs* i = ifs; i; i = i->ifa_next) {
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
            if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST)) continue;
            const unsigned index = ::if_nametoindex(i->ifa_name);
            // The list has one entry per address, so an interface with several would otherwise
            // send the message several times. The first IPv4 address listed becomes the source.
            if (index == 0 || std::find(done.begin(), done.end(), index) != done.end()) continue;
            if (only_ifindex != 0 && index != only_ifindex) continue;
            done.push_back(index);
            iovec iov{bytes->data(), bytes->size()};
            // The kernel reads a cmsghdr from this buffer, so it needs that type's alignment; a
            // plain char array does not guarantee it.
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
            msghdr mh{};
            mh.msg_name = &to;
            mh.msg_namelen = sizeof to;
            mh.msg_iov = &iov;
            mh.msg_iovlen = 1;
            mh.msg_control = control;
            mh.msg_controllen = sizeof control;
            cmsghdr* c = CMSG_FIRSTHDR(&mh);
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
            in_pktinfo info{};
            // ipi_ifindex selects the outgoing interface and ipi_spec_dst the source address.
            info.ipi_ifindex = static_cast<int>(index);
            info.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
            std::memcpy(CMSG_DATA(c), &info, sizeof info);
            if (::sendmsg(fd_, &mh, 0) >= 0) sent = true;
        }
        ::freeifaddrs(ifs);
    }
    const std::int64_t now = now_ms();
    // Notes the time for each record and interface so that multicast_reply can hold back repeats.
    // Announcements count as well.
    for (const unsigned index : done) {
        for (const auto* list : {&m.answers, &m.additionals})
            for (const auto& r : *list) last_multicast_[{record_key(r), index}] = now;
    }
    // Falls back to the kernel's route only when sending everywhere; a reply meant for one
    // interface must not leave through another.
    if (!sent && only_ifindex == 0)
        ::sendto(fd_, bytes->data(), bytes->size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to);
}

// Each pass sends what is due, works out the next due time, sleeps in poll until then or until
// woken, and drains the socket. Everything runs on this one thread, so queries and timed sends
// never overlap.
void Responder::run() {
    std::vector<std::uint8_t> buf(dns::kMaxMessage);
    while (!stop_) {
        // Announcements and held-back replies that are due.
        std::vector<ServiceInfo> due;
        // Stays -1 when nothing is scheduled, which later makes poll wait without a limit.
        std::int64_t next = -1;
        const auto wake_at = [&](std::int64_t t) { next = next < 0 ? t : std::min(next, t); };
        {
            std::lock_guard lock(mu_);
            const std::int64_t now = now_ms();
            for (auto it = pending_announcements_.begin(); it != pending_announcements_.end();) {
                if (it->first <= now) {
                    // Copied so that the lock is not held while sending and register_service need
                    // not wait for the network.
                    due.push_back(services_[it->second]);
                    it = pending_announcements_.erase(it);
                } else {
                    wake_at(it->first);
                    ++it;
                }
            }
        }
        for (const auto& s : due) send_multicast(announcement(s, false));
        // Read again, because sending the announcements took time and more replies may be due by
        // now.
        const std::int64_t now = now_ms();
        std::vector<Delayed> ready;
        for (auto it = delayed_.begin(); it != delayed_.end();) {
            if (it->due_ms <= now) {
                ready.push_back(std::move(*it));
                it = delayed_.erase(it);
            } else {
                wake_at(it->due_ms);
                ++it;
            }
        }
        for (auto& d : ready) multicast_reply(std::move(d.reply), d.ifindex);
        // The time may already have passed, and a negative timeout would make poll wait forever. A
        // next time 40 ms ahead gives 40; one 5 ms past gives 0.
        const int timeout =
            next < 0 ? -1 : static_cast<int>(std::max<std::int64_t>(0, next - now_ms()));
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        // Zero means that a due time was reached and a negative value an error such as an
        // interrupted call. Either way the next pass works everything out afresh.
        if (::poll(fds, 2, timeout) <= 0) continue;
        if (fds[1].revents & POLLIN) {
            // One read resets the eventfd counter, however many writes it holds. Left unread, it
            // would make every later poll return at once.
            std::uint64_t v;
            (void)!::read(wake_fd_, &v, sizeof v);
        }
        if (!(fds[0].revents & POLLIN)) continue;
        // Testing stop_ here too keeps steady traffic from holding up the destructor's join.
        while (!stop_) {
            sockaddr_in from{};
            iovec iov{buf.data(), buf.size()};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
            msghdr mh{};
            mh.msg_name = &from;
            mh.msg_namelen = sizeof from;
            mh.msg_iov = &iov;
            mh.msg_iovlen = 1;
            mh.msg_control = control;
            mh.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(fd_, &mh, 0);
            // Normally just means that the queue is empty; the outer loop goes back to poll.
            if (n < 0) break;
            if (mh.msg_flags & MSG_TRUNC) continue;  // larger than any mDNS message
            const in_pktinfo* info = nullptr;
            for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                    info = reinterpret_cast<const in_pktinfo*>(CMSG_DATA(c));
                }
            }
            if (info == nullptr || info->ipi_ifindex <= 0) continue;
            auto msg = dns::parse(std::span(buf.data(), static_cast<std::size_t>(n)));
            // Multicast loopback also delivers this responder's own messages, which end here as
            // responses.
            if (!msg || msg->is_response() || msg->questions.empty()) continue;
            in_addr group{};
            inet_pton(AF_INET, kGroup, &group);
            // The destination address tells a query sent to the group from one sent straight to
            // this host.
            handle_query(*msg, from, static_cast<unsigned>(info->ipi_ifindex),
                         info->ipi_addr.s_addr == group.s_addr);
        }
    }
}

void Responder::handle_query(const dns::Message& query, const sockaddr_in& from, unsigned ifindex,
                             bool to_group) {
    // Works on a copy, so mu_ is free while the reply is built and sent.
    std::vector<ServiceInfo> services;
    {
        std::lock_guard lock(mu_);
        services = services_;
    }
    // A query to our own address must come from a neighbour, and so must
    // any query answered by unicast: a forged source elsewhere would make
    // us send replies off the link.
    const bool legacy = ntohs(from.sin_port) != 5353;
    // One question with the unicast bit is enough to send the whole reply by unicast.
    const bool unicast =
        legacy || std::any_of(query.questions.begin(), query.questions.end(),
                              [](const dns::Question& q) { return q.unicast_response; });
    if ((unicast || !to_group) && !source_on_link(from.sin_addr, ifindex)) return;
    dns::Message reply = answer_query(query, services, legacy);
    if (reply.answers.empty()) return;
    if (unicast) {
        send_to(reply, from);
        return;
    }
    // Shared records may be answered by several responders at once: wait a
    // random 20-120 ms so that their replies spread out.
    const bool shared = std::any_of(reply.answers.begin(), reply.answers.end(),
                                    [](const dns::Record& r) { return !r.cache_flush; });
    // Unique records belong to this host alone, so no other responder's reply can collide and no
    // wait is needed.
    if (!shared) {
        multicast_reply(std::move(reply), ifindex);
        return;
    }
    static thread_local std::minstd_rand rng{std::random_device{}()};
    const std::int64_t delay = std::uniform_int_distribution<std::int64_t>(20, 120)(rng);
    // No wake-up is needed: this runs on the responder thread, which looks at delayed_ before it
    // next calls poll.
    delayed_.push_back({now_ms() + delay, std::move(reply), ifindex});
}

// The returned pointer keeps the service advertised; destroying it sends the goodbyes. On an early
// error the local responder is destroyed, which joins its thread, and with nothing registered no
// goodbye goes out.
Result<std::unique_ptr<Responder>> advertise_native(const std::string& hostname, IpAddress address,
                                                    std::uint16_t port,
                                                    const std::string& fingerprint,
                                                    bool pairing_required,
                                                    const std::string& uniqueid) {
    auto responder = Responder::start();
    if (!responder) return err(std::move(responder.error()).context("create mDNS daemon"));
    const std::string target = fmt::format("{}.local.", hostname);
    const char* pair = pairing_required ? "required" : "optional";
    std::vector<std::pair<std::string, std::string>> props = {
        {"proto", "strevalix/1"}, {"fp", fingerprint}, {"pair", pair}, {"id", uniqueid}};
    // The host name serves as both instance label and host target, so it is limited to 63 bytes. A
    // dotted name stays one label in the former and is split in the latter.
    auto info = build_service_info("_strevalix._udp.local.", hostname, target, address, port,
                                   std::move(props));
    if (!info) return err(std::move(info.error()).context("build native mDNS ServiceInfo"));
    if (auto r = (*responder)->register_service(std::move(*info)); !r) {
        return err(std::move(r.error()).context("register native mDNS service"));
    }
    SX_INFO(kTarget, "native strevalix/1 mDNS advertising",
            strevalix::log::kv("service", "_strevalix._udp"), strevalix::log::kv("port", port),
            strevalix::log::kv("host", target), strevalix::log::kv("pair", pair));
    return std::move(*responder);
}

// Works like advertise_native but with no TXT properties. It starts a responder of its own, and
// address reuse lets both bind the same port.
Result<std::unique_ptr<Responder>> advertise_gamestream(const std::string& hostname,
                                                        IpAddress address, std::uint16_t port) {
    auto responder = Responder::start();
    if (!responder) return err(std::move(responder.error()).context("create mDNS daemon"));
    const std::string target = fmt::format("{}.local.", hostname);
    auto info = build_service_info("_nvstream._tcp.local.", hostname, target, address, port, {});
    if (!info) return err(std::move(info.error()).context("build mDNS ServiceInfo"));
    if (auto r = (*responder)->register_service(std::move(*info)); !r) {
        return err(std::move(r.error()).context("register mDNS service"));
    }
    SX_INFO("strevalix_host::gamestream::mdns", "mDNS advertising",
            strevalix::log::kv("service", "_nvstream._tcp"), strevalix::log::kv("port", port),
            strevalix::log::kv("host", target));
    return std::move(*responder);
}

}  // namespace strevalix_host::mdns
