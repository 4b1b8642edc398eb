/*
 * Fills both secrets of a launch from one draw of 12 random bytes: 8 become the ping digits, 4 the
 * connect value.
 */
#include "gamestream/state/launch_session.hpp"

#include <string.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace strevalix_host {

Result<void> draw_stream_secrets(LaunchSession& session) {
    std::array<std::uint8_t, 8 + sizeof session.connect_data> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        // A signal may interrupt the call or a read may come up short, so the loop goes on until
        // all bytes are there.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            return err(Error(std::error_code(errno, std::generic_category()).message())
                           .context("draw stream secrets"));
        }
        got += static_cast<std::size_t>(n);
    }
    constexpr char digits[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < 8; ++i) {
        // The high half comes first: 0x3F gives '3', then 'F'.
        session.ping_payload[2 * i] = digits[bytes[i] >> 4];
        session.ping_payload[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    std::memcpy(&session.connect_data, bytes.data() + 8, sizeof session.connect_data);
    ::explicit_bzero(bytes.data(), bytes.size());
    return {};
}

}  // namespace strevalix_host
