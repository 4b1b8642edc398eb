/*
 * Plays the client of a streaming host on the loopback address: it sends RTSP requests, receives
 * video and audio datagrams over UDP and talks on an encrypted ENet control channel. The SETUP
 * reply feeds the later steps, since UdpClient pings with the payload given there and
 * connect_data() reads the number for ControlClient::connect(). Video datagrams go through
 * reassemble(), which groups them by frame and block, rebuilds missing shards and yields frames
 * for decode_h264(). Audio goes through parse_audio(), decrypt_audio() and decode_opus() to
 * tone_of(). Both kinds of loss recovery share one set of Galois field tables. ControlClient has
 * to connect before it sends, and UdpClient shares its ping counters with a background thread.
 */
#include "gs_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <enet/enet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <opus/opus.h>
#include <opus/opus_multistream.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "rtsp/sealed_peer.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace gse2e {

namespace {

// --- GF(2^8), polynomial 0x11D, generator 2 ---

struct Field {
    // Holds the 255 powers of 2 twice over, so that mul() can add two logarithms without reducing
    // them modulo 255: the largest sum is 254 + 254 = 508, still inside the 510 entries.
    std::array<std::uint8_t, 510> exp{};
    std::array<std::uint8_t, 256> log{};
    Field() {
        unsigned x = 1;
        for (unsigned i = 0; i < 255; ++i) {
            exp[i] = static_cast<std::uint8_t>(x);
            log[x] = static_cast<std::uint8_t>(i);
            x <<= 1;
            // Reduces the product back to eight bits once it overflows: 0x80 doubled is 0x100,
            // which becomes 0x1D, so exp[8] is 0x1D.
            if (x & 0x100) x ^= 0x11D;
        }
        for (unsigned i = 255; i < 510; ++i) exp[i] = exp[i - 255];
    }
    std::uint8_t mul(std::uint8_t a, std::uint8_t b) const {
        // Zero has no logarithm, and its table entry of 0 is the same as that of 1, so a zero
        // factor has to be caught before the lookup.
        return a && b ? exp[log[a] + log[b]] : 0;
    }
    // Subtracts the logarithm from 255, the order of the group; for a = 1 this reads exp[255],
    // which the second copy of the table supplies as 1. The argument must not be zero, as zero has
    // no inverse.
    std::uint8_t inv(std::uint8_t a) const { return exp[255 - log[a]]; }
};

// Builds the tables on first use; initialisation of a local static is thread-safe in C++.
const Field& gf() {
    static const Field f;
    return f;
}

// Coefficient of data shard j in parity row i of a block with r parity rows.
std::uint8_t cauchy(unsigned i, unsigned r, unsigned j) {
    // The argument of inv() is zero only if i equals r + j, which cannot happen while i is below
    // r. The parity count r is part of the formula, so a wrong r changes every coefficient. With i
    // = 1, r = 2 and j = 3 it inverts 1 ^ 5 = 4.
    return gf().inv(static_cast<std::uint8_t>(i ^ (r + j)));
}

std::uint32_t le32(const Bytes& b, std::size_t at) {
    // The top byte is widened to unsigned before its shift, because a byte of 0x80 or more shifted
    // by 24 would reach the sign bit of an int. The caller ensures that four bytes exist from at
    // onward.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// Write callback for libcurl, used for headers and body alike. It must return the full byte count,
// since libcurl aborts the transfer on any other number.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// Solves the missing data shards of one block (payload bytes from offset
// 32) from the parity rows present. False when too few rows are present or
// the system is singular.
bool rebuild_block(std::vector<std::optional<Bytes>>& data, const std::map<unsigned, Bytes>& parity,
                   unsigned r) {
    std::vector<unsigned> missing;
    for (unsigned j = 0; j < data.size(); ++j) {
        if (!data[j]) missing.push_back(j);
    }
    if (missing.empty()) return true;
    // Each missing shard is one unknown and each parity packet one equation, so there must be at
    // least as many packets as gaps.
    if (parity.size() < missing.size()) return false;
    const std::size_t m = missing.size();
    // One length serves for the whole block, because reassemble() accepts only datagrams of equal
    // size.
    const std::size_t len = parity.begin()->second.size();
    // Rows: the first m parity packets; right-hand sides without the known shards.
    std::vector<std::vector<std::uint8_t>> a(m, std::vector<std::uint8_t>(m));
    std::vector<Bytes> rhs;
    auto it = parity.begin();
    for (std::size_t row = 0; row < m; ++row, ++it) {
        const unsigned i = it->first;
        // Starts from the parity payload and XORs in each known shard times its coefficient.
        // Addition and subtraction are the same in this field, so what remains is the sum over the
        // missing shards alone.
        Bytes v(it->second.begin() + 32, it->second.end());
        for (unsigned j = 0; j < data.size(); ++j) {
            const auto c = cauchy(i, r, j);
            if (!data[j]) continue;
            for (std::size_t k = 32; k < len; ++k) v[k - 32] ^= gf().mul(c, (*data[j])[k]);
        }
        // Columns count the missing shards, not all shards: with shards 2 and 5 missing, column 0
        // stands for shard 2 and column 1 for shard 5.
        for (std::size_t col = 0; col < m; ++col) a[row][col] = cauchy(i, r, missing[col]);
        rhs.push_back(std::move(v));
    }
    // Gauss-Jordan elimination over GF(2^8).
    for (std::size_t col = 0; col < m; ++col) {
        // A zero on the diagonal cannot be inverted, so a lower row with a nonzero entry is
        // swapped in. Its right-hand side has to move with it, or the equations would no longer
        // match their results.
        std::size_t pivot = col;
        while (pivot < m && a[pivot][col] == 0) ++pivot;
        if (pivot == m) return false;
        std::swap(a[pivot], a[col]);
        std::swap(rhs[pivot], rhs[col]);
        // Taken before the scaling, which turns the diagonal entry into 1.
        const auto inv = gf().inv(a[col][col]);
        for (auto& x : a[col]) x = gf().mul(x, inv);
        for (auto& x : rhs[col]) x = gf().mul(x, inv);
        for (std::size_t row = 0; row < m; ++row) {
            // Copied by value, as the loop below clears a[row][col] while the factor is still
            // needed for the right-hand side.
            const auto f = a[row][col];
            if (row == col || f == 0) continue;
            for (std::size_t c = 0; c < m; ++c) a[row][c] ^= gf().mul(f, a[col][c]);
            for (std::size_t k = 0; k < rhs[row].size(); ++k)
                rhs[row][k] ^= gf().mul(f, rhs[col][k]);
        }
    }
    for (std::size_t col = 0; col < m; ++col) {
        // Puts 32 zero bytes where the header was, so that payload offsets agree with those of
        // received packets. Only the bytes from 32 on are meaningful in a rebuilt packet.
        Bytes packet(32, 0);
        packet.insert(packet.end(), rhs[col].begin(), rhs[col].end());
        data[missing[col]] = std::move(packet);
    }
    return true;
}

// Shards of one block, gathered in whatever order they arrived. Indexes below data_shards are data
// and those from there on are parity; the map keeps them sorted and holds one packet for each
// index.
struct Block {
    unsigned data_shards = 0, percent = 0;
    std::map<unsigned, Bytes> packets;  // by shard index
};
// The number of blocks comes from the packet headers, not from the size of by_block, which lets
// assemble() notice a block of which nothing arrived.
struct Frame {
    unsigned blocks = 0;
    std::map<unsigned, Block> by_block;
};

// One frame's blocks in order, erased and rebuilt; nothing when a block
// cannot be rebuilt.
std::optional<VideoFrame> assemble(std::uint32_t index, const Frame& f, bool erase,
                                   std::vector<std::string>& faults) {
    VideoFrame out;
    out.index = index;
    Bytes prefixed;
    std::size_t shard_size = 0;
    for (unsigned b = 0; b < f.blocks; ++b) {
        const auto found = f.by_block.find(b);
        if (found == f.by_block.end()) return std::nullopt;
        const Block& block = found->second;
        const unsigned d = block.data_shards;
        // Must give the same count the sender used, since it enters every coefficient. For 10 data
        // shards at 20 percent it is 2, so shards 10 and 11 become parity rows 0 and 1 and shard
        // 12 is reported as a fault.
        const unsigned r = parity_count(d, block.percent);
        std::vector<std::optional<Bytes>> data(d);
        std::map<unsigned, Bytes> parity;
        for (const auto& [shard, bytes] : block.packets) {
            shard_size = bytes.size() - 32;
            if (shard < d) {
                data[shard] = bytes;
            } else if (shard - d < r) {
                parity.emplace(shard - d, bytes);
            } else {
                faults.push_back("frame " + std::to_string(index) + ": parity shard beyond count");
            }
        }
        std::optional<Bytes> erased;
        // Takes away a shard that did arrive, which makes the solver run even without real loss;
        // the original is kept for the comparison below. Without parity there would be nothing to
        // rebuild it from, so the block is then left alone.
        if (erase && !parity.empty() && data[0]) {
            erased = std::move(data[0]);
            data[0].reset();
        }
        // Counted before the rebuild fills the gaps, and it includes the shard erased on purpose.
        const auto missing = std::count(data.begin(), data.end(), std::nullopt);
        if (!rebuild_block(data, parity, r)) return std::nullopt;
        out.rebuilt += static_cast<unsigned>(missing);
        // Compares from byte 32 only, because the rebuilt packet has a zeroed header.
        if (erased && !std::equal(erased->begin() + 32, erased->end(), data[0]->begin() + 32)) {
            faults.push_back("frame " + std::to_string(index) + ": rebuilt packet differs");
        }
        // Every entry is set here, as a successful rebuild_block() leaves no gap. The payloads are
        // joined without their 32-byte headers.
        for (auto& shard : data) prefixed.insert(prefixed.end(), shard->begin() + 32, shard->end());
    }
    // The joined data must open with an 8-byte prefix: byte 0 is 0x01, byte 3 is 2 for a keyframe,
    // and bytes 4 and 5 hold in little-endian order how much of the last shard is used.
    if (prefixed.size() < 8 || prefixed[0] != 0x01) {
        faults.push_back("frame " + std::to_string(index) + ": bad prefix");
        return std::nullopt;
    }
    const std::size_t last = prefixed[4] | prefixed[5] << 8;
    if (last == 0 || last > shard_size) {
        faults.push_back("frame " + std::to_string(index) + ": bad last payload length");
        return std::nullopt;
    }
    // Cuts the padding off the last shard. Three shards of 1000 bytes with 200 used in the last
    // give 3000 - 1000 + 200 = 2200, and the payload is the 2192 bytes after the prefix.
    const std::size_t length = prefixed.size() - shard_size + last;
    out.keyframe = prefixed[3] == 2;
    out.payload.assign(prefixed.begin() + 8, prefixed.begin() + static_cast<long>(length));
    return out;
}

}  // namespace

// --- RTSP ---

std::string RtspReply::header(const std::string& name) const {
    // Walks the header block line by line and returns the first match, ignoring case and leading
    // spaces of the value. The status line has no colon and is passed over. A missing header and
    // an empty one both give an empty string.
    std::size_t at = 0;
    while (at < headers.size()) {
        const auto end = headers.find("\r\n", at);
        const std::string line = headers.substr(at, end == std::string::npos ? end : end - at);
        const auto colon = line.find(':');
        if (colon != std::string::npos &&
            strcasecmp(line.substr(0, colon).c_str(), name.c_str()) == 0) {
            const auto value = line.find_first_not_of(' ', colon + 1);
            return value == std::string::npos ? "" : line.substr(value);
        }
        if (end == std::string::npos) break;
        at = end + 2;
    }
    return "";
}

// Writes out the whole request for callers that do not go through libcurl. The blank line is added
// even without a body, as it ends the header block; the content headers appear only with a body.
std::string rtsp_request_text(const std::string& method, const std::string& uri, long cseq,
                              const std::string& session, const std::string& body) {
    std::string text = method + " " + uri + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
                       "\r\nX-GS-ClientVersion: 14\r\nHost: 127.0.0.1\r\n";
    if (!session.empty()) text += "Session: " + session + "\r\n";
    if (method == "DESCRIBE") text += "Accept: application/sdp\r\n";
    if (method == "SETUP") text += "Transport: unicast;X-GS-ClientPort=50000-50001\r\n";
    if (method == "DESCRIBE" || method == "SETUP") {
        text += "If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT\r\n";
    }
    if (!body.empty()) {
        text += "Content-type: application/sdp\r\nContent-length: " + std::to_string(body.size()) +
                "\r\n";
    }
    return text + "\r\n" + body;
}

RawExchange rtsp_raw(const std::string& bytes, const std::string& source) {
    // A failed connection shows as no bytes with closed left as constructed, whereas a host that
    // hangs up without answering sets closed.
    RawExchange out;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!source.empty()) {
        // The port stays zero, so only the source address is fixed and the system picks a free
        // port.
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
        (void)::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(48010);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
        std::string_view left = bytes;
        // send() may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL
        // turns a connection closed by the host into an error return instead of a SIGPIPE that
        // would end the process.
        while (!left.empty()) {
            const ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            left.remove_prefix(static_cast<std::size_t>(n));
        }
        // One deadline covers the entire reply: the wait is worked out anew before each poll, so a
        // host that trickles bytes cannot stretch it past 20 seconds.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        char buf[4096];
        for (;;) {
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (wait.count() <= 0 || ::poll(&p, 1, static_cast<int>(wait.count())) <= 0) break;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // Zero is an orderly close and a negative value an error such as a reset; both count
            // as closed, while running into the deadline does not.
            if (n <= 0) {
                out.closed = true;
                break;
            }
            out.bytes.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return out;
}

namespace {

// The sealed exchange: the reply's status line, header block and body.
RtspReply sealed_rtsp(const std::string& request, RtspSealing& sealing, const std::string& source) {
    // Returned as constructed when the reply does not open or is not RTSP, so curl_code is set to
    // 0 only after those checks.
    RtspReply reply;
    // The sequence goes up before sealing, and since the object is passed by reference the next
    // request continues from there.
    const auto got =
        rtsp_raw(sxtest::seal_request(request, sealing.key, ++sealing.sequence), source);
    const auto opened = sxtest::open_reply(got.bytes, sealing.key);
    // With nothing opened, end becomes npos and the next test returns before the optional is
    // dereferenced.
    const auto end = opened ? opened->find("\r\n\r\n") : std::string::npos;
    if (end == std::string::npos || !opened->starts_with("RTSP/1.0 ")) return reply;
    reply.curl_code = 0;
    // Skips the nine characters of "RTSP/1.0 "; strtol then stops at the space after the status
    // number.
    reply.status = std::strtol(opened->c_str() + 9, nullptr, 10);
    reply.headers = opened->substr(0, end + 4);
    reply.body = opened->substr(end + 4);
    return reply;
}

}  // namespace

// Sends one request on its own connection and returns the reply, by one of two routes: with
// sealing the text is built here and encrypted, without it libcurl forms the request. Both fill
// the same RtspReply, and curl_code 0 means success on either route.
RtspReply rtsp(const std::string& method, const std::string& stream, long cseq,
               const std::string& session, const std::string& body, RtspSealing* sealing,
               const std::string& source) {
    if (sealing) {
        return sealed_rtsp(rtsp_request_text(method, stream, cseq, session, body), *sealing,
                           source);
    }
    static const std::map<std::string, long> kinds = {
        {"OPTIONS", CURL_RTSPREQ_OPTIONS}, {"DESCRIBE", CURL_RTSPREQ_DESCRIBE},
        {"SETUP", CURL_RTSPREQ_SETUP},     {"ANNOUNCE", CURL_RTSPREQ_ANNOUNCE},
        {"PLAY", CURL_RTSPREQ_PLAY},       {"TEARDOWN", CURL_RTSPREQ_TEARDOWN}};
    RtspReply reply;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
    // The URL only says where to connect; the request line carries the stream URI set below.
    curl_easy_setopt(h.get(), CURLOPT_URL, "rtsp://127.0.0.1:48010");
    // Keeps a proxy named in the environment from being used for the loopback connection.
    curl_easy_setopt(h.get(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, 20L);
    // The "host!" prefix makes libcurl take the rest as an address or host name and not look for a
    // network interface of that name.
    const std::string interface = "host!" + source;
    if (!source.empty()) curl_easy_setopt(h.get(), CURLOPT_INTERFACE, interface.c_str());
    curl_easy_setopt(h.get(), CURLOPT_RTSP_STREAM_URI, stream.c_str());
    // at() throws std::out_of_range for a method outside the table; the sealed route above takes
    // any method text.
    curl_easy_setopt(h.get(), CURLOPT_RTSP_REQUEST, kinds.at(method));
    curl_easy_setopt(h.get(), CURLOPT_RTSP_CLIENT_CSEQ, cseq);
    if (method == "SETUP") {
        curl_easy_setopt(h.get(), CURLOPT_RTSP_TRANSPORT, "unicast;X-GS-ClientPort=50000-50001");
    }
    if (!session.empty()) curl_easy_setopt(h.get(), CURLOPT_RTSP_SESSION_ID, session.c_str());
    if (!body.empty()) {
        // libcurl keeps only the pointer to this data, so body has to live until the transfer is
        // done, which the reference parameter ensures here.
        curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(h.get(), CURLOPT_HEADERFUNCTION, &collect);
    curl_easy_setopt(h.get(), CURLOPT_HEADERDATA, &reply.headers);
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &reply.body);
    reply.curl_code = curl_easy_perform(h.get());
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &reply.status);
    // As the client library, which reads until the host closes: the next
    // request's connection opens only once this one has ended on the host.
    curl_socket_t fd = CURL_SOCKET_BAD;
    if (reply.curl_code == CURLE_OK &&
        curl_easy_getinfo(h.get(), CURLINFO_ACTIVESOCKET, &fd) == CURLE_OK &&
        fd != CURL_SOCKET_BAD) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        char sink[256];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            if (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) break;
        }
    }
    return reply;
}

