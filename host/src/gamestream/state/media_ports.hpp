// The media ports of the current launch. RTSP SETUP binds the video or audio
// port (unless a stream still holds it) and arms it for the launch, so the
// client's first ping, which it may send before PLAY, is queued for the
// stream PLAY starts; PLAY leases the ports armed for its launch to the
// streams it starts before it answers. A port stays bound while the launch
// lasts or a stream holds it, and passes from an ending stream to the one
// that replaces it without a moment unbound.
//
//   app.media_ports.set_up(MediaKind::audio, check);          // SETUP
//   auto lease = app.media_ports.lease(MediaKind::video, check); // PLAY
//   app.media_ports.release();                                 // the launch ended
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "error.hpp"
#include "gamestream/state/media_port.hpp"

namespace strevalix_host::gamestream {

enum class MediaKind { video, audio };

inline constexpr std::uint16_t kVideoMediaPort = 47998;
inline constexpr std::uint16_t kAudioMediaPort = 48000;

// A stream's share of a media port: the socket, and the pings that are its.
struct MediaLease {
    std::shared_ptr<MediaPort> port;
    PingMark mark;
};

class MediaPorts {
  public:
    // The port of `kind`, bound when no stream holds it, armed for `check`
    // from now on.
    Result<std::shared_ptr<MediaPort>> set_up(MediaKind kind, const PingCheck& check);
    // The port of `kind` as SETUP armed it for `check` (bound and armed now
    // when it was not), claimed for a stream that starts.
    Result<MediaLease> lease(MediaKind kind, const PingCheck& check);
    // The launch ended: its ports close once no stream holds them.
    void release();

    // The port numbers to bind, for tests (0: the system's choice).
    void bind_to(std::uint16_t video, std::uint16_t audio);
    // The number `kind` is bound to, or would be.
    std::uint16_t number(MediaKind kind) const;

  private:
    struct Slot {
        std::uint16_t number;
        strevalix::MediaClass media_class;
        // Held for the launch.
        std::shared_ptr<MediaPort> kept;
        // The one bound, while anyone holds it.
        std::weak_ptr<MediaPort> live;
    };
    Slot& slot(MediaKind kind) { return kind == MediaKind::video ? video_ : audio_; }
    // The slot's port, bound when none is live. Under `mu_`.
    Result<std::shared_ptr<MediaPort>> bound(Slot& s);

    // Held while a port is bound or armed (a bind, a few socket options, a
    // read of what waits); taken before the port's own locks.
    mutable std::mutex mu_;
    Slot video_{kVideoMediaPort, strevalix::MediaClass::Video, {}, {}};
    Slot audio_{kAudioMediaPort, strevalix::MediaClass::Audio, {}, {}};
};

}  // namespace strevalix_host::gamestream
