#include "gamestream/rtsp/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "gamestream/rtsp/connection_slots.hpp"
#include "gamestream/rtsp/message.hpp"
#include "gamestream/rtsp/negotiated.hpp"
#include "gamestream/rtsp/request_reader.hpp"
#include "gamestream/rtsp/sealed.hpp"
#include "gamestream/rtsp/sealed_sequences.hpp"
#include "gamestream/state/peer_lines.hpp"
#include "strevalix/log.hpp"
#include "util/log_throttle.hpp"
#include "util/named_thread.hpp"
#include "util/unique_fd.hpp"

namespace strevalix_host::rtsp {

namespace {

namespace ip = boost::asio::ip;
using Clock = std::chrono::steady_clock;
using strevalix::log::kv;

constexpr std::size_t READ_SIZE = 8192;
// Connections taken from the listener in one pass, before the connections
// already accepted are read again.
constexpr int ACCEPTS_PER_PASS = 64;

std::atomic<unsigned> RTSP_ACTIVE{0};

Error system_error(int code) {
    return Error(std::system_category().message(code));
}

// What every connection of the server shares.
struct Shared {
    std::shared_ptr<AppState> app;
    std::shared_ptr<const Starters> starters;
    std::shared_ptr<ConnectionSlots> slots;
    std::shared_ptr<SealedSequences> sequences;
    std::chrono::milliseconds deadline;
};

// One admitted connection and its share of the server: the socket, its
// place, one unit of RTSP_ACTIVE and the shared state, all released
// together.
struct Connection {
    UniqueFd socket;
    ip::tcp::endpoint peer;
    std::uint64_t place;
    Shared shared;

    Connection(UniqueFd s, ip::tcp::endpoint p, std::uint64_t pl, Shared sh)
        : socket(std::move(s)), peer(std::move(p)), place(pl), shared(std::move(sh)) {
        RTSP_ACTIVE.fetch_add(1);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        release_place();
        socket.reset();
        shared = {};
        RTSP_ACTIVE.fetch_sub(1);
    }
    void release_place() {
        if (shared.slots) shared.slots->release(place);
    }
};

// A connection waiting for its request, until its deadline.
struct Reading {
    std::unique_ptr<Connection> conn;
    Clock::time_point deadline;
    RequestReader reader;
    // The connection whose place this one took. It reads no more, and ends
    // unanswered once this one has its whole request or ends: a peer that
    // opens a connection the instant one of its own closes learns nothing
    // of the take while this one's request is on its way.
    std::unique_ptr<Connection> gave_way;
};

ip::tcp::endpoint endpoint_of(const sockaddr_storage& ss) {
    if (ss.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
        ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), in6.sin6_addr.s6_addr, bytes.size());
        return {ip::address_v6(bytes, in6.sin6_scope_id), ntohs(in6.sin6_port)};
    }
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    return {ip::address_v4(ntohl(in.sin_addr.s_addr)), ntohs(in.sin_port)};
}

// Writes all of `bytes` before `deadline`: the answer the peer must take.
Result<void> send_before(int fd, std::string_view bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return err(system_error(errno).context("RTSP write"));
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return err(system_error(ETIMEDOUT).context("RTSP write"));
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            return err(system_error(errno).context("RTSP write"));
        }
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

// Written within the log's budget unless it came sealed.
void log_request(const Request& req, const ip::address& peer, AppState& app) {
    const std::string body = req.body.empty() ? "" : "body: " + joined_lines(req.body);
    write_peer_line(app, {peer, req.sealed}, strevalix::log::Level::Info, LOG_TARGET,
                    fmt::format("RTSP {} | {}", joined_lines(req.headers), body),
                    {kv("method", req.method), kv("cseq", req.cseq)});
}

void warn_ended(AppState& app, const ip::address& peer, const Error& error) {
    write_peer_line(app, {peer}, strevalix::log::Level::Warn, LOG_TARGET, "RTSP connection ended",
                    {kv("error", error)});
}

void warn_dropped(AppState& app, const ip::address& peer) {
    write_peer_line(app, {peer}, strevalix::log::Level::Warn, LOG_TARGET,
                    "RTSP: too many concurrent connections — dropping",
                    {kv("peer", peer.to_string())});
}

// On a thread of its own: the answer to a whole request. The place is given
// back as soon as the answer is ready, before the client can see it, so
// that its next request finds the place free.
void answer(std::unique_ptr<Connection> conn, Opened opened) {
    const auto app = conn->shared.app;
    const ip::address peer = conn->peer.address();
    log_request(opened.request, peer, *app);
    std::string reply = handle_request(opened.request, app, conn->peer, *conn->shared.starters);
    if (opened.key) {
        reply = seal_reply(reply, opened.key->key, conn->shared.sequences->next_reply());
    }
    conn->release_place();
    const int fd = conn->socket.get();
    auto written = send_before(fd, reply, Clock::now() + conn->shared.deadline);
    ::shutdown(fd, SHUT_RDWR);
    conn.reset();
    if (!written) warn_ended(*app, peer, written.error());
}

// The accept thread: it accepts, places and reads every connection until
// its request is whole, and hands the request to a thread that answers it.
// One thread sees every connection, so that a request that has arrived is
// read before anything accepted after it may take its place.
class Acceptor {
  public:
    Acceptor(int listener, Shared shared) : listener_(listener), shared_(std::move(shared)) {}

    [[noreturn]] void run() {
        for (;;) pass();
    }