// --- UDP ---

UdpClient::UdpClient(std::uint16_t host_port, std::string ping_payload, const std::string& source)
    : host_port_(host_port), payload_(std::move(ping_payload)) {
    // The socket is bound to the source address without a port, so the system chooses one. Pings
    // and received datagrams share this socket, which lets the host answer to the address it was
    // pinged from.
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &a.sin_addr);
    (void)::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The forced size needs the namespace's network administration right;
    // without it the ordinary limit applies.
    int size = 16 << 20;
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
        (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
}

UdpClient::~UdpClient() {
    // Assigning an empty jthread asks the old one to stop and joins it. This must come before the
    // close, or the thread could still poll and send on a descriptor that is gone or already
    // reused.
    pinger_ = {};
    if (fd_ >= 0) ::close(fd_);
}

// Stores how many pings had gone out when the first datagram arrived. The exchange succeeds only
// while the value is 0, so if 3 pings were out at that point it stays 3 however many follow.
// Caller and ping thread may both get here, hence the atomic exchange.
void UdpClient::note_answer(bool arrived) const {
    std::uint32_t none = 0;
    if (arrived) answered_after_.compare_exchange_strong(none, pings_.load());
}

bool UdpClient::answered() const {
    if (answered_after_.load() != 0) return true;
    // Polls with no wait and does not read, so the datagram stays queued for drain() or
    // drain_queued().
    pollfd p{fd_, POLLIN, 0};
    note_answer(::poll(&p, 1, 0) > 0);
    return answered_after_.load() != 0;
}

