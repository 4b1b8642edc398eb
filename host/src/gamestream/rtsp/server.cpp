#include "gamestream/rtsp/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "gamestream/rtsp/connection_slots.hpp"
#include "gamestream/rtsp/message.hpp"
#include "gamestream/rtsp/negotiated.hpp"
#include "gamestream/rtsp/sealed.hpp"
#include "gamestream/state/peer_lines.hpp"
#include "strevalix/log.hpp"
#include "util/named_thread.hpp"
#include "util/unique_fd.hpp"

namespace strevalix_host::rtsp {

namespace {

namespace ip = boost::asio::ip;
using Clock = std::chrono::steady_clock;
using strevalix::log::kv;

constexpr std::size_t READ_SIZE = 8192;

std::atomic<unsigned> RTSP_ACTIVE{0};

Error system_error(int code) {
    return Error(std::system_category().message(code));
}

// A copy of the launch key, wiped when it goes.
struct WipedKey {
    SealKey key{};
    WipedKey() = default;
    explicit WipedKey(const SealKey& k) : key(k) {}
    WipedKey(const WipedKey& other) : key(other.key) {}
    WipedKey& operator=(const WipedKey&) = default;
    ~WipedKey() { ::explicit_bzero(key.data(), key.size()); }
};

// The sequence numbers of sealed records. A client numbers its requests
// upwards: under one key each is accepted once, and only above the last
// (a copy replayed by another device opens, but is refused). The replies
// take numbers of one counter for the whole process, so that no IV is used
// twice under a key, whatever launches reuse it.
class SealedSequences {
  public:
    bool accept(const SealKey& key, std::uint32_t sequence) {
        std::lock_guard lock(mu_);
        if (key != key_.key) {
            key_ = WipedKey(key);
            last_ = 0;
        }
        if (sequence <= last_) return false;
        last_ = sequence;
        return true;
    }
    std::uint32_t next_reply() { return replies_.fetch_add(1) + 1; }

  private:
    std::mutex mu_;
    WipedKey key_;
    std::uint32_t last_ = 0;
    std::atomic<std::uint32_t> replies_{0};
};

// What every connection of the server shares.
struct Shared {
    std::shared_ptr<AppState> app;
    std::shared_ptr<const Starters> starters;
    std::shared_ptr<ConnectionSlots> slots;
    std::shared_ptr<SealedSequences> sequences;
    std::chrono::milliseconds request_deadline;
};

// One accepted connection and its share of the server: the socket, its slot,
// one unit of RTSP_ACTIVE and the shared state, all released together.
struct Connection {
    UniqueFd socket;
    std::optional<std::uint64_t> slot;
    Shared shared;

    Connection(UniqueFd s, std::uint64_t sl, Shared sh)
        : socket(std::move(s)), slot(sl), shared(std::move(sh)) {
        RTSP_ACTIVE.fetch_add(1);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        close();
        shared = {};
        RTSP_ACTIVE.fetch_sub(1);
    }
    // Before the client can see the end of the connection, so that its
    // next request finds the slot free.
    void release_slot() {
        if (slot) shared.slots->release(*slot);
        slot.reset();
    }
    // The slot goes first: an eviction shuts the socket down through it.
    void close() {
        release_slot();
        socket.reset();
    }
};

std::optional<ip::tcp::endpoint> peer_of(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
    if (ss.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
        return ip::tcp::endpoint(ip::address_v4(ntohl(in.sin_addr.s_addr)), ntohs(in.sin_port));
    }
    if (ss.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
        ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), in6.sin6_addr.s6_addr, bytes.size());
        return ip::tcp::endpoint(ip::address_v6(bytes, in6.sin6_scope_id), ntohs(in6.sin6_port));
    }
    return std::nullopt;
}

// Up to `size` bytes, waiting no later than `deadline`; 0 at end of stream,
// and once the connection no longer `held` its slot, whatever came since.
Result<std::size_t> receive_before(int fd, char* out, std::size_t size, Clock::time_point deadline,
                                   const std::function<bool()>& held) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return err(system_error(ETIMEDOUT));
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return err(system_error(errno));
        if (ready == 0) continue;
        if (!held()) return 0;
        const ssize_t n = ::recv(fd, out, size, 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR && errno != EAGAIN) return err(system_error(errno));
    }
}