  private:
    void pass() {
        std::vector<pollfd> fds{{listener_, POLLIN, 0}};
        for (const auto& r : reading_) fds.push_back({r->conn->socket.get(), POLLIN, 0});
        if (::poll(fds.data(), fds.size(), poll_timeout()) < 0 && errno != EINTR) {
            SX_WARN(LOG_TARGET, "RTSP poll failed", kv("error", system_error(errno)));
        }
        // The sockets were polled in the order of `reading_`, which only
        // this pass changes, below.
        for (std::size_t i = 0; i < reading_.size(); ++i) {
            if (fds[i + 1].revents != 0 && !read_ready(*reading_[i])) reading_[i].reset();
        }
        const auto now = Clock::now();
        for (auto& r : reading_) {
            if (!r || now < r->deadline) continue;
            warn_ended(*shared_.app, r->conn->peer.address(),
                       system_error(ETIMEDOUT).context("RTSP read"));
            r.reset();
        }
        std::erase(reading_, nullptr);
        if (fds[0].revents != 0) accept_some();
    }

    // Until the earliest deadline of a connection still reading.
    int poll_timeout() const {
        if (reading_.empty()) return -1;
        auto first = reading_.front()->deadline;
        for (const auto& r : reading_) first = std::min(first, r->deadline);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now());
        return static_cast<int>(std::max<std::int64_t>(left.count(), 0));
    }

    // Reads what has arrived; true while the connection waits for more.
    bool read_ready(Reading& r) {
        const int fd = r.conn->socket.get();
        char chunk[READ_SIZE];
        for (;;) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            if (n < 0) {
                warn_ended(*shared_.app, r.conn->peer.address(),
                           system_error(errno).context("RTSP read"));
                return false;
            }
            // Closed before its request was whole: no answer, no line.
            if (n == 0) return false;
            auto opened = r.reader.add({chunk, static_cast<std::size_t>(n)});
            if (!opened) {
                warn_ended(*shared_.app, r.conn->peer.address(), opened.error());
                return false;
            }
            if (*opened) {
                hand_on(std::move(r.conn), std::move(**opened));
                return false;
            }
        }
    }

    void hand_on(std::unique_ptr<Connection> conn, Opened opened) {
        if (!shared_.slots->start_work(conn->place)) return;
        try {
            std::thread(answer, std::move(conn), std::move(opened)).detach();
        } catch (const std::system_error& e) {
            // The connection went with the failed thread's state.
            SX_WARN(LOG_TARGET, "RTSP connection ended", kv("error", e.what()));
        }
    }

    void accept_some() {
        for (int i = 0; i < ACCEPTS_PER_PASS; ++i) {
            sockaddr_storage ss{};
            socklen_t len = sizeof ss;
            // The peer's address comes with the connection: asked later, it
            // is gone once the peer has.
            UniqueFd socket(::accept4(listener_, reinterpret_cast<sockaddr*>(&ss), &len,
                                      SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (socket) {
                admit(std::move(socket), endpoint_of(ss));
                continue;
            }
            const int e = errno;
            if (e == EAGAIN || e == EWOULDBLOCK) return;
            if (e == EINTR || e == ECONNABORTED) continue;
            if (accept_failures_.next()) {
                SX_WARN(LOG_TARGET, "RTSP accept failed", kv("error", system_error(e)),
                        kv("failures", accept_failures_.count()));
            }
            // Out of descriptors or memory: the listener stays readable, so
            // wait a little rather than spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return;
        }
    }

    void admit(UniqueFd socket, const ip::tcp::endpoint& peer) {
        const auto admitted = shared_.slots->admit(peer.address());
        if (!admitted.place) {
            warn_dropped(*shared_.app, peer.address());
            return;
        }
        auto r = std::make_unique<Reading>(
            std::make_unique<Connection>(std::move(socket), peer, *admitted.place, shared_),
            Clock::now() + shared_.deadline, RequestReader(*shared_.app, *shared_.sequences),
            admitted.taken ? take_back(*admitted.taken) : nullptr);
        // Its request may be here already: read before the next accept.
        if (read_ready(*r)) reading_.push_back(std::move(r));
    }

    // The connection whose place was taken back: it reads no more.
    std::unique_ptr<Connection> take_back(std::uint64_t place) {
        const auto it = std::find_if(reading_.begin(), reading_.end(),
                                     [place](const auto& r) { return r->conn->place == place; });
        if (it == reading_.end()) return nullptr;
        warn_dropped(*shared_.app, (*it)->conn->peer.address());
        auto conn = std::move((*it)->conn);
        reading_.erase(it);
        return conn;
    }

    const int listener_;
    const Shared shared_;
    std::vector<std::unique_ptr<Reading>> reading_;
    DoublingCount accept_failures_;
};

Result<UniqueFd> listen_on(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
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
                   std::chrono::milliseconds deadline) {
    auto listener = listen_on(RTSP_PORT);
    if (!listener) return err(std::move(listener.error()));
    SX_INFO(LOG_TARGET, "RTSP listening", kv("port", RTSP_PORT));
    Shared shared{std::move(app), std::make_shared<const Starters>(std::move(starters)),
                  std::make_shared<ConnectionSlots>(
                      fair_share::Limits{MAX_CONNECTIONS, MAX_CONNECTIONS_PER_SOURCE}),
                  std::make_shared<SealedSequences>(), deadline};
    try {
        NamedThread thread("strevalix-rtsp", [fd = std::make_shared<UniqueFd>(std::move(*listener)),
                                              shared = std::move(shared)](std::stop_token) {
            Acceptor(fd->get(), shared).run();
        });
        thread.detach();
    } catch (const std::system_error& e) {
        return err(Error(e.what()).context("spawn RTSP thread"));
    }
    return {};
}

}  // namespace strevalix_host::rtsp