void UdpClient::keep_pinging(std::chrono::milliseconds hold) {
    pinger_ = std::jthread([this, hold](std::stop_token stop) {
        // Sleeps in steps of 5 ms so that a stop request is noticed quickly. answered() is
        // evaluated first in the condition, so each turn records an arrival even when the pause is
        // not meant to end early.
        const auto pause = [&](std::chrono::milliseconds how_long, bool until_answered) {
            const auto until = std::chrono::steady_clock::now() + how_long;
            while (!stop.stop_requested() && std::chrono::steady_clock::now() < until &&
                   !(answered() && until_answered)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        };
        // The first ping goes out at once and hold then delays the second, at most until an answer
        // comes. With no answer and a hold of 2000 ms the pings leave at 0, 2500 and 3000 ms; with
        // a hold of zero, at 0, 500 and 1000 ms.
        ping();
        if (hold.count() > 0) pause(hold, true);
        while (!stop.stop_requested()) {
            pause(std::chrono::milliseconds(500), false);
            if (!stop.stop_requested()) ping();
        }
    });
}

void UdpClient::stop_pinging() {
    // Returns only after the thread has ended, so no ping from it can follow this call.
    pinger_ = {};
}

void UdpClient::ping() const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(host_port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // As the client library: the payload SETUP gave when it had exactly 16
    // characters, then the ping's number (from 1, big-endian); otherwise the
    // bare word.
    Bytes ping(payload_.begin(), payload_.end());
    // Counted before sending, so an answer to this ping is recorded with the ping included. The
    // count also rises when the bare word is sent.
    const std::uint32_t n = ++pings_;
    // The numbered form is 20 bytes long; ping 258 ends in 00 00 01 02.
    if (payload_.size() == 16) {
        for (int shift = 24; shift >= 0; shift -= 8)
            ping.push_back(static_cast<std::uint8_t>(n >> shift));
    } else {
        ping.assign({'P', 'I', 'N', 'G'});
    }
    (void)::sendto(fd_, ping.data(), ping.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                   sizeof to);
}

// Collects datagrams until the wait is over or max is reached. A quiet spell does not end it
// early, so without enough traffic the call takes the full wait.
std::vector<Bytes> UdpClient::drain(std::chrono::milliseconds wait, std::size_t max) const {
    std::vector<Bytes> out;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // Larger than any UDP payload over IPv4, so recv() never cuts a datagram short.
    Bytes buf(65536);
    while (out.size() < max) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        const auto n = ::recv(fd_, buf.data(), buf.size(), 0);
        // Zero is a valid result for an empty datagram, which is kept; only a negative value ends
        // the loop.
        if (n < 0) break;
        note_answer(true);
        out.emplace_back(buf.begin(), buf.begin() + n);
    }
    return out;
}

