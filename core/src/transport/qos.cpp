/*
 * Tunes a media socket by raising its kernel buffers and, when an environment variable asks for
 * it, marking its packets by media class; both are best effort, so a refused option is at most
 * logged and the caller is not told.
 */
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "strevalix/log.hpp"
#include "strevalix/transport.hpp"

namespace strevalix {

namespace {
constexpr const char* kQosTarget = "strevalix_core::transport::qos";
}

void set_media_qos(int fd, MediaClass cls) {
    const char* v = std::getenv("STREVALIX_DSCP");
    if (v == nullptr) return;
    const std::string_view value(v);
    if (value != "1" && value != "on" && value != "true") return;
    const int c = static_cast<int>(cls);
    // Both marks follow from the numeric value of the class: 0 gives TOS 0xA0 (DSCP 40) and
    // priority 5, 1 gives TOS 0xC0 (DSCP 48) and priority 6. Renumbering MediaClass would change
    // them.
    const int tos = 0xA0 + 0x20 * c;
    const int priority = 5 + c;
    const char* name = cls == MediaClass::Video ? "Video" : "Audio";
    if (::setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos) != 0) {
        SX_DEBUG(kQosTarget, "set IP_TOS (DSCP) failed — QoS marking skipped",
                 log::kv("error", IoError::last_os_error().to_string()), log::kv("class", name));
    }
    if (::setsockopt(fd, SOL_SOCKET, SO_PRIORITY, &priority, sizeof priority) != 0) {
        SX_DEBUG(kQosTarget, "set SO_PRIORITY failed",
                 log::kv("error", IoError::last_os_error().to_string()));
    }
}

void grow_socket_buffers(int fd) {
    const int target = 32 * 1024 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &target, sizeof target);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &target, sizeof target);
    // The kernel may cap a request and still report success, so the sizes are read back and the
    // smaller one decides. If either read fails, granted stays 0 and the warning is logged.
    int snd = 0, rcv = 0;
    socklen_t len = sizeof snd;
    long granted = 0;
    if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, &len) == 0) {
        len = sizeof rcv;
        if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, &len) == 0) granted = std::min(snd, rcv);
    }
    if (granted >= 8 * 1024 * 1024) return;
    SX_WARN(
        kQosTarget,
        "UDP socket buffer capped well below target — high-resolution streaming may drop frames; "
        "raise net.core.wmem_max / net.core.rmem_max (Linux) for clean 4K/5K",
        log::kv("granted_kb", granted / 1024));
}

}  // namespace strevalix
