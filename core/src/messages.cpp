/*
 * Encodes and decodes the session, control and pairing messages. Each begins with a session or
 * control magic; after the control magic comes a type byte at offset 4. Where a field list is a
 * template, encode passes it a SpanWriter and decode a Reader, so both directions share one order.
 * Decoders check length, magic and type before they read fields, and report bad input as an error
 * result; decode_control_message tries several of them and gives nullopt when none accepts.
 */
#include "strevalix/messages.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <type_traits>

#include "msg_codec.hpp"

namespace strevalix {

using detail::has_magic;
using detail::Reader;
using detail::SpanWriter;

std::string to_string(const Mode& mode) {
    return fmt::format("Mode {{ width: {}, height: {}, refresh_hz: {} }}", mode.width, mode.height,
                       mode.refresh_hz);
}

namespace {

// Each message's fields in wire order, for a SpanWriter (encode, `M` const)
// and a Reader (decode) alike.
template <class IO, class M>
void mode_fields(IO& io, M& m) {
    // The order of these calls is the wire layout. Hello, Welcome, Reconfigure and
    // ReconfigureReply all use it, so a change here alters all four.
    io.u32(m.width);
    io.u32(m.height);
    io.u32(m.refresh_hz);
}

}  // namespace

// ---------------------------------------------------------------------------
// GamepadPref

std::optional<GamepadPref> GamepadPref::from_u8(std::uint8_t v) {
    // Relies on SteamDeck being the highest kind. One added after it would be refused here and
    // turned into 0 by Hello::decode until both checks are moved on.
    if (v > SteamDeck) return std::nullopt;
    return GamepadPref(static_cast<Kind>(v));
}

namespace {

// Length of the Unicode white-space character encoded at the start (or, with
// at_end, at the end) of s; 0 when there is none.
std::size_t white_space_len(std::string_view s, bool at_end) {
    static constexpr std::string_view kMultiByte[] = {
        "\xC2\x85",      // U+0085
        "\xC2\xA0",      // U+00A0
        "\xE1\x9A\x80",  // U+1680
        "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
        "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
        "\xE2\x80\x8A",  // U+2000..U+200A
        "\xE2\x80\xA8",  // U+2028
        "\xE2\x80\xA9",  // U+2029
        "\xE2\x80\xAF",  // U+202F
        "\xE2\x81\x9F",  // U+205F
        "\xE3\x80\x80",  // U+3000
    };
    if (s.empty()) return 0;
    const char c = at_end ? s.back() : s.front();
    // The range from tab to carriage return is U+0009..U+000D.
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    for (std::string_view ws : kMultiByte) {
        // A match at the end cannot begin inside another character, because the first byte of each
        // entry is a UTF-8 lead byte, never a continuation byte.
        if (at_end ? s.ends_with(ws) : s.starts_with(ws)) return ws.size();
    }
    return 0;
}

}  // namespace

// Trims white space, lowers ASCII letters and looks up the whole remaining word: " PS5\n" becomes
// "ps5" and gives DualSense. Prefixes do not count, so "xbox one" with a space is unknown. A name
// of white space only ends up empty and gives nullopt.
std::optional<GamepadPref> GamepadPref::from_name(std::string_view name) {
    while (std::size_t n = white_space_len(name, false)) name.remove_prefix(n);
    while (std::size_t n = white_space_len(name, true)) name.remove_suffix(n);
    std::string word(name);
    for (char& c : word) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    struct Entry {
        std::string_view word;
        Kind kind;
    };
    static constexpr Entry kWords[] = {
        {"auto", Auto},
        {"default", Auto},
        {"xbox", Xbox360},
        {"x360", Xbox360},
        {"xbox360", Xbox360},
        {"uinput", Xbox360},
        {"ds", DualSense},
        {"ps5", DualSense},
        {"dualsense", DualSense},
        {"xone", XboxOne},
        {"xbox1", XboxOne},
        {"series", XboxOne},
        {"xboxone", XboxOne},
        {"xbox-one", XboxOne},
        {"xboxseries", XboxOne},
        {"ds4", DualShock4},
        {"ps4", DualShock4},
        {"dualshock", DualShock4},
        {"dualshock4", DualShock4},
        {"steamcon", SteamController},
        {"steamcontroller", SteamController},
        {"steam-controller", SteamController},
        {"deck", SteamDeck},
        {"steamdeck", SteamDeck},
        {"steam-deck", SteamDeck},
    };
    for (const Entry& e : kWords) {
        if (e.word == word) return GamepadPref(e.kind);
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Hello

namespace {

// An optional text field behind its length byte: taken only when
// 1 <= len <= max, inside the body and valid UTF-8. The cursor passes the
// field whether it is taken or not.
std::optional<std::string> optional_text(Reader& r, std::size_t max) {
    std::uint8_t len = 0;
    if (!r.u8(len)) return std::nullopt;
    const auto bytes = r.take(len);
    // An absent field (length 0) and an unusable one look the same to the caller, and neither
    // makes the Hello fail.
    if (!bytes || len < 1 || len > max || !detail::valid_utf8(*bytes)) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

}  // namespace

Result<Hello> Hello::decode(ByteView body) {
    // Only a minimum length is required, and bytes after the last known field are left unread, so
    // a Hello can grow at its end without being refused here.
    if (body.size() < kMinSize || !has_magic(body, kSessionMagic)) {
        return fail(StrevalixError::invalid_arg("bad Hello"));
    }
    // Past the fixed 20 bytes every field is optional: a read past the end
    // leaves the default.
    Reader r(body, 4);
    Hello h;
    r.u32(h.abi_version);
    mode_fields(r, h.mode);
    std::uint8_t compositor = 0;
    std::uint8_t gamepad = 0;
    r.u8(compositor);
    r.u8(gamepad);
    // An unknown compositor or gamepad number falls back to 0 instead of rejecting the client's
    // Hello.
    h.compositor = compositor < kCompositorCount ? compositor : 0;
    h.gamepad = gamepad <= GamepadPref::SteamDeck ? gamepad : 0;
    r.u32(h.bitrate_kbps);
    h.device_name = optional_text(r, kMaxDeviceName);
    h.launch_id = optional_text(r, kMaxLaunchId);
    r.u8(h.video_caps);
    // Starting from 2 makes a missing byte mean two channels; values other than 6 and 8 end up as
    // 2 as well.
    std::uint8_t channels = 2;
    r.u8(channels);
    h.audio_channels = (channels == 6 || channels == 8) ? channels : 2;
    return h;
}

Result<std::vector<std::uint8_t>> Hello::encode() const {
    auto text_ok = [](const std::optional<std::string>& t, std::size_t max) {
        if (!t) return true;
        const ByteView b(reinterpret_cast<const std::uint8_t*>(t->data()), t->size());
        // A text that is present but empty is refused, since its length byte 0 would be read back
        // as absent.
        return !t->empty() && t->size() <= max && detail::valid_utf8(b);
    };
    if (!text_ok(device_name, kMaxDeviceName) || !text_ok(launch_id, kMaxLaunchId)) {
        return fail(StrevalixError::invalid_arg("bad Hello"));
    }
    auto text_size = [](const std::optional<std::string>& t) { return t ? t->size() : 0; };
    // The 30 bytes are magic 4, ABI version 4, mode 12, compositor and gamepad 2, bitrate 4, two
    // length bytes, video caps 1 and audio channels 1. The texts come on top.
    std::vector<std::uint8_t> out(30 + text_size(device_name) + text_size(launch_id));
    SpanWriter w(out);
    w.magic(kSessionMagic);
    w.u32(abi_version);
    mode_fields(w, mode);
    w.u8(compositor);
    w.u8(gamepad);
    w.u32(bitrate_kbps);
    for (const auto* t : {&device_name, &launch_id}) {
        // An absent text still writes its length byte, as 0, so the fields behind it can be found.
        w.u8(static_cast<std::uint8_t>(text_size(*t)));
        if (*t) w.text(**t);
    }
    w.u8(video_caps);
    w.u8(audio_channels);
    // Catches a size sum that no longer matches the fields written. It needs updating together
    // with them.
    assert(w.full());
    return out;
}

// ---------------------------------------------------------------------------
// Welcome

void Welcome::set_bit_depth(std::uint8_t depth) {
    bit_depth = depth;
    // Only 10 selects the BT.2020 and PQ set; any other depth, 12 included, is signalled as
    // BT.709. Set the depth through this method so that the four fields agree. Range and chroma
    // format are left as they were.
    if (depth == 10) {
        color_primaries = 9;                           // BT.2020
        transfer = std::to_underlying(Transfer::kPq);  // SMPTE ST 2084
        matrix = 9;                                    // BT.2020 non-constant luminance
    } else {
        color_primaries = 1;  // BT.709
        transfer = std::to_underlying(Transfer::kBt709);
        matrix = 1;
    }
}

// The result depends only on the Welcome and the role, so two ends that build it from the same
// Welcome get the same key, salt and block settings and differ only in `role`.
Config Welcome::to_config(Role role) const {
    Config c;
    std::copy(key.begin(), key.end(), c.key);
    c.shard_payload = shard_payload;
    c.max_frame_bytes = kWelcomeMaxFrameBytes;
    c.nonce_salt = nonce_salt;
    c.reserved = 0;
    c.max_data_per_block = max_data_per_block;
    c.recovery_pct = recovery_pct;
    c.gf16 = gf16;
    c.role = role;
    c.stream_tag = 1;
    c.encrypt = encrypt;
    return c;
}

namespace {

template <class IO, class W>
void welcome_fields(IO& io, W& w) {
    // Magic and fields take 50 bytes plus the key. A field added here changes kSize too, and
    // decode() then refuses a Welcome of the former length.
    io.u32(w.abi_version);
    io.u16(w.udp_port);
    mode_fields(io, w.mode);
    io.u8(w.gf16);
    io.u8(w.recovery_pct);
    io.u16(w.max_data_per_block);
    io.u16(w.shard_payload);
    io.u8(w.encrypt);
    io.bytes(w.key);
    io.u32(w.nonce_salt);
    io.u32(w.test_frames);
    io.u8(w.compositor);
    io.u8(w.gamepad);
    io.u32(w.bitrate_kbps);
    io.u8(w.bit_depth);
    io.u8(w.color_primaries);
    io.u8(w.transfer);
    io.u8(w.matrix);
    io.u8(w.full_range);
    io.u8(w.chroma_format);
    io.u8(w.audio_channels);
}

}  // namespace

std::array<std::uint8_t, Welcome::kSize> Welcome::encode() const {
    std::array<std::uint8_t, kSize> b{};
    SpanWriter w(b);
    w.magic(kSessionMagic);
    welcome_fields(w, *this);
    assert(w.full());
    return b;
}

Result<Welcome> Welcome::decode(ByteView b) {
    // The length must match exactly, unlike Hello and Start, which accept a longer body. With the
    // full length present no read below can run short, so their results are not checked.
    if (b.size() != kSize || !has_magic(b, kSessionMagic)) {
        return fail(StrevalixError::invalid_arg("bad Welcome"));
    }
    Welcome w;
    Reader r(b, 4);
    welcome_fields(r, w);
    return w;
}

// ---------------------------------------------------------------------------
// Start

std::array<std::uint8_t, Start::kSize> Start::encode() const {
    std::array<std::uint8_t, kSize> b{};
    SpanWriter w(b);
    w.magic(kSessionMagic);
    w.u16(udp_port);
    return b;
}

Result<Start> Start::decode(ByteView body) {
    // Bytes after the port are ignored.
    if (body.size() < kSize || !has_magic(body, kSessionMagic)) {
        return fail(StrevalixError::invalid_arg("bad Start"));
    }
    Start s;
    Reader(body, 4).u16(s.udp_port);
    return s;
}

// ---------------------------------------------------------------------------
// Control messages

namespace {

// The fields after the magic and the type byte.
template <class IO, class M>
void control_fields(IO& io, M& m) {
    using T = std::remove_const_t<M>;
    // The message type picks its branch at compile time, so encode_control and decode_control need
    // no code of their own for each message.
    if constexpr (std::is_same_v<T, Reconfigure>) {
        mode_fields(io, m.mode);
    } else if constexpr (std::is_same_v<T, ReconfigureReply>) {
        io.flag(m.accepted);
        mode_fields(io, m.mode);
    } else if constexpr (std::is_same_v<T, LossReport>) {
        io.u32(m.loss_ppm);
    } else if constexpr (std::is_same_v<T, ProbeRequest>) {
        io.u32(m.target_kbps);
        io.u32(m.duration_ms);
    } else if constexpr (std::is_same_v<T, ProbeResult>) {
        io.u64(m.bytes_sent);
        io.u32(m.au_count);
        io.u32(m.duration_ms);
        io.u32(m.wire_packets_sent);
        io.u32(m.send_dropped);
    } else if constexpr (std::is_same_v<T, ClockProbe>) {
        io.u64(m.client_value);
    } else if constexpr (std::is_same_v<T, ClockReply>) {
        io.u64(m.client_value);
        io.u64(m.host_recv_ns);
        io.u64(m.host_send_ns);
    } else if constexpr (std::is_same_v<T, PairProof>) {
        io.bytes(m.client_confirmation);
    } else {
        // A message type without a branch of its own fails to compile here instead of being sent
        // with no fields.
        static_assert(std::is_same_v<T, KeyframeRequest>);
    }
}

// A control message of one fixed length: magic, type byte, fields.
template <class M>
std::array<std::uint8_t, M::kSize> encode_control(const M& m, std::uint8_t type) {
    // kSize is five bytes for magic and type plus the fields: 9 for LossReport with its one u32,
    // 29 for ProbeResult with one u64 and four u32.
    std::array<std::uint8_t, M::kSize> b{};
    SpanWriter w(b);
    w.magic(kControlMagic);
    w.u8(type);
    control_fields(w, m);
    assert(w.full());
    return b;
}

bool is_control(ByteView body, std::size_t size, std::uint8_t type) {
    // The length test comes first, so body[4] is read only when the body has the expected size,
    // which must be at least 5.
    return body.size() == size && has_magic(body, kControlMagic) && body[4] == type;
}

template <class M>
Result<M> decode_control(ByteView body, std::uint8_t type, const char* error) {
    // The exact length is settled here, so the reads below cannot run short and their results are
    // not checked. `error` is the text for a wrong length, magic or type alike.
    if (!is_control(body, M::kSize, type)) return fail(StrevalixError::invalid_arg(error));
    M m;
    Reader r(body, 5);
    control_fields(r, m);
    return m;
}

}  // namespace

std::array<std::uint8_t, Reconfigure::kSize> Reconfigure::encode() const {
    // The type constant here and the one in the matching decode() must be the same; the compiler
    // cannot tell when they differ. This holds for each pair below.
    return encode_control(*this, control_type::kReconfigure);
}

Result<Reconfigure> Reconfigure::decode(ByteView body) {
    return decode_control<Reconfigure>(body, control_type::kReconfigure, "bad Reconfigure");
}

std::array<std::uint8_t, ReconfigureReply::kSize> ReconfigureReply::encode() const {
    return encode_control(*this, control_type::kReconfigureReply);
}

Result<ReconfigureReply> ReconfigureReply::decode(ByteView body) {
    return decode_control<ReconfigureReply>(body, control_type::kReconfigureReply,
                                            "bad ReconfigureReply");
}

std::array<std::uint8_t, KeyframeRequest::kSize> KeyframeRequest::encode() const {
    // There are no fields: the type byte is the whole request, in a body of five bytes.
    return encode_control(*this, control_type::kKeyframeRequest);
}

Result<KeyframeRequest> KeyframeRequest::decode(ByteView body) {
    return decode_control<KeyframeRequest>(body, control_type::kKeyframeRequest,
                                           "bad KeyframeRequest");
}

std::array<std::uint8_t, LossReport::kSize> LossReport::encode() const {
    return encode_control(*this, control_type::kLossReport);
}

Result<LossReport> LossReport::decode(ByteView body) {
    return decode_control<LossReport>(body, control_type::kLossReport, "bad LossReport");
}

std::array<std::uint8_t, ProbeRequest::kSize> ProbeRequest::encode() const {
    return encode_control(*this, control_type::kProbeRequest);
}

Result<ProbeRequest> ProbeRequest::decode(ByteView body) {
    return decode_control<ProbeRequest>(body, control_type::kProbeRequest, "bad ProbeRequest");
}

std::array<std::uint8_t, ProbeResult::kSize> ProbeResult::encode() const {
    return encode_control(*this, control_type::kProbeResult);
}

Result<ProbeResult> ProbeResult::decode(ByteView body) {
    return decode_control<ProbeResult>(body, control_type::kProbeResult, "bad ProbeResult");
}

std::array<std::uint8_t, ClockProbe::kSize> ClockProbe::encode() const {
    return encode_control(*this, control_type::kClockProbe);
}

Result<ClockProbe> ClockProbe::decode(ByteView body) {
    return decode_control<ClockProbe>(body, control_type::kClockProbe, "bad ClockProbe");
}

std::array<std::uint8_t, ClockReply::kSize> ClockReply::encode() const {
    return encode_control(*this, control_type::kClockReply);
}

Result<ClockReply> ClockReply::decode(ByteView body) {
    return decode_control<ClockReply>(body, control_type::kClockReply, "bad ClockReply");
}

std::optional<ClientControlMessage> decode_control_message(ByteView body) {
    // Each decoder accepts only its own type byte, so at most one can succeed and the order does
    // not matter. Replies, probe results and pairing messages are not tried and give nullopt.
    if (auto m = Reconfigure::decode(body)) return *m;
    if (auto m = KeyframeRequest::decode(body)) return *m;
    if (auto m = LossReport::decode(body)) return *m;
    if (auto m = ProbeRequest::decode(body)) return *m;
    if (auto m = ClockProbe::decode(body)) return *m;
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Pairing messages

Result<PairRequest> PairRequest::decode(ByteView body) {
    // Six bytes cover magic, type and the name's length byte, so reading that length cannot fail.
    if (body.size() < 6 || !has_magic(body, kControlMagic) ||
        body[4] != control_type::kPairRequest) {
        return fail(StrevalixError::invalid_arg("bad PairRequest"));
    }
    Reader r(body, 5);
    std::uint8_t name_len = 0;
    r.u8(name_len);
    const auto name = r.take(name_len);
    // The name must both keep to the limit and lie inside the body. Length 0 is allowed here,
    // unlike in the texts of Hello::encode.
    if (name_len > kMaxDeviceName || !name) {
        return fail(StrevalixError::invalid_arg("bad PairRequest name"));
    }
    std::uint16_t spake2_len = 0;
    if (!r.u16(spake2_len)) return fail(StrevalixError::invalid_arg("truncated field"));
    const auto spake2 = r.take(spake2_len);
    if (!spake2) return fail(StrevalixError::invalid_arg("field overruns message"));
    // The two lengths must account for the whole body: a 3-byte name and 33 bytes of spake2 need
    // exactly 44.
    if (r.remaining() != 0) return fail(StrevalixError::invalid_arg("trailing bytes"));
    PairRequest req;
    // Bytes that are not valid UTF-8 do not fail the request; the name goes through a conversion
    // instead.
    req.device_name = detail::utf8_lossy(*name);
    req.spake2.assign(spake2->begin(), spake2->end());
    return req;
}

Result<std::vector<std::uint8_t>> PairRequest::encode() const {
    if (device_name.size() > kMaxDeviceName) {
        return fail(StrevalixError::invalid_arg("bad PairRequest name"));
    }
    // The length travels as a u16, so a longer value would be cut by the cast below.
    if (spake2.size() > 0xFFFF) return fail(StrevalixError::invalid_arg("bad PairRequest"));
    // The 8 bytes are magic 4, type 1, name length 1 and spake2 length 2.
    std::vector<std::uint8_t> out(8 + device_name.size() + spake2.size());
    SpanWriter w(out);
    w.magic(kControlMagic);
    w.u8(control_type::kPairRequest);
    w.u8(static_cast<std::uint8_t>(device_name.size()));
    w.text(device_name);
    w.u16(static_cast<std::uint16_t>(spake2.size()));
    w.bytes(spake2);
    assert(w.full());
    return out;
}

std::vector<std::uint8_t> PairChallenge::encode(std::span<const std::uint8_t, 33> spake2,
                                                const PairConfirmation& host_confirmation) {
    // The 39 bytes are magic 4, type 1, length 2 and the confirmation 32; with the 33 of spake2
    // the message has 72.
    std::vector<std::uint8_t> out(39 + spake2.size());
    SpanWriter w(out);
    w.magic(kControlMagic);
    w.u8(control_type::kPairChallenge);
    w.u16(static_cast<std::uint16_t>(spake2.size()));
    w.bytes(spake2);
    w.bytes(host_confirmation);
    assert(w.full());
    return out;
}

Result<PairChallenge> PairChallenge::decode(ByteView body) {
    // Seven bytes cover magic, type and the u16 length, so the read of `spake2_len` cannot fail.
    if (body.size() < 7 || !has_magic(body, kControlMagic) ||
        body[4] != control_type::kPairChallenge) {
        return fail(StrevalixError::invalid_arg("bad PairChallenge"));
    }
    Reader r(body, 5);
    std::uint16_t spake2_len = 0;
    r.u16(spake2_len);
    PairChallenge c;
    // Equality rules out both a short body and trailing bytes. It also guarantees that the two
    // reads below succeed, which is why `spake2` is dereferenced without a test. The length need
    // not be 33 here.
    if (r.remaining() != spake2_len + c.host_confirmation.size()) {
        return fail(StrevalixError::invalid_arg("bad PairChallenge"));
    }
    const auto spake2 = r.take(spake2_len);
    c.spake2.assign(spake2->begin(), spake2->end());
    r.bytes(c.host_confirmation);
    return c;
}

std::array<std::uint8_t, PairProof::kSize> PairProof::encode() const {
    return encode_control(*this, control_type::kPairProof);
}

Result<PairProof> PairProof::decode(ByteView body) {
    return decode_control<PairProof>(body, control_type::kPairProof, "bad PairProof");
}

std::array<std::uint8_t, PairResult::kSize> PairResult::encode() const {
    std::array<std::uint8_t, kSize> b{};
    SpanWriter w(b);
    w.magic(kControlMagic);
    w.u8(control_type::kPairResult);
    w.flag(paired);
    return b;
}

// Only 1 means paired.
Result<PairResult> PairResult::decode(ByteView body) {
    if (!is_control(body, kSize, control_type::kPairResult)) {
        return fail(StrevalixError::invalid_arg("bad PairResult"));
    }
    // Another value, such as 2, decodes as not paired instead of making the message an error. The
    // exact size checked above puts body[5] in range.
    return PairResult{body[5] == 1};
}

}  // namespace strevalix