// Takes what the socket already holds without waiting; recv() fails as soon as the queue is empty,
// and that ends the loop.
std::vector<Bytes> UdpClient::drain_queued() const {
    std::vector<Bytes> out;
    Bytes buf(65536);
    for (;;) {
        const auto n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0) break;
        note_answer(true);
        out.emplace_back(buf.begin(), buf.begin() + n);
    }
    return out;
}

// --- video ---

std::uint32_t frame_index(const Bytes& d) {
    // Reads the same field as parse_video() without parsing the rest; the datagram must have at
    // least 24 bytes.
    return le32(d, 20);
}

unsigned parity_count(unsigned data_shards, unsigned percent) {
    // Rounds up: 11 shards at 20 percent give (220 + 99) / 100 = 3, while zero percent gives 99 /
    // 100 = 0 and so no parity.
    return (data_shards * percent + 99) / 100;
}

VideoPacket parse_video(const Bytes& d) {
    // Does not check the size, so the caller must pass at least 32 bytes, as reassemble() does.
    // The sequence number is big-endian, but the frame number and the shard word are
    // little-endian.
    VideoPacket p;
    p.seq = static_cast<std::uint16_t>(d[2] << 8 | d[3]);
    p.frame = le32(d, 20);
    p.flags = d[24];
    // One byte holds the block's index in bits 4 and 5 and the index of the last block in bits 6
    // and 7, hence the + 1 for the count: 0x50 is block 1 of 2.
    p.block = (d[27] >> 4) & 0x3;
    p.blocks = ((d[27] >> 6) & 0x3) + 1;
    // Packs three numbers in one word: 0x02803140 gives 10 data shards from the top ten bits,
    // shard 3 from the ten below and 20 percent from bits 4 to 11.
    const std::uint32_t info = le32(d, 28);
    p.shard = (info >> 12) & 0x3FF;
    p.data_shards = info >> 22;
    p.percent = (info >> 4) & 0xFF;
    p.bytes = d;
    return p;
}

