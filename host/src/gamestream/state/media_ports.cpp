/*
 * Keeps one slot for video and one for audio, each with a strong pointer for the launch and a weak
 * one that finds the port while anyone holds it. set_up and lease both get their port from
 * bound(), so either can come first. release() drops only the strong pointers, so a running stream
 * keeps its socket.
 */
#include "gamestream/state/media_ports.hpp"

namespace strevalix_host::gamestream {

Result<std::shared_ptr<MediaPort>> MediaPorts::bound(Slot& s) {
    // After release() a stream may still hold the port; reusing it avoids binding the same number
    // twice, and the new launch takes a strong pointer again.
    if (auto live = s.live.lock()) {
        s.kept = live;
        return live;
    }
    auto opened = MediaPort::open(s.number, s.media_class);
    if (!opened) return err(std::move(opened.error()));
    s.kept = *opened;
    s.live = *opened;
    return opened;
}

Result<std::shared_ptr<MediaPort>> MediaPorts::set_up(MediaKind kind, const PingCheck& check) {
    std::lock_guard lock(mu_);
    auto port = bound(slot(kind));
    if (!port) return port;
    if (auto ok = (*port)->arm(check); !ok) return err(std::move(ok.error()));
    return port;
}

Result<MediaLease> MediaPorts::lease(MediaKind kind, const PingCheck& check) {
    std::lock_guard lock(mu_);
    auto port = bound(slot(kind));
    if (!port) return err(std::move(port.error()));
    // Arming a second time would move the starting mark past pings that came since SETUP, so a
    // port already armed for this check is only claimed.
    if (!(*port)->armed_for(check)) {
        if (auto ok = (*port)->arm(check); !ok) return err(std::move(ok.error()));
    }
    return MediaLease{*port, (*port)->claim()};
}

void MediaPorts::release() {
    std::lock_guard lock(mu_);
    video_.kept.reset();
    audio_.kept.reset();
}

void MediaPorts::bind_to(std::uint16_t video, std::uint16_t audio) {
    std::lock_guard lock(mu_);
    video_.number = video;
    audio_.number = audio;
}

std::uint16_t MediaPorts::number(MediaKind kind) const {
    std::lock_guard lock(mu_);
    const Slot& s = kind == MediaKind::video ? video_ : audio_;
    if (auto live = s.live.lock()) return live->port();
    return s.number;
}

}  // namespace strevalix_host::gamestream