// The key of the current launch when it speaks sealed RTSP.
std::optional<WipedKey> sealing_key(AppState& app) {
    std::lock_guard lock(app.launch_session.mutex);
    const auto& launch = app.launch_session.value;
    if (!launch || !launch->sealed_rtsp) return std::nullopt;
    return WipedKey(launch->rikey);
}

// One request as read, and the key its reply is sealed with when it came
// sealed.
struct Opened {
    Request request;
    std::optional<WipedKey> key;
};

// The request sealed at the start of `buffer`: nothing while incomplete.
Result<std::optional<Request>> take_sealed_request(std::string_view buffer, const SealKey& key,
                                                   SealedSequences& sequences) {
    auto record = take_sealed(buffer, key, BUFFER_LIMIT - SEALED_HEADER);
    if (!record) return err(std::move(record.error()));
    if (!*record) return std::nullopt;
    if (!sequences.accept(key, (*record)->sequence)) {
        return errf("RTSP sealed request {} already seen", (*record)->sequence);
    }
    auto request = take_request((*record)->plaintext);
    if (!request) return request;
    if (!*request) return err("RTSP sealed request incomplete");
    return request;
}

// What the first bytes say of the request against the launch: plain RTSP
// while the launch does not seal, sealed under its key while it does.
Result<std::optional<WipedKey>> expected_form(char first, AppState& app) {
    auto key = sealing_key(app);
    if (key && !starts_sealed(first)) return err("RTSP request not sealed under the launch key");
    if (!key && starts_sealed(first)) return err("RTSP sealed request without a sealed launch");
    return key;
}

// The first request on the connection; nothing when the client closes
// before it is complete.
Result<std::optional<Opened>> read_request(int fd, Clock::time_point deadline, const Shared& shared,
                                           const std::function<bool()>& held) {
    std::string buffer;
    char chunk[READ_SIZE];
    std::optional<WipedKey> key;
    for (;;) {
        if (!buffer.empty()) {
            auto request = key ? take_sealed_request(buffer, key->key, *shared.sequences)
                               : take_request(buffer);
            if (!request) return err(std::move(request.error()));
            if (*request) {
                (*request)->sealed = key.has_value();
                return Opened{std::move(**request), std::move(key)};
            }
        }
        auto n = receive_before(fd, chunk, sizeof chunk, deadline, held);
        if (!n) return err(std::move(n.error()).context("RTSP read"));
        if (*n == 0) return std::nullopt;
        if (buffer.empty()) {
            auto form = expected_form(chunk[0], *shared.app);
            if (!form) return err(std::move(form.error()));
            key = std::move(*form);
        }
        buffer.append(chunk, *n);
        if (buffer.size() > BUFFER_LIMIT) return err("RTSP message exceeds limit");
    }
}

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return err(system_error(errno).context("RTSP write"));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::string joined_lines(std::string_view text) {
    std::string out;
    for (;;) {
        const std::size_t at = text.find("\r\n");
        out += text.substr(0, at);
        if (at == std::string_view::npos) return out;
        out += " | ";
        text.remove_prefix(at + 2);
    }
}

ip::address address_of(const std::optional<ip::tcp::endpoint>& peer) {
    return peer ? peer->address() : ip::address();
}

// Written within the log's budget unless it came sealed.
void log_request(const Request& req, const std::optional<ip::tcp::endpoint>& peer, AppState& app) {
    const std::string body = req.body.empty() ? "" : "body: " + joined_lines(req.body);
    write_peer_line(app, {address_of(peer), req.sealed}, strevalix::log::Level::Info, LOG_TARGET,
                    fmt::format("RTSP {} | {}", joined_lines(req.headers), body),
                    {kv("method", req.method), kv("cseq", req.cseq)});
}