Reassembly reassemble(const std::vector<Bytes>& datagrams, const std::set<std::uint32_t>& erase) {
    Reassembly out;
    std::map<std::uint32_t, Frame> frames;
    std::size_t length = 0;
    for (const auto& d : datagrams) {
        // The first accepted datagram fixes the length for all later ones, since the recovery
        // combines shards byte by byte. The minimum of 33 leaves one payload byte after the 32
        // bytes of header.
        if (d.size() < 33 || d[0] != 0x90 || (length && d.size() != length)) {
            out.faults.push_back("malformed datagram of " + std::to_string(d.size()) + " bytes");
            continue;
        }
        length = d.size();
        const auto p = parse_video(d);
        // As the client library: the first frame it waits for is 1, and
        // anything numbered before that is dropped.
        if (p.frame < kFirstFrame) {
            ++out.dropped_early;
            continue;
        }
        Frame& f = frames[p.frame];
        // Each packet repeats the counts of its frame and block, so any one of them is enough to
        // fill these in; the latest wins. A duplicate shard replaces the earlier copy.
        f.blocks = p.blocks;
        Block& b = f.by_block[p.block];
        b.data_shards = p.data_shards;
        b.percent = p.percent;
        b.packets[p.shard] = p.bytes;
    }
    if (frames.empty()) return out;
    // Walks every number between the lowest and the highest frame seen, so gaps are noticed: with
    // frames 3 and 5 received, 4 is put in lost, but 1 and 2 are not reported.
    for (std::uint32_t i = frames.begin()->first; i <= frames.rbegin()->first; ++i) {
        const auto found = frames.find(i);
        std::optional<VideoFrame> made;
        if (found != frames.end()) made = assemble(i, found->second, erase.contains(i), out.faults);
        if (made) {
            out.frames.push_back(std::move(*made));
        } else {
            out.lost.insert(i);
        }
    }
    return out;
}

