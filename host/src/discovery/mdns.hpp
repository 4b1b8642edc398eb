// An in-process mDNS / DNS-SD responder (no system daemon needed). Several
// responders can run in one process and beside avahi: each binds UDP 5353
// with address and port reuse and joins 224.0.0.251 on every interface.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "discovery/dns.hpp"
#include "error.hpp"
#include "gamestream/identity/host.hpp"

struct sockaddr_in;

namespace strevalix_host::mdns {

// One DNS-SD service: "<instance>.<service_type>" served by `host_target`.
struct ServiceInfo {
    dns::Name service_type;  // e.g. _strevalix._udp.local
    std::string instance;    // one label, as given
    dns::Name host_target;   // e.g. myhost.local
    IpAddress address;
    std::uint16_t port = 0;
    std::vector<std::pair<std::string, std::string>> txt;  // key, value

    dns::Name instance_name() const;
};

// Validates the parts and builds the description: a service type of the
// form "_name._udp.local." or "_name._tcp.local.", a non-empty instance of
// at most 63 bytes, a target under "local." and TXT entries that fit.
Result<ServiceInfo> build_service_info(std::string_view service_type, std::string_view instance,
                                       std::string_view host_target, IpAddress address,
                                       std::uint16_t port,
                                       std::vector<std::pair<std::string, std::string>> txt);

// Record lifetimes: host-bound records (SRV, A/AAAA) and the rest (PTR, TXT).
inline constexpr std::uint32_t kHostTtl = 120;
inline constexpr std::uint32_t kOtherTtl = 4500;

struct ResponderOptions {
    std::uint16_t port = 5353;
};

// Largest reply sent: additional records, then answers, are left out until
// it fits.
inline constexpr std::size_t kMaxReply = 1460;

// The records answering `query` for the given services (the answers and the
// additional records), or nothing to send. Exposed for tests.
dns::Message answer_query(const dns::Message& query, const std::vector<ServiceInfo>& services,
                          bool legacy_unicast);
// Announcement (ttl_scale 1) or goodbye (ttl_scale 0) of one service.
dns::Message announcement(const ServiceInfo& service, bool goodbye);

class Responder {
  public:
    // Binds the socket and starts the responder thread.
    static Result<std::unique_ptr<Responder>> start(ResponderOptions options = {});
    // Sends goodbye records for every service and stops the thread.
    ~Responder();
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    // Adds a service; it is announced at once and again 1 s and 3 s later.
    Result<void> register_service(ServiceInfo service);

  private:
    // A multicast reply held back for a moment (it holds shared records).
    struct Delayed {
        std::int64_t due_ms;
        dns::Message reply;
        unsigned ifindex;
    };

    Responder(int fd, int wake_fd, ResponderOptions options);
    void run();
    void handle_query(const dns::Message& query, const sockaddr_in& from, unsigned ifindex,
                      bool to_group);
    // Through every interface, or only through `only_ifindex` when not 0.
    void send_multicast(const dns::Message& m, unsigned only_ifindex = 0);
    // Leaves out the records multicast on that interface within the last
    // second, then multicasts the rest there.
    void multicast_reply(dns::Message reply, unsigned ifindex);
    void send_to(const dns::Message& m, const sockaddr_in& to);
    void warn_not_sent(const Error& error);

    int fd_;
    int wake_fd_;
    ResponderOptions options_;
    std::mutex mu_;
    std::vector<ServiceInfo> services_;
    std::vector<std::pair<std::int64_t, std::size_t>> pending_announcements_;  // due ms, index
    std::vector<Delayed> delayed_;  // responder thread only
    // When each record was last multicast, by interface (responder thread,
    // and the destructor after it).
    std::map<std::pair<std::string, unsigned>, std::int64_t> last_multicast_;
    std::int64_t last_warning_ms_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Announces "_strevalix._udp.local." for the native host; the returned
// responder carries the registration for as long as it is held.
Result<std::unique_ptr<Responder>> advertise_native(const std::string& hostname, IpAddress address,
                                                    std::uint16_t port,
                                                    const std::string& fingerprint,
                                                    bool pairing_required,
                                                    const std::string& uniqueid);

// Announces "_nvstream._tcp.local." for GameStream clients: instance
// `hostname`, target "{hostname}.local.", no TXT properties.
Result<std::unique_ptr<Responder>> advertise_gamestream(const std::string& hostname,
                                                        IpAddress address, std::uint16_t port);

}  // namespace strevalix_host::mdns
