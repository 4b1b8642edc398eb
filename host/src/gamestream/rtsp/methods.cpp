/*
 * Answers one parsed RTSP request with the complete reply text. ANNOUNCE stores the negotiated
 * settings in the shared state, SETUP binds the media ports and names them, PLAY raises the
 * running flags and hands settings and ports to the starters, and TEARDOWN lowers the flags. These
 * four serve only a peer whose address is that of the current launch, while OPTIONS and DESCRIBE
 * answer anyone. The launch and the two negotiated settings each sit behind a mutex of their own.
 */
#include "gamestream/rtsp/methods.hpp"

#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "audio_layout/opus_layout.hpp"
#include "gamestream/rtsp/negotiated.hpp"
#include "gamestream/state/peer_lines.hpp"
#include "gamestream/state/stream_flags.hpp"
#include "strevalix/log.hpp"

namespace strevalix_host::rtsp {

namespace {

using boost::asio::ip::tcp;
using strevalix::log::kv;
using Peer = std::optional<tcp::endpoint>;

constexpr std::string_view OK = "200 OK";
constexpr std::string_view UNAUTHORIZED = "401 Unauthorized";
constexpr std::string_view NOT_FOUND = "404 Not Found";
constexpr std::string_view NOT_IMPLEMENTED = "501 Not Implemented";

// "a=fmtp:97 surround-params=<channels><streams><coupled><mapping>"; the
// normal-quality surround forms send the mapping with its fourth entry
// moved to the end.
std::string surround_line(const OpusLayout& layout, bool high_quality) {
    // fmt prints std::uint8_t as a number, so 6 channels, 4 streams and 2 coupled give "642".
    // Nothing separates the fields, so each count must stay a single digit.
    std::string digits = fmt::format("{}{}{}", layout.channels, layout.streams, layout.coupled);
    std::string mapping;
    for (const std::uint8_t m : layout.mapping()) mapping += static_cast<char>('0' + m);
    // A mapping of 0 to 5 goes out as "012453" in normal quality and as "012345" in high quality.
    // Stereo has only two entries and skips the move.
    if (!high_quality && mapping.size() >= 3) {
        const char fourth = mapping[3];
        mapping.erase(3, 1);
        mapping += fourth;
    }
    return fmt::format("a=fmtp:97 surround-params={}{}\r\n", digits, mapping);
}

std::string build_description() {
    // Bit 0x01 only: the control stream is sealed with the 12-byte IV
    // (sequence, six zero bytes, the sender's marker); video and audio are
    // not sealed.
    std::string sdp =
        "a=x-ss-general.featureFlags:0\r\n"
        "a=x-ss-general.encryptionSupported:1\r\n"
        "a=x-ss-general.encryptionRequested:1\r\n"
        "sprop-parameter-sets=AAAAAU\r\n"
        "a=rtpmap:98 AV1/90000\r\n";
    // Stereo fills both places of its pair with the one layout, and its two lines come out the
    // same.
    const std::pair<const OpusLayout*, bool> walk[] = {{&OPUS_STEREO, false}, {&OPUS_STEREO, true},
                                                       {&OPUS_51, false},     {&OPUS_51_HQ, true},
                                                       {&OPUS_71, false},     {&OPUS_71_HQ, true}};
    for (const auto& [layout, high_quality] : walk) sdp += surround_line(*layout, high_quality);
    return sdp;
}

using strevalix::log::Level;

// Writes a line the request caused: within the log's budget unless the
// request came sealed under the launch key.
void say(AppState& app, const Request& req, const Peer& peer, Level level, std::string_view message,
         std::initializer_list<strevalix::log::Field> fields = {}) {
    // A request without a peer is passed on under the default-constructed address.
    write_peer_line(app, {peer ? peer->address() : boost::asio::ip::address(), req.sealed}, level,
                    LOG_TARGET, message, fields);
}

// Returns a copy, so the caller works on a steady snapshot without holding the mutex. The launch
// may end right afterwards, which is why PLAY reads it a second time.
std::optional<LaunchSession> current_launch(AppState& app) {
    std::lock_guard lock(app.launch_session.mutex);
    return app.launch_session.value;
}

// The launch session when the peer is the client that launched it (same
// address family and bytes).
std::optional<LaunchSession> launching_client(AppState& app, const Peer& peer) {
    auto launch = current_launch(app);
    // An address unknown on either side refuses the request. The port plays no part, so the
    // requests of one client may come over separate connections.
    if (!launch || !launch->client_ip || !peer || peer->address() != *launch->client_ip) {
        return std::nullopt;
    }
    return launch;
}

std::string announce(const Request& req, AppState& app, const Peer& peer) {
    if (!launching_client(app, peer)) return response_status(UNAUTHORIZED, req.cseq);
    const Attributes attrs = attribute_map(req.body);
    const Warn warn = [&](std::string_view message,
                          std::initializer_list<strevalix::log::Field> fields) {
        say(app, req, peer, Level::Warn, message, fields);
    };
    // When required video keys are missing, a config stored by an earlier ANNOUNCE stays in place
    // and the answer is still 200. The audio parameters below are stored in either case.
    if (auto cfg = stream_config(attrs, warn)) {
        say(app, req, peer, Level::Info, "RTSP ANNOUNCE — negotiated stream config",
            {kv("cfg", describe(*cfg))});
        std::lock_guard lock(app.negotiated_stream.mutex);
        app.negotiated_stream.value = *cfg;
    } else {
        say(app, req, peer, Level::Warn, "RTSP ANNOUNCE — missing required video config keys");
    }
    const AudioParams ap = audio_params(attrs, warn);
    say(app, req, peer, Level::Info, "RTSP ANNOUNCE — negotiated audio params",
        {kv("ap", describe(ap))});
    {
        std::lock_guard lock(app.negotiated_audio.mutex);
        app.negotiated_audio.value = ap;
    }
    return response_status(OK, req.cseq);
}

std::string peer_text(const Peer& peer) {
    if (!peer) return "None";
    return fmt::format("Some({})", fmt::streamed(*peer));
}

// The launch must have a client address, since it is dereferenced untested. SETUP ensures this
// through launching_client and PLAY by its own check before it starts anything.
gamestream::PingCheck ping_check(const LaunchSession& launch) {
    return {*launch.client_ip, launch.ping_payload};
}

// The port of a stream PLAY starts, leased to it before PLAY answers; none
// when it cannot be bound (the stream tries again and reports why).
gamestream::MediaLease media_lease(AppState& app, gamestream::MediaKind kind,
                                   const LaunchSession& launch) {
    auto lease = app.media_ports.lease(kind, ping_check(launch));
    return lease ? std::move(*lease) : gamestream::MediaLease{};
}

// The stream secrets go to the launching client alone.
std::string setup(const Request& req, AppState& app, const Peer& peer) {
    constexpr std::string_view marker = "streamid=";
    const std::size_t at = req.uri.find(marker);
    if (at == std::string::npos) return response_status(NOT_FOUND, req.cseq);
    // A URI ending in "streamid=video/0/0" leaves "video/0/0" here, and the cut at the slash makes
    // it "video". A second marker also ends the word; where neither is found, npos keeps the word
    // whole.
    std::string_view word = std::string_view(req.uri).substr(at + marker.size());
    word = word.substr(0, word.find(marker));
    word = word.substr(0, word.find('/'));
    std::uint16_t port = 0;
    // The name is resolved before the peer is checked, so an unknown stream is answered 404
    // whoever asks.
    if (word == "video") {
        port = VIDEO_PORT;
    } else if (word == "audio") {
        port = AUDIO_PORT;
    } else if (word == "control") {
        port = CONTROL_PORT;
    } else {
        return response_status(NOT_FOUND, req.cseq);
    }
    const auto launch = launching_client(app, peer);
    if (!launch) {
        say(app, req, peer, Level::Warn, "RTSP SETUP — refused: not the launching client",
            {kv("peer", peer_text(peer))});
        return response_status(UNAUTHORIZED, req.cseq);
    }
    const std::string transport = fmt::format("server_port={}", port);
    // Control returns before the media port code, which knows only video and audio. The temporary
    // from std::to_string lives until the return expression is complete, by when its text has been
    // copied into the reply.
    if (port == CONTROL_PORT) {
        return response_status(OK, req.cseq,
                               {{"Session", SESSION},
                                {"Transport", transport},
                                {"X-SS-Connect-Data", std::to_string(launch->connect_data)}});
    }
    // The port is bound and armed for the launch before the client learns
    // it: the client pings the audio port as soon as this answer comes,
    // before its PLAY.
    const auto kind =
        port == VIDEO_PORT ? gamestream::MediaKind::video : gamestream::MediaKind::audio;
    // A failed bind does not fail SETUP: the client still gets its 200 with the port, and PLAY
    // asks for a lease again.
    if (auto bound = app.media_ports.set_up(kind, ping_check(*launch)); !bound) {
        SX_WARN(LOG_TARGET, "RTSP SETUP — could not bind the stream's port", kv("port", port),
                kv("error", bound.error().message()));
    }
    // Taken by size, not up to a zero byte. The view points into `launch`, which lives until the
    // reply has been put together.
    const std::string_view payload(launch->ping_payload.data(), launch->ping_payload.size());
    return response_status(
        OK, req.cseq,
        {{"Session", SESSION}, {"Transport", transport}, {"X-SS-Ping-Payload", payload}});
}

void start_video(const std::shared_ptr<AppState>& app, const LaunchSession& launch,
                 const Starters& starters, const Request& req, const Peer& peer) {
    std::optional<StreamConfig> cfg;
    {
        // Copied out in a block of its own, so the mutex is free again before the flag is raised
        // and the starter runs.
        std::lock_guard lock(app->negotiated_stream.mutex);
        cfg = app->negotiated_stream.value;
    }
    // Tested before raise_video: the other way round, a PLAY without a usable ANNOUNCE would leave
    // the video flag raised with no stream started. The caller is not told, so PLAY goes on to
    // audio and can still answer 200.
    if (!cfg) {
        say(*app, req, peer, Level::Warn, "RTSP PLAY — no negotiated config (ANNOUNCE missing)");
        return;
    }
    const auto generation = raise_video(*app);
    if (!generation) {
        say(*app, req, peer, Level::Info, "RTSP PLAY — stream already running");
        return;
    }
    auto entry = gamestream::by_id(launch.appid);
    say(*app, req, peer, Level::Info, "RTSP PLAY — starting video stream",
        {kv("app", gamestream::debug_form(entry))});
    // `entry` is moved from here, so the log line that describes it has to come first.
    starters.video(VideoStart{app, *cfg, launch.appid, std::move(entry), *launch.client_ip,
                              *generation, launch.ping_payload,
                              media_lease(*app, gamestream::MediaKind::video, launch)});
}

void start_audio(const std::shared_ptr<AppState>& app, const LaunchSession& launch,
                 const Starters& starters, const Request& req, const Peer& peer) {
    const auto generation = raise_audio(*app);
    // No generation means that audio already runs; a repeated PLAY then leaves the running stream
    // alone.
    if (!generation) return;
    say(*app, req, peer, Level::Info, "RTSP PLAY — starting audio stream");
    // Leased before the lock below, so the mutex is not held while a port is bound. It is held
    // during the starter call, so that starter must not take the same mutex on this thread. Unlike
    // video, audio starts even when no ANNOUNCE came, with the parameters as they stand.
    auto media = media_lease(*app, gamestream::MediaKind::audio, launch);
    std::lock_guard lock(app->negotiated_audio.mutex);
    starters.audio(AudioStart{app, launch.rikey, launch.rikeyid, *launch.client_ip,
                              app->negotiated_audio.value, launch.ping_payload, *generation,
                              std::move(media)});
}

std::string play(const Request& req, const std::shared_ptr<AppState>& app, const Peer& peer,
                 const Starters& starters) {
    // The tests of launching_client are spelled out here so that a missing launch and a wrong
    // address get different log lines. This snapshot is also what the launch is compared with
    // after the start.
    const auto launch = current_launch(*app);
    if (!launch) {
        say(*app, req, peer, Level::Warn, "RTSP PLAY — refused: no paired `/launch` session",
            {kv("peer", peer_text(peer))});
        return response_status(UNAUTHORIZED, req.cseq);
    }
    if (!launch->client_ip || !peer) return response_status(UNAUTHORIZED, req.cseq);
    if (peer->address() != *launch->client_ip) {
        say(*app, req, peer, Level::Warn,
            "RTSP PLAY — refused: peer IP does not match the launching client",
            {kv("want", launch->client_ip->to_string()), kv("got", peer->address().to_string())});
        return response_status(UNAUTHORIZED, req.cseq);
    }
    start_video(app, *launch, starters, req, peer);
    start_audio(app, *launch, starters, req, peer);
    // A launch that ended meanwhile (cancel, stop, unpairing) may have
    // lowered the flags and let its ports go before they were raised and
    // leased here: do both again.
    if (current_launch(*app) != launch) {
        app->media_ports.release();
        app->video_running.exchange(false);
        app->audio_running.exchange(false);
        say(*app, req, peer, Level::Warn, "RTSP PLAY — refused: no paired `/launch` session",
            {kv("peer", peer_text(peer))});
        return response_status(UNAUTHORIZED, req.cseq);
    }
    return response_status(OK, req.cseq, {{"Session", SESSION}});
}

std::string teardown(const Request& req, AppState& app, const Peer& peer) {
    if (!launching_client(app, peer)) return response_status(UNAUTHORIZED, req.cseq);
    // Only the flags are lowered. The launch and the negotiated settings are left as they are, so
    // a later PLAY can use them without a new ANNOUNCE.
    app.video_running.exchange(false);
    app.audio_running.exchange(false);
    return response_status(OK, req.cseq);
}

}  // namespace

std::string_view sdp_description() {
    // Never destroyed: connection threads may still be writing it while the
    // process exits.
    static const std::string* const sdp = new std::string(build_description());
    // The first caller builds the string and concurrent first callers wait for it. It is not
    // changed afterwards, so the view stays valid for the life of the process.
    return *sdp;
}

std::string handle_request(const Request& req, const std::shared_ptr<AppState>& app,
                           const Peer& peer, const Starters& starters) {
    // Method names are compared exactly: "play" in lower case, like an empty method, falls through
    // to 501.
    if (req.method == "OPTIONS") {
        return response_status(OK, req.cseq,
                               {{"Public", "OPTIONS DESCRIBE SETUP ANNOUNCE PLAY TEARDOWN"}});
    }
    if (req.method == "DESCRIBE") {
        return response_status(OK, req.cseq, {{"Content-Type", "application/sdp"}},
                               sdp_description());
    }
    if (req.method == "SETUP") return setup(req, *app, peer);
    if (req.method == "ANNOUNCE") return announce(req, *app, peer);
    // PLAY gets the shared pointer itself, not a reference to the state, because it hands the
    // pointer on to the starters.
    if (req.method == "PLAY") return play(req, app, peer, starters);
    if (req.method == "TEARDOWN") return teardown(req, *app, peer);
    say(*app, req, peer, Level::Warn, "RTSP unsupported method", {kv("method", req.method)});
    return response_status(NOT_IMPLEMENTED, req.cseq);
}

}  // namespace strevalix_host::rtsp