// Decodes the frames in the given order with one decoder and returns their luma planes. On a
// failure it sets error and returns the pictures finished so far.
std::vector<Picture> decode_h264(const std::vector<VideoFrame>& frames, std::string& error) {
    std::vector<Picture> out;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    std::unique_ptr<AVCodecContext, void (*)(AVCodecContext*)> ctx(
        avcodec_alloc_context3(codec), [](AVCodecContext* c) { avcodec_free_context(&c); });
    if (!codec || !ctx || avcodec_open2(ctx.get(), codec, nullptr) < 0) {
        error = "cannot open the H.264 decoder";
        return out;
    }
    std::unique_ptr<AVPacket, void (*)(AVPacket*)> pkt(av_packet_alloc(),
                                                       [](AVPacket* p) { av_packet_free(&p); });
    std::unique_ptr<AVFrame, void (*)(AVFrame*)> pic(av_frame_alloc(),
                                                     [](AVFrame* f) { av_frame_free(&f); });
    // Takes out every picture that is ready. It runs after each packet because a decoder whose
    // output is not collected may refuse further input.
    auto receive = [&] {
        while (avcodec_receive_frame(ctx.get(), pic.get()) == 0) {
            Picture p{pic->width, pic->height, {}};
            for (int y = 0; y < pic->height; ++y) {
                // The decoder may pad its rows, so linesize can exceed the width; copying row by
                // row keeps the padding out of the picture.
                const auto* row = pic->data[0] + static_cast<std::ptrdiff_t>(y) * pic->linesize[0];
                p.luma.insert(p.luma.end(), row, row + pic->width);
            }
            out.push_back(std::move(p));
        }
    };
    for (const auto& f : frames) {
        // av_new_packet() also allocates the zeroed padding which the decoder may read past the
        // end of the data, so the payload is copied instead of being passed directly.
        if (av_new_packet(pkt.get(), static_cast<int>(f.payload.size())) < 0) break;
        std::memcpy(pkt->data, f.payload.data(), f.payload.size());
        const int sent = avcodec_send_packet(ctx.get(), pkt.get());
        av_packet_unref(pkt.get());
        if (sent < 0) {
            error = "frame " + std::to_string(f.index) + " refused by the decoder";
            return out;
        }
        receive();
    }
    // A null packet tells the decoder that the input is over, and it then gives out the pictures
    // it was still holding back.
    avcodec_send_packet(ctx.get(), nullptr);
    receive();
    return out;
}

bool is_synthetic_picture(const Bytes& payload, unsigned width, unsigned height, std::string& why) {
    // Four bytes to a pixel, with no padding between rows.
    const std::size_t row = std::size_t{width} * 4;
    if (payload.size() != row * height) {
        why = "a picture of " + std::to_string(payload.size()) + " bytes";
        return false;
    }
    const auto uniform = [&](unsigned y, std::uint8_t v) {
        return std::all_of(payload.begin() + static_cast<long>(y * row),
                           payload.begin() + static_cast<long>((y + 1) * row),
                           [v](std::uint8_t b) { return b == v; });
    };
    // The band never covers both the first and the last row.
    const std::uint8_t background = payload.front() != 0xFF ? payload.front() : payload.back();
    std::vector<unsigned> white;
    for (unsigned y = 0; y < height; ++y) {
        if (uniform(y, 0xFF)) {
            white.push_back(y);
        } else if (!uniform(y, background)) {
            why = "row " + std::to_string(y) + " is neither background nor band (" +
                  std::to_string(payload[y * row]) + " " +
                  std::to_string(payload[y * row + row - 1]) + " against " +
                  std::to_string(background) + ")";
            return false;
        }
    }
    // Here each row was found to be all 0xFF, so a band could not be told from the background and
    // there is nothing more to check.
    if (background == 0xFF) return true;
    // The band is a twentieth of the height, at least one row, and starts at a multiple of 6. At
    // height 1080 it has 54 rows; starting at row 1050 only 30 fit, which passes as a band cut off
    // by the bottom edge.
    const unsigned band = std::max(height / 20, 1u);
    const bool whole = white.size() == band;
    const bool cut = !white.empty() && white.back() == height - 1 && white.size() < band;
    // The last test proves the rows adjacent: rows 12 to 65 give 65 - 12 + 1 = 54, equal to their
    // number, while a gap would make the span larger.
    if (white.empty() || white.front() % 6 != 0 || !(whole || cut) ||
        white.back() - white.front() + 1 != white.size()) {
        why = std::to_string(white.size()) + " white rows, first " +
              (white.empty() ? "none" : std::to_string(white.front()));
        return false;
    }
    return true;
}

// --- audio ---

std::optional<AudioPacket> parse_audio(const Bytes& d) {
    // Accepts only a plain 12-byte RTP header: 0x80 means version 2 without padding, extension or
    // contributing sources, so the payload begins right at byte 12.
    if (d.size() < 12 || d[0] != 0x80) return std::nullopt;
    AudioPacket p;
    // Masks off the top bit, which in RTP is the marker and not part of the type.
    p.payload_type = d[1] & 0x7F;
    p.seq = static_cast<std::uint16_t>(d[2] << 8 | d[3]);
    p.timestamp = static_cast<std::uint32_t>(d[4]) << 24 | d[5] << 16 | d[6] << 8 | d[7];
    p.payload.assign(d.begin() + 12, d.end());
    return p;
}

