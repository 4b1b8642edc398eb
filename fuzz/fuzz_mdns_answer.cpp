// The mDNS responder's answer path on any query from the link: whatever
// parses as a query is answered for two services (IPv4 and IPv6), both as a
// multicast and as a legacy unicast reply. A reply must serialize and parse
// back with its records, answer only names we own, and a legacy reply may
// echo at most the one question it answers, with short lifetimes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "discovery/dns.hpp"
#include "discovery/mdns.hpp"

namespace {

namespace dns = strevalix_host::dns;
namespace mdns = strevalix_host::mdns;

std::vector<mdns::ServiceInfo> services() {
    strevalix_host::IpAddress v6;
    v6.v6 = true;
    v6.bytes[0] = 0xfe;
    v6.bytes[1] = 0x80;
    v6.bytes[15] = 1;
    std::vector<mdns::ServiceInfo> out;
    auto a = mdns::build_service_info("_strevalix._udp.local.", "Box", "box.local.",
                                      strevalix_host::IpAddress::v4(10, 0, 0, 5), 9777,
                                      {{"proto", "strevalix/1"}, {"pair", "required"}});
    auto b = mdns::build_service_info("_nvstream._tcp.local.", "Box", "box.local.", v6, 47989, {});
    if (!a || !b) __builtin_trap();
    out.push_back(*a);
    out.push_back(*b);
    return out;
}

bool owned(const dns::Name& name, const std::vector<mdns::ServiceInfo>& svcs) {
    if (dns::names_equal(name, dns::name_from_dotted("_services._dns-sd._udp.local."))) return true;
    for (const auto& s : svcs) {
        if (dns::names_equal(name, s.service_type) || dns::names_equal(name, s.instance_name()) ||
            dns::names_equal(name, s.host_target)) {
            return true;
        }
    }
    return false;
}

void check(const dns::Message& query, const dns::Message& reply,
           const std::vector<mdns::ServiceInfo>& svcs, bool legacy) {
    if (reply.answers.empty()) return;
    for (const auto& r : reply.answers) {
        if (!owned(r.name, svcs)) __builtin_trap();
        if (legacy && (r.ttl > 10 || r.cache_flush)) __builtin_trap();
    }
    if (legacy) {
        if (reply.questions.size() > 1 || reply.id != query.id) __builtin_trap();
    } else if (!reply.questions.empty()) {
        __builtin_trap();
    }
    auto bytes = dns::serialize(reply);
    if (!bytes) __builtin_trap();
    auto again = dns::parse(*bytes);
    if (!again || again->answers.size() != reply.answers.size() ||
        again->additionals.size() != reply.additionals.size()) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto svcs = services();
    auto query = dns::parse(std::span(data, size));
    if (!query || query->is_response()) return 0;
    for (bool legacy : {false, true})
        check(*query, mdns::answer_query(*query, svcs, legacy), svcs, legacy);
    return 0;
}