Result<void> handle_conn(Connection& conn, Clock::time_point deadline) {
    const int fd = conn.socket.get();
    const auto peer = peer_of(fd);
    const auto held = [&conn] { return conn.slot && conn.shared.slots->holds(*conn.slot); };
    auto opened = read_request(fd, deadline, conn.shared, held);
    if (!opened) return err(std::move(opened.error()));
    if (!*opened) return {};
    if (conn.slot) conn.shared.slots->complete(*conn.slot);
    const Request& request = (*opened)->request;
    log_request(request, peer, *conn.shared.app);
    std::string reply = handle_request(request, conn.shared.app, peer, *conn.shared.starters);
    if (const auto& key = (*opened)->key) {
        reply = seal_reply(reply, key->key, conn.shared.sequences->next_reply());
    }
    auto written = write_all(fd, reply);
    if (!written) return written;
    conn.release_slot();
    ::shutdown(fd, SHUT_RDWR);
    return {};
}

void serve_connection(std::unique_ptr<Connection> conn, Clock::time_point deadline) {
    const auto peer = peer_of(conn->socket.get());
    auto served = handle_conn(*conn, deadline);
    conn->close();
    if (!served) {
        write_peer_line(*conn->shared.app, {address_of(peer)}, strevalix::log::Level::Warn,
                        LOG_TARGET, "RTSP connection ended", {kv("error", served.error())});
    }
}

std::optional<ip::address> launching_address(AppState& app) {
    std::lock_guard lock(app.launch_session.mutex);
    if (!app.launch_session.value) return std::nullopt;
    return app.launch_session.value->client_ip;
}

void warn_dropped(AppState& app, const ip::address& peer) {
    write_peer_line(app, {peer}, strevalix::log::Level::Warn, LOG_TARGET,
                    "RTSP: too many concurrent connections — dropping",
                    {kv("peer", peer.to_string())});
}

void accept_loop(int listener, const Shared& shared) {
    for (;;) {
        UniqueFd socket(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        if (!socket) {
            // Peers' connections may keep it failing (no descriptor left).
            write_peer_line(*shared.app, {}, strevalix::log::Level::Warn, LOG_TARGET,
                            "RTSP accept failed", {kv("error", system_error(errno))});
            continue;
        }
        const auto deadline = Clock::now() + shared.request_deadline;
        const auto peer = peer_of(socket.get());
        const ip::address from = peer ? peer->address() : ip::address{};
        const auto admitted =
            shared.slots->admit(socket.get(), from, launching_address(*shared.app));
        if (admitted.evicted) warn_dropped(*shared.app, *admitted.evicted);
        if (!admitted.slot) {
            warn_dropped(*shared.app, from);
            continue;
        }
        auto conn = std::make_unique<Connection>(std::move(socket), *admitted.slot, shared);
        try {
            std::thread(serve_connection, std::move(conn), deadline).detach();
        } catch (const std::system_error& e) {
            // The connection was released with the failed thread's state.
            write_peer_line(*shared.app, {from}, strevalix::log::Level::Warn, LOG_TARGET,
                            "RTSP connection ended", {kv("error", e.what())});
        }
    }
}

Result<UniqueFd> listen_on(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return err(system_error(errno).context(fmt::format("bind RTSP 0.0.0.0:{}", port)));
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd.get(), SOMAXCONN) != 0) {
        return err(system_error(errno).context(fmt::format("bind RTSP 0.0.0.0:{}", port)));
    }
    return fd;
}

}  // namespace

unsigned active_connections() {
    return RTSP_ACTIVE.load();
}

Result<void> spawn(std::shared_ptr<AppState> app, Starters starters,
                   std::chrono::milliseconds request_deadline) {
    auto listener = listen_on(RTSP_PORT);
    if (!listener) return err(std::move(listener.error()));
    SX_INFO(LOG_TARGET, "RTSP listening", kv("port", RTSP_PORT));
    Shared shared{std::move(app), std::make_shared<const Starters>(std::move(starters)),
                  std::make_shared<ConnectionSlots>(MAX_CONNECTIONS),
                  std::make_shared<SealedSequences>(), request_deadline};
    try {
        NamedThread thread("strevalix-rtsp", [fd = std::make_shared<UniqueFd>(std::move(*listener)),
                                              shared = std::move(shared)](std::stop_token) {
            accept_loop(fd->get(), shared);
        });
        thread.detach();
    } catch (const std::system_error& e) {
        return err(Error(e.what()).context("spawn RTSP thread"));
    }
    return {};
}

}  // namespace strevalix_host::rtsp