std::optional<Bytes> decrypt_audio(const std::array<std::uint8_t, 16>& key, std::uint32_t key_id,
                                   const AudioPacket& packet) {
    std::array<std::uint8_t, 16> iv{};
    // The IV differs per packet: its first four bytes are key_id plus the sequence number in
    // big-endian order, and the rest stay zero. A key_id of 0x01020304 with packet 5 gives 01 02
    // 03 09. The sum wraps at 32 bits.
    const std::uint32_t seed = key_id + packet.seq;
    iv[0] = static_cast<std::uint8_t>(seed >> 24);
    iv[1] = static_cast<std::uint8_t>(seed >> 16);
    iv[2] = static_cast<std::uint8_t>(seed >> 8);
    iv[3] = static_cast<std::uint8_t>(seed);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    // One block larger than the input, which is the room OpenSSL asks for when decrypting with
    // padding on.
    Bytes out(packet.payload.size() + 16);
    int len = 0, tail = 0;
    // Padding is on by default, so the final step fails when the length is not a multiple of 16 or
    // the padding does not fit, as it mostly does not under a wrong key.
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) != 1 ||
        EVP_DecryptUpdate(ctx.get(), out.data(), &len, packet.payload.data(),
                          static_cast<int>(packet.payload.size())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &tail) != 1) {
        return std::nullopt;
    }
    out.resize(static_cast<std::size_t>(len + tail));
    return out;
}

// Recovers one lost packet of four from the first parity packet, which is the sum of each packet
// times its entry in kRow. XORing out the three known products and dividing by the lost one's
// coefficient leaves the lost bytes. The index lost must be 0 to 3.
Bytes rebuild_audio(const std::array<Bytes, 4>& ct, int lost, const Bytes& parity0) {
    static constexpr std::uint8_t kRow[4] = {0x77, 0x40, 0x38, 0x0E};
    Bytes out(parity0.size());
    const auto inv = gf().inv(kRow[lost]);
    for (std::size_t k = 0; k < out.size(); ++k) {
        std::uint8_t acc = parity0[k];
        for (int i = 0; i < 4; ++i) {
            // Packets shorter than the parity count as padded with zeros, which add nothing to the
            // sum. The result has the parity's length.
            if (i != lost && k < ct[static_cast<std::size_t>(i)].size()) {
                acc ^= gf().mul(kRow[i], ct[static_cast<std::size_t>(i)][k]);
            }
        }
        out[k] = gf().mul(inv, acc);
    }
    return out;
}

// Runs all packets through one decoder, which carries state from each to the next, so they must
// come in stream order. Samples are interleaved by channel; on an error the samples decoded so far
// are returned.
std::vector<float> decode_opus(const std::vector<Bytes>& packets, const OpusLayout& layout,
                               std::string& error) {
    std::vector<float> out;
    int rc = 0;
    std::unique_ptr<OpusMSDecoder, decltype(&opus_multistream_decoder_destroy)> dec(
        opus_multistream_decoder_create(48000, layout.channels, layout.streams, layout.coupled,
                                        layout.mapping.data(), &rc),
        opus_multistream_decoder_destroy);
    if (rc != OPUS_OK) {
        error = "cannot create the Opus decoder";
        return out;
    }
    const auto channels = static_cast<std::size_t>(layout.channels);
    // 5760 samples per channel are 120 ms at 48 kHz, the longest an Opus packet can last.
    std::vector<float> pcm(5760 * channels);
    for (const auto& p : packets) {
        const int n = opus_multistream_decode_float(
            dec.get(), p.data(), static_cast<opus_int32>(p.size()), pcm.data(), 5760, 0);
        if (n < 0) {
            error = std::string("opus decode: ") + opus_strerror(n);
            return out;
        }
        // The decoder reports samples per channel, so the count is multiplied: 240 samples in
        // stereo are 480 floats.
        out.insert(out.end(), pcm.begin(), pcm.begin() + static_cast<long>(n * channels));
    }
    return out;
}

// Measures one channel of interleaved samples. The pitch comes from counting upward zero
// crossings, one for each period of a simple tone: 44 crossings in 4800 frames are 440 Hz. One
// crossing more or less shifts that by 48000 / 4800 = 10 Hz, so longer input gives a finer result.
ToneFacts tone_of(const std::vector<float>& s, int channels, int channel) {
    ToneFacts t;
    const auto stride = static_cast<std::size_t>(channels);
    const auto at = static_cast<std::size_t>(channel);
    const std::size_t frames = s.size() / stride;
    if (frames < 2) return t;
    std::size_t rising = 0;
    double sum = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        const float v = s[i * stride + at];
        sum += static_cast<double>(v) * v;
        if (i && s[(i - 1) * stride + at] < 0 && v >= 0) ++rising;
    }
    t.rms = std::sqrt(sum / static_cast<double>(frames));
    t.hz = static_cast<double>(rising) * 48000.0 / static_cast<double>(frames);
    return t;
}

// --- control (ENet) ---

