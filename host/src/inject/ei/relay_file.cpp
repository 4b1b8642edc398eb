// The relay-file source: the file names the EIS socket, absolute or relative
// to XDG_RUNTIME_DIR.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "inject/ei/log_target.hpp"
#include "inject/ei/sources.hpp"
#include "strevalix/log.hpp"
#include "util/session_store.hpp"
#include "util/text.hpp"
#include "util/unix_connect.hpp"

namespace strevalix_host::inject::ei {
namespace {

using strevalix::log::kv;

// A relay file is one path; anything longer is not one.
constexpr std::size_t kMaxRelayFile = 4096;

// Polls a relay file until the socket it names accepts a connection. Each attempt reads the file
// afresh, resolves its text to a path, connects, and compares the peer's uid with the owner of the
// file's directory. An attempt ends in one of three ways: a socket, a retry for conditions that
// may pass as the server starts, or an error that stops the loop at once. One deadline bounds both
// the loop and each connect.
enum class Step { Retry, Done };

// A default-constructed Attempt means "try again" and holds no socket; fatal outcomes travel as
// the Result's error instead.
struct Attempt {
    Step step = Step::Retry;
    UniqueFd socket;
};

// Reads the relay file after checking who may have written it. Nothing when
// it does not exist (yet); an error when it must be refused.
Result<std::optional<std::string>> read_relay(const std::filesystem::path& relay) {
    struct stat link_st {};
    if (::lstat(relay.c_str(), &link_st) == 0 && S_ISLNK(link_st.st_mode)) {
        return errf("EIS relay file {} is a symlink — refusing to follow it", relay.string());
    }
    // O_NOFOLLOW catches a link put in place after the lstat above, reported as ELOOP. O_NONBLOCK
    // keeps the open from hanging on a FIFO, which the file type check then refuses.
    UniqueFd fd(::open(relay.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) {
        if (errno == ELOOP) {
            return errf("EIS relay file {} is a symlink — refusing to follow it", relay.string());
        }
        // Other open failures, not just a missing file, count as "not there yet" and are retried
        // until the deadline.
        return std::optional<std::string>{};
    }
    struct stat st {};
    // Examines the opened descriptor, not the path, so the result describes the very file that is
    // read below.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return errf("EIS relay file {} is not a regular file", relay.string());
    }
    // A bare name such as "eis" has an empty parent path and means the current directory.
    const auto dir = relay.parent_path().empty() ? std::filesystem::path(".") : relay.parent_path();
    struct stat dir_st {};
    if (::stat(dir.c_str(), &dir_st) != 0) {
        return errf("EIS relay file {}: its directory cannot be examined", relay.string());
    }
    // Either write bit is enough to refuse: 0755 passes, 0775 does not, and neither does 1777, as
    // the sticky bit is not considered.
    if (dir_st.st_mode & (S_IWGRP | S_IWOTH)) {
        return errf("EIS relay file {} is in a directory that others may write", relay.string());
    }
    if (st.st_uid != dir_st.st_uid && st.st_uid != 0) {
        return errf("EIS relay file {} is owned by uid {}, not by its directory's owner",
                    relay.string(), st.st_uid);
    }
    std::string text;
    std::array<char, 512> buf;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::optional<std::string>{};
        if (n == 0) break;
        text.append(buf.data(), static_cast<std::size_t>(n));
        // Checked after each chunk, so at most 4096 + 512 bytes are ever held. The limit counts
        // untrimmed text, including a final newline.
        if (text.size() > kMaxRelayFile) {
            return errf("EIS relay file {} is too long to name a socket", relay.string());
        }
    }
    return std::optional<std::string>{std::move(text)};
}

// The uid the relay file's peer must have besides root.
Result<uid_t> relay_owner(const std::filesystem::path& relay) {
    const auto dir = relay.parent_path().empty() ? std::filesystem::path(".") : relay.parent_path();
    struct stat dir_st {};
    if (::stat(dir.c_str(), &dir_st) != 0) {
        return errf("EIS relay file {}: its directory cannot be examined", relay.string());
    }
    return dir_st.st_uid;
}

// The caller keeps last_logged across attempts, so a path is logged when it first appears or
// changes, not on every poll.
Result<Attempt> attempt(const std::filesystem::path& relay, std::string& last_logged,
                        Clock::time_point deadline) {
    auto text = read_relay(relay);
    if (!text) return err(std::move(text.error()));
    if (!*text) return Attempt{};
    const std::string name(text::trim(**text));
    // The file may exist before its writer has filled it, so blank content is a reason to wait.
    if (name.empty()) return Attempt{};
    std::string socket_path;
    if (name.front() == '/') {
        socket_path = name;
    } else {
        // Looked up only for relative names: "eis-0" under /run/user/1000 becomes
        // /run/user/1000/eis-0.
        const auto runtime = session_var("XDG_RUNTIME_DIR");
        if (!runtime)
            return errf("XDG_RUNTIME_DIR unset (needed to resolve EIS socket '{}')", name);
        socket_path = (std::filesystem::path(*runtime) / name).string();
    }
    if (socket_path != last_logged) {
        SX_INFO(kLogTarget, "libei: connecting to EIS socket", kv("socket", socket_path));
        last_logged = socket_path;
    }
    auto sock = connect_unix(socket_path, deadline);
    if (!sock) {
        const int e = sock.error();
        // The socket file is missing, or it exists with nobody listening; both can change while
        // the server starts.
        if (e == ENOENT || e == ECONNREFUSED) return Attempt{};
        // The connect was given the overall deadline, so a timeout leaves no time for another
        // attempt.
        if (e == ETIMEDOUT) {
            return errf("connect EIS socket {}: no connection accepted within the wait",
                        socket_path);
        }
        return errf("connect EIS socket {}: {}", socket_path, std::strerror(e));
    }
    auto owner = relay_owner(relay);
    if (!owner) return err(std::move(owner.error()));
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies these credentials, so the check does not depend on anything the peer
    // sends. It comes before the socket is handed out; on a mismatch the connection is dropped.
    if (::getsockopt(sock->get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        return errf("connect EIS socket {}: {}", socket_path, std::strerror(errno));
    }
    if (cred.uid != *owner && cred.uid != 0) {
        return errf("EIS socket {} named by {} belongs to uid {}, not to the relay file's owner",
                    socket_path, relay.string(), cred.uid);
    }
    return Attempt{Step::Done, std::move(*sock)};
}

}  // namespace

Result<UniqueFd> connect_socket_file(const std::filesystem::path& relay, const EiLimits& limits,
                                     Clock::time_point setup_deadline) {
    // The earlier limit wins: with a 15 s relay wait and 10 s of setup left, polling stops after
    // 10 s. The default setup deadline is the clock's maximum, which leaves relay_wait in charge.
    const auto deadline = std::min(setup_deadline, Clock::now() + limits.relay_wait);
    std::string last_logged;
    for (;;) {
        auto a = attempt(relay, last_logged, deadline);
        if (!a) return err(std::move(a.error()));
        if (a->step == Step::Done) return std::move(a->socket);
        // Tested after the attempt, so even an expired deadline allows one try. The sleep below is
        // not shortened to fit, so the loop can run about one relay_step past the deadline.
        if (Clock::now() >= deadline) {
            return errf(
                "EIS socket from {} never became connectable (gamescope not up, or its EIS "
                "crashed)",
                relay.string());
        }
        std::this_thread::sleep_for(limits.relay_step);
    }
}

}  // namespace strevalix_host::inject::ei
