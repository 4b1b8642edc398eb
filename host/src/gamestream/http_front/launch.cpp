/*
 * Answers /launch, /resume and /cancel by changing the one launch session in AppState. Launch
 * builds a session from the query, while resume copies the stored one and replaces its key, owner
 * and stream secrets. Both store the result under the session's mutex, stop the streams of the
 * session it replaced and look at the pairing a second time before they reply with the RTSP
 * address. The parsers above the handlers fall back to defaults on bad input, except decode_rikey,
 * whose error each handler treats in its own way.
 */
#include "gamestream/http_front/launch.hpp"

#include <string.h>

#include <charconv>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "gamestream/http_front/nvhttp.hpp"
#include "gamestream/http_front/xml_reply.hpp"
#include "gamestream/state/advertised.hpp"
#include "gamestream/state/launch_end.hpp"
#include "strevalix/hex.hpp"
#include "strevalix/log.hpp"
#include "util/parse_unsigned.hpp"

namespace strevalix_host::nvhttp {

namespace {

using strevalix::log::kv;

std::string rtsp_url(const Host& host, bool sealed_rtsp) {
    return fmt::format("{}://{}:{}", sealed_rtsp ? "rtspenc" : "rtsp", host.local_ip.to_string(),
                       GAMESTREAM_RTSP_PORT);
}

std::string session_reply(const Host& host, bool sealed_rtsp, std::string_view last,
                          std::string_view value) {
    XmlReply reply("200");
    reply.element("sessionUrl0", rtsp_url(host, sealed_rtsp)).element(last, value);
    return std::move(reply).finish();
}

// The decoded bytes hold the key: wiped on every path out.
struct WipedBytes {
    std::vector<std::uint8_t> bytes;
    ~WipedBytes() {
        if (!bytes.empty()) ::explicit_bzero(bytes.data(), bytes.size());
    }
};

// A launch or resume draws new stream secrets: the streams still running
// answer only the old ping payload, which the client no longer knows, so
// they end as at TEARDOWN and the client's PLAY starts its own.
void stop_replaced_streams(AppState& app, std::string_view route) {
    if (stop_streams(app)) {
        SX_INFO(LOG_TARGET, fmt::format("{} — the replaced session's streams stop", route));
    }
}

}  // namespace

Result<std::array<std::uint8_t, 16>> decode_rikey(std::optional<std::string_view> value) {
    if (!value) return err("missing rikey");
    auto decoded = strevalix::from_hex(*value);
    if (!decoded) return err(Error(std::move(decoded.error())).context("rikey hex"));
    // Owned by the wiping holder before the length check, so a key that is too short is wiped as
    // well. With 40 hex digits, 20 bytes are held here and the first 16 are copied out.
    const WipedBytes bytes{std::move(*decoded)};
    std::array<std::uint8_t, 16> key{};
    if (bytes.bytes.size() < key.size()) return err("rikey too short");
    std::copy_n(bytes.bytes.begin(), key.size(), key.begin());
    return key;
}

Mode parse_mode(std::optional<std::string_view> value) {
    if (!value) return {};
    std::uint32_t parts[3] = {};
    std::string_view rest = *value;
    for (std::size_t i = 0; i < 3; ++i) {
        const std::size_t x = rest.find('x');
        // The first two numbers need an 'x' after them, the third does not. "1280x720x60" gives
        // 1280, 720 and 60; "1280x720" stops here at i = 1 and gives 1920x1080 at 60, not a mix of
        // sent and default values.
        if (x == std::string_view::npos && i < 2) return {};
        const auto number = parse_unsigned<std::uint32_t>(rest.substr(0, x));
        if (!number) return {};
        parts[i] = *number;
        rest = x == std::string_view::npos ? std::string_view{} : rest.substr(x + 1);
    }
    return {parts[0], parts[1], parts[2]};
}

std::int32_t parse_rikeyid(std::optional<std::string_view> value) {
    if (!value || value->empty()) return 0;
    std::string_view digits = *value;
    // from_chars accepts a leading '-' but no '+', so the plus is taken off by hand, and "+-5" has
    // to be turned away separately or it would read as -5.
    const bool plus = digits.front() == '+';
    if (plus) digits.remove_prefix(1);
    if (digits.empty() || (plus && digits.front() == '-')) return 0;
    std::int32_t out = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    // Covers both overflow and trailing text: "2147483648" is out of range and "12a" stops before
    // the end, so both give 0.
    if (ec != std::errc{} || end != digits.data() + digits.size()) return 0;
    return out;
}

bool speaks_sealed_rtsp(std::optional<std::string_view> corever) {
    // A missing or unreadable value counts as 0 and so means plain RTSP.
    return corever && parse_unsigned<std::uint32_t>(*corever).value_or(0) >= 1;
}

std::string launch_body(const Host& host, bool sealed_rtsp) {
    return session_reply(host, sealed_rtsp, "gamesession", "1");
}

std::string resume_body(const Host& host, bool sealed_rtsp) {
    return session_reply(host, sealed_rtsp, "resume", "1");
}

http::Response h_launch(AppState& app, const http::Request& req, const QueryParams& query) {
    if (!peer_is_paired(req.peer_cert, app))
        return refuse_unpaired(app, req, "launch rejected — client is not paired");
    auto key = decode_rikey(query.get("rikey"));
    if (!key) {
        SX_WARN(LOG_TARGET, "launch failed", kv("error", key.error().message()));
        return xml_response(std::string(REFUSAL_BODY));
    }
    const Mode mode = parse_mode(query.get("mode"));
    LaunchSession session;
    // The session now has its own copy of the key, so the local one is wiped right away.
    session.rikey = *key;
    ::explicit_bzero(key->data(), key->size());
    session.rikeyid = parse_rikeyid(query.get("rikeyid"));
    session.width = mode.width;
    session.height = mode.height;
    session.fps = mode.fps;
    const auto appid = query.get("appid");
    // An absent or unreadable appid launches app 1; it does not refuse the request.
    session.appid = appid ? parse_unsigned<std::uint32_t>(*appid).value_or(1) : 1;
    if (req.peer_addr) session.client_ip = req.peer_addr->endpoint.address();
    if (req.peer_cert) session.client_fingerprint = req.peer_cert->hex;
    session.sealed_rtsp = speaks_sealed_rtsp(query.get("corever"));
    const bool sealed_rtsp = session.sealed_rtsp;
    // Drawn before the session is stored: if this fails, the earlier session and its streams stay
    // as they were.
    if (auto drawn = draw_stream_secrets(session); !drawn) {
        SX_WARN(LOG_TARGET, "launch failed", kv("error", drawn.error().message()));
        return xml_response(std::string(REFUSAL_BODY));
    }
    // Kept aside because the session is moved from below, while the log line and end_launch_of
    // still need these values.
    const std::int32_t rikeyid = session.rikeyid;
    const std::string fingerprint = session.client_fingerprint;
    {
        // The lock covers the store alone and is released before the streams are stopped.
        std::lock_guard lock(app.launch_session.mutex);
        app.launch_session.value = std::move(session);
    }
    stop_replaced_streams(app, "launch");
    // An unpairing of this certificate since the check above looked for
    // its launch before it was stored: look at the pairing again.
    if (!peer_is_paired(req.peer_cert, app)) {
        end_launch_of(app, fingerprint);
        return refuse_unpaired(app, req, "launch rejected — client is not paired");
    }
    SX_INFO(LOG_TARGET,
            fmt::format("launch — session created; RTSP at {}", rtsp_url(app.host, sealed_rtsp)),
            kv("w", mode.width), kv("h", mode.height), kv("fps", mode.fps), kv("rikeyid", rikeyid));
    return xml_response(launch_body(app.host, sealed_rtsp));
}

http::Response h_resume(AppState& app, const http::Request& req, const QueryParams& query) {
    if (!peer_is_paired(req.peer_cert, app))
        return refuse_unpaired(app, req, "resume rejected — client is not paired");
    // A resuming client seals its control messages with the key it sends
    // now: the session takes it, with the resuming client as its owner and
    // fresh stream secrets for the SETUP that follows, and speaks sealed RTSP
    // when it says so now. Without a usable key the session stays as it is.
    auto key = decode_rikey(query.get("rikey"));
    std::string fingerprint;
    bool sealed_rtsp = false;
    {
        // Held from the look at the stored session to the write-back. Otherwise a launch could
        // store its session in between and have it overwritten by a copy of the older one.
        std::lock_guard lock(app.launch_session.mutex);
        if (!app.launch_session.value) return xml_response(std::string(REFUSAL_BODY));
        // Nothing was changed, so the reply follows the stored session's RTSP mode and not the
        // corever of this request.
        if (!key) return xml_response(resume_body(app.host, app.launch_session.value->sealed_rtsp));
        // Works on a copy: width, height, fps and appid carry over from the launch, and a failed
        // draw below leaves the stored session whole.
        LaunchSession resumed = *app.launch_session.value;
        resumed.rikey = *key;
        ::explicit_bzero(key->data(), key->size());
        resumed.rikeyid = parse_rikeyid(query.get("rikeyid"));
        // Cleared first, so that the earlier client's address does not remain when this request
        // carries none.
        resumed.client_ip.reset();
        if (req.peer_addr) resumed.client_ip = req.peer_addr->endpoint.address();
        resumed.client_fingerprint = req.peer_cert ? req.peer_cert->hex : std::string();
        resumed.sealed_rtsp = speaks_sealed_rtsp(query.get("corever"));
        sealed_rtsp = resumed.sealed_rtsp;
        if (auto drawn = draw_stream_secrets(resumed); !drawn) {
            SX_WARN(LOG_TARGET, "resume failed", kv("error", drawn.error().message()));
            return xml_response(std::string(REFUSAL_BODY));
        }
        // Read before the move, for end_launch_of after the lock is gone.
        fingerprint = resumed.client_fingerprint;
        app.launch_session.value = std::move(resumed);
    }
    stop_replaced_streams(app, "resume");
    // As for /launch: an unpairing since the check above may have missed
    // the session stored here.
    if (!peer_is_paired(req.peer_cert, app)) {
        end_launch_of(app, fingerprint);
        return refuse_unpaired(app, req, "resume rejected — client is not paired");
    }
    return xml_response(resume_body(app.host, sealed_rtsp));
}

http::Response h_cancel(AppState& app, const http::Request& req) {
    if (!peer_is_paired(req.peer_cert, app))
        return refuse_unpaired(app, req, "cancel rejected — client is not paired");
    // Any paired client may end the session: the certificate is checked against the paired list,
    // not against the session's owner. The reply is the same whether or not a session was stored.
    end_launch(app);
    SX_INFO(LOG_TARGET, "cancel — launch session cleared, streams stopping");
    return xml_response(std::string(CANCEL_BODY));
}

}  // namespace strevalix_host::nvhttp