Bytes seal_control(const std::array<std::uint8_t, 16>& key, std::uint32_t seq,
                   const Bytes& plaintext) {
    // The nonce is built from seq in little-endian order plus two fixed letters at the end. GCM
    // loses its protection if a nonce repeats under one key, so each message needs its own seq.
    std::array<std::uint8_t, 12> iv{};
    for (int i = 0; i < 4; ++i)
        iv[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(seq >> (8 * i));
    iv[10] = 'C';
    iv[11] = 'C';
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    Bytes cipher(plaintext.size() + 16);
    std::array<std::uint8_t, 16> tag{};
    int len = 0, tail = 0;
    EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key.data(), iv.data());
    EVP_EncryptUpdate(ctx.get(), cipher.data(), &len, plaintext.data(),
                      static_cast<int>(plaintext.size()));
    EVP_EncryptFinal_ex(ctx.get(), cipher.data() + len, &tail);
    // The tag exists only after the final step, so it cannot be fetched earlier.
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag.data());
    cipher.resize(static_cast<std::size_t>(len + tail));
    // Counts the 4 bytes of seq, the 16 of the tag and the ciphertext, but not the four bytes in
    // front: 10 bytes of plaintext give 30 in the field and 34 on the wire. GCM ciphertext is as
    // long as its plaintext.
    const std::size_t length = 4 + 16 + plaintext.size();
    Bytes out = {0x01, 0x00, static_cast<std::uint8_t>(length),
                 static_cast<std::uint8_t>(length >> 8)};
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(seq >> (8 * i)));
    out.insert(out.end(), tag.begin(), tag.end());
    out.insert(out.end(), cipher.begin(), cipher.end());
    return out;
}

ControlClient::ControlClient(const std::array<std::uint8_t, 16>& key) : key_(key) {
    // The static makes the ENet setup run once for the process, however many clients are created.
    // If it fails, host_ is left unset and connect() returns false.
    static const bool ready = enet_initialize() == 0;
    if (ready) host_ = enet_host_create(nullptr, 1, 2, 0, 0);
}

ControlClient::~ControlClient() {
    // Frees the peer along with the host but does not tell the other side; disconnect() does that
    // and has to come first.
    if (host_) enet_host_destroy(static_cast<ENetHost*>(host_));
}

std::uint32_t connect_data(const RtspReply& setup) {
    const std::string text = setup.header("X-SS-Connect-Data");
    // Base 0 accepts both decimal and 0x-prefixed numbers; without the header the result is 0.
    return static_cast<std::uint32_t>(std::strtoul(text.c_str(), nullptr, 0));
}

// enet_host_connect() only starts the handshake, which advances while the host is serviced, so the
// loop runs until the connect event or the limit. Each round may wait 50 ms, by which the limit
// can be overrun slightly.
bool ControlClient::connect(std::chrono::milliseconds limit, std::uint32_t data) {
    if (!host_) return false;
    ENetAddress address{};
    enet_address_set_host_ip(&address, "127.0.0.1");
    address.port = 47999;
    peer_ = enet_host_connect(static_cast<ENetHost*>(host_), &address, 2, data);
    if (!peer_) return false;
    ENetEvent event;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (enet_host_service(static_cast<ENetHost*>(host_), &event, 50) > 0 &&
            event.type == ENET_EVENT_TYPE_CONNECT) {
            return true;
        }
    }
    return false;
}

// Uses up one sequence number per message, which keeps the nonces of seal_control() distinct.
// send_raw() leaves the counter alone.
void ControlClient::send(const Bytes& plaintext) {
    send_raw(seal_control(key_, seq_++, plaintext));
}

// Sends the bytes as they are, without sealing, and needs a peer from connect(). ENet copies the
// data into its packet; the flush sends it now instead of at the next service call.
void ControlClient::send_raw(const Bytes& bytes, std::uint8_t channel) {
    ENetPacket* packet = enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
    enet_peer_send(static_cast<ENetPeer*>(peer_), channel, packet);
    enet_host_flush(static_cast<ENetHost*>(host_));
}

// Runs for the full wait and returns the received messages in order, still sealed. ENet handles
// acknowledgements and its own pings only while serviced, so a connection that is to stay up needs
// this call regularly.
std::vector<Bytes> ControlClient::service(std::chrono::milliseconds wait) {
    std::vector<Bytes> out;
    ENetEvent event;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
        if (enet_host_service(static_cast<ENetHost*>(host_), &event, 20) <= 0) continue;
        if (event.type == ENET_EVENT_TYPE_RECEIVE) {
            out.emplace_back(event.packet->data, event.packet->data + event.packet->dataLength);
            // A received packet belongs to the caller, so it is freed once its bytes are copied.
            enet_packet_destroy(event.packet);
        }
    }
    return out;
}

bool ControlClient::disconnect() {
    if (!peer_) return false;
    enet_peer_disconnect(static_cast<ENetPeer*>(peer_), 0);
    // Cleared at once, so a second call returns false instead of disconnecting again.
    peer_ = nullptr;
    ENetEvent event;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline) {
        if (enet_host_service(static_cast<ENetHost*>(host_), &event, 20) <= 0) continue;
        // Messages may still arrive before the disconnect is confirmed; they are dropped, but
        // their packets have to be freed.
        if (event.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(event.packet);
        if (event.type == ENET_EVENT_TYPE_DISCONNECT) return true;
    }
    return false;
}

std::uint16_t ControlClient::local_port() const {
    // The host is created without an address, so the system assigns the port when the first
    // datagram goes out; ask after connect(). Zero is returned without a host or when the lookup
    // fails.
    ENetAddress local{};
    if (!host_ || enet_socket_get_address(static_cast<ENetHost*>(host_)->socket, &local) < 0) {
        return 0;
    }
    return local.port;
}

}  // namespace gse2e
