/*
 * Fetches JSON answers and images over HTTP with libcurl, and tells whether an address or a URL's
 * host belongs to the local network. Both fetchers use a new handle per call, take the timeout and
 * trust store from the ArtSources they are given, and collect the body through a callback with a
 * size cap. Failures come back as nothing, without a reason. An image fetch can be limited to
 * public addresses; the check then runs on the address curl is about to connect to, not on the
 * URL.
 */
#include "library/art_fetch.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>

#include "util/text.hpp"

namespace strevalix_host::library {

namespace {

// Catalogue answers are a few hundred kilobytes; a peer that streams more
// than this is cut off rather than buffered without end.
constexpr std::size_t kMaxBody = 8u << 20;

// The art warmer thread reads these until the process ends: they are never
// destroyed, so no exit-time destructor runs while it does.
std::mutex& sources_lock() {
    static auto* mu = new std::mutex;
    return *mu;
}

// Guarded by sources_lock(), which must be held while the returned reference is used.
ArtSources& sources_slot() {
    static auto* sources = new ArtSources;
    return *sources;
}

void global_init_once() {
    static std::once_flag once;
    // The global set-up has to be finished before a handle is made; call_once makes fetches that
    // start together wait for it.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t collect(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    const size_t n = size * count;
    // Any return value other than the byte count makes curl fail the transfer, so an oversized
    // JSON answer is dropped as a whole and never parsed in part.
    if (body->size() + n > kMaxBody) return 0;  // aborts the transfer
    body->append(data, n);
    return n;
}

// An image body up to MAX_IMAGE_BYTES; reaching it stops the transfer.
struct CappedBody {
    std::string bytes;
    // Tells a stop at the cap from other write errors. It is set only when bytes were left out, so
    // a body of exactly MAX_IMAGE_BYTES ends normally.
    bool full = false;
};

size_t collect_capped(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<CappedBody*>(user);
    const size_t n = size * count;
    // Cannot wrap around, because the appends below never take the size past MAX_IMAGE_BYTES.
    const size_t room = MAX_IMAGE_BYTES - body->bytes.size();
    if (n <= room) {
        body->bytes.append(data, n);
        return n;
    }
    body->bytes.append(data, room);
    body->full = true;
    return 0;  // stops the transfer; what was kept is served
}

std::optional<boost::asio::ip::address> address_of(const sockaddr& sa) {
    namespace ip = boost::asio::ip;
    if (sa.sa_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
        // The socket structure holds the address in network byte order, while address_v4 takes a
        // number in host order.
        return ip::address_v4(ntohl(in.sin_addr.s_addr));
    }
    if (sa.sa_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa);
        ip::address_v6::bytes_type bytes;
        // IPv6 bytes are already in the order address_v6 expects, so they are copied without
        // swapping.
        std::copy_n(in6.sin6_addr.s6_addr, 16, bytes.begin());
        return ip::address_v6(bytes);
    }
    return std::nullopt;
}

// Opens a connection's socket only towards a public address.
curl_socket_t open_public_socket(void*, curlsocktype purpose, curl_sockaddr* address) {
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    const auto ip = address_of(address->addr);
    if (!ip || !public_address(*ip)) return CURL_SOCKET_BAD;
    // SOCK_CLOEXEC keeps programs started by this process from inheriting the socket.
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

}  // namespace

ArtSources art_sources() {
    std::lock_guard lock(sources_lock());
    // The copy is made while the lock is held, so the caller can use it without locking.
    return sources_slot();
}

void set_art_sources(ArtSources sources) {
    std::lock_guard lock(sources_lock());
    sources_slot() = std::move(sources);
}

std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        // Where char is signed, bytes from 0x80 up are negative and would give a bad index into
        // kHex.
        const auto c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~';
        if (unreserved) {
            out.push_back(ch);
        } else {
            // A space becomes "%20" and a slash "%2F", so a product id stays within one path
            // segment.
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

bool public_address(const boost::asio::ip::address& address) {
    if (address.is_v6()) {
        const auto v6 = address.to_v6();
        if (v6.is_v4_mapped())
            return public_address(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
        const auto b = v6.to_bytes();
        // The mask ignores the lowest bit, so first bytes 0xFC and 0xFD both match; together they
        // are fc00::/7.
        const bool unique_local = (b[0] & 0xFE) == 0xFC;
        return !(v6.is_unspecified() || v6.is_loopback() || v6.is_link_local() || unique_local);
    }
    const std::uint32_t a = address.to_v4().to_uint();
    struct Net {
        std::uint32_t base, mask;
    };
    static constexpr Net kRefused[] = {
        {0x00000000, 0xFF000000},  // 0.0.0.0/8
        {0x0A000000, 0xFF000000},  // 10.0.0.0/8
        {0x64400000, 0xFFC00000},  // 100.64.0.0/10
        {0x7F000000, 0xFF000000},  // 127.0.0.0/8
        {0xA9FE0000, 0xFFFF0000},  // 169.254.0.0/16
        {0xAC100000, 0xFFF00000},  // 172.16.0.0/12
        {0xC0A80000, 0xFFFF0000},  // 192.168.0.0/16
    };
    for (const auto& net : kRefused) {
        if ((a & net.mask) == net.base) return false;
    }
    return true;
}

namespace {

// The host of an http or https URL, lower-cased, without brackets, port
// or a trailing dot; nothing for any other URL.
std::optional<std::string> url_host(std::string_view url) {
    std::string lower = text::ascii_lower(url.substr(0, 8));
    std::size_t skip = 0;
    if (lower.starts_with("http://")) {
        skip = 7;
    } else if (lower.starts_with("https://")) {
        skip = 8;
    } else {
        return std::nullopt;
    }
    std::string_view authority = url.substr(skip);
    // The backslash is included because some URL parsers read it as a slash, which would end the
    // host there.
    authority = authority.substr(0, authority.find_first_of("/?#\\"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    std::string_view host;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // Colons inside brackets belong to the IPv6 address, so this branch does not look for a
        // port.
        host = authority.substr(1, close - 1);
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    std::string out = text::ascii_lower(host);
    while (out.ends_with('.')) out.pop_back();
    if (out.empty()) return std::nullopt;
    return out;
}

bool local_name(std::string_view name) {
    // A name without a dot, such as "nas", is taken as local.
    if (name.find('.') == std::string_view::npos) return true;
    for (std::string_view zone :
         {"localhost", "local", "lan", "home", "internal", "localdomain", "home.arpa"}) {
        if (name == zone) return true;
        // The character before the zone must be a dot: "tv.home" is local, while "x.myhome" merely
        // ends in the same letters.
        if (name.size() > zone.size() && name.ends_with(zone) &&
            name[name.size() - zone.size() - 1] == '.') {
            return true;
        }
    }
    return false;
}

}  // namespace

// Gives the host when it is local and nothing otherwise, judging by the text alone. No name is
// resolved, so a dotted name outside the listed zones gives nothing wherever it leads.
std::optional<std::string> local_network_host(std::string_view url) {
    auto host = url_host(url);
    if (!host) return std::nullopt;
    in_addr v4{};
    // inet_aton also takes short and plain numeric forms, so "127.1" and "2130706433" are both
    // recognised as 127.0.0.1.
    if (host->find(':') == std::string::npos && ::inet_aton(host->c_str(), &v4) != 0) {
        const auto address = boost::asio::ip::address_v4(ntohl(v4.s_addr));
        if (public_address(address)) return std::nullopt;
        return host;
    }
    boost::system::error_code ec;
    const auto v6 = boost::asio::ip::make_address_v6(*host, ec);
    if (!ec) {
        if (public_address(v6)) return std::nullopt;
        return host;
    }
    // Names come last: an IPv6 address usually has no dot, and local_name would call a public one
    // local.
    if (local_name(*host)) return host;
    return std::nullopt;
}

std::optional<FetchedImage> fetch_image(const std::string& url, const ArtSources& sources,
                                        bool public_only) {
    global_init_once();
    const std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return std::nullopt;
    CURL* h = easy.get();
    CappedBody body;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for its timeouts, which does not suit a process with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(sources.timeout.count()));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (sources.trust_store) curl_easy_setopt(h, CURLOPT_CAINFO, sources.trust_store->c_str());
    if (public_only) {
        // A proxy would make the connection on our behalf, out of sight.
        curl_easy_setopt(h, CURLOPT_PROXY, "");
        curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_public_socket);
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_capped);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    const CURLcode done = curl_easy_perform(h);
    // A write error is accepted only when collect_capped stopped the transfer at the cap; the
    // image is then cut short but still returned.
    if (done != CURLE_OK && !(done == CURLE_WRITE_ERROR && body.full)) return std::nullopt;
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // After redirects this is the status of the last answer. An empty body counts as a failure
    // too.
    if (status >= 400 || body.bytes.empty()) return std::nullopt;
    FetchedImage image{std::move(body.bytes), std::nullopt};
    const char* type = nullptr;
    // The string belongs to the curl handle and is null when the server sent no type; content_type
    // then stays unset.
    if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr)
        image.content_type = type;
    return image;
}

std::optional<nlohmann::json> fetch_json(const std::string& url, const ArtSources& sources) {
    global_init_once();
    const std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return std::nullopt;
    CURL* h = easy.get();
    std::string body;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(sources.timeout.count()));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (sources.trust_store) curl_easy_setopt(h, CURLOPT_CAINFO, sources.trust_store->c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    // An answer larger than kMaxBody also ends here, since collect makes the transfer fail.
    if (curl_easy_perform(h) != CURLE_OK) return std::nullopt;
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // Redirects are not followed here, and a 3xx answer passes this check, so its body still has
    // to be valid JSON to count.
    if (status >= 400) return std::nullopt;
    if (!text::is_valid_utf8(body)) return std::nullopt;
    // Parsing without exceptions: bad syntax gives a discarded value, which is reported as
    // nothing.
    auto value = nlohmann::json::parse(body, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

}  // namespace strevalix_host::library
