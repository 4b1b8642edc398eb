// Where an EI session's socket comes from: Mutter's own RemoteDesktop API,
// the RemoteDesktop portal, or a relay file naming an EIS socket (gamescope).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "error.hpp"
#include "util/unique_fd.hpp"

namespace strevalix_host::inject::ei {

using Clock = std::chrono::steady_clock;

// The time limits of one EI session; tests shorten them.
struct EiLimits {
    std::chrono::milliseconds setup{30'000};       // socket, context and handshake together
    std::chrono::milliseconds handshake{8'000};    // the handshake alone
    std::chrono::milliseconds watchdog{5'000};     // from connecting until a device resumes
    std::chrono::milliseconds relay_wait{15'000};  // the relay socket becoming connectable
    std::chrono::milliseconds relay_step{250};     // between two relay attempts
};

struct EisSource {
    enum class Kind {
        Portal,      // the RemoteDesktop portal's ConnectToEIS
        Mutter,      // Mutter's RemoteDesktop session's ConnectToEIS
        SocketFile,  // the relay file at `path` names the EIS socket
        Socket,      // an already connected socket (handed in by tests)
    };
    Kind kind = Kind::Portal;
    std::filesystem::path path;
    std::shared_ptr<UniqueFd> socket;

    static EisSource portal() { return {Kind::Portal, {}, {}}; }
    static EisSource mutter() { return {Kind::Mutter, {}, {}}; }
    static EisSource socket_file(std::filesystem::path p) {
        return {Kind::SocketFile, std::move(p), {}};
    }
    static EisSource connected(UniqueFd fd) {
        return {Kind::Socket, {}, std::make_shared<UniqueFd>(std::move(fd))};
    }
};

// A connected EIS socket and what must live as long as the session uses it
// (the D-Bus connection and session objects; nothing for a relay socket).
struct EisConnection {
    UniqueFd socket;
    std::shared_ptr<void> keep_alive;
};

// Each D-Bus call is limited to the time left before DEADLINE.
[[nodiscard]] Result<EisConnection> connect_mutter(Clock::time_point deadline);
// The wait for the user's answer ends at DEADLINE.
[[nodiscard]] Result<EisConnection> connect_portal(Clock::time_point deadline);
// Retries a missing file or socket, or a refused connection, every
// relay_step until relay_wait has passed. The file must be a regular file
// (not a link) in a directory that neither group nor others may write,
// owned by that directory's owner or root, and the socket's peer must be
// that owner or root. Each connect ends by then too (or by SETUP_DEADLINE
// when that comes first): a listener that never accepts is an error.
[[nodiscard]] Result<UniqueFd> connect_socket_file(
    const std::filesystem::path& relay, const EiLimits& limits,
    Clock::time_point setup_deadline = Clock::time_point::max());

// Connects the source (the three above, or the handed-in socket).
[[nodiscard]] Result<EisConnection> connect_source(const EisSource& source, const EiLimits& limits,
                                                   Clock::time_point deadline);

}  // namespace strevalix_host::inject::ei
