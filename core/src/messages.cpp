#include "strevalix/messages.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "msg_codec.hpp"

namespace strevalix {

using detail::get_u16;
using detail::get_u32;
using detail::get_u64;
using detail::has_magic;
using detail::put_magic;
using detail::put_u16;
using detail::put_u32;
using detail::put_u64;

std::string to_string(const Mode& mode) {
    return fmt::format("Mode {{ width: {}, height: {}, refresh_hz: {} }}", mode.width, mode.height,
                       mode.refresh_hz);
}

// ---------------------------------------------------------------------------
// GamepadPref

std::optional<GamepadPref> GamepadPref::from_u8(std::uint8_t v) {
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
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    for (std::string_view ws : kMultiByte) {
        if (at_end ? s.ends_with(ws) : s.starts_with(ws)) return ws.size();
    }
    return 0;
}

}  // namespace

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

// An optional text field: taken only when 1 <= len <= max, inside the body and valid UTF-8.
std::optional<std::string> optional_text(ByteView body, std::size_t start, std::size_t len,
                                         std::size_t max) {
    if (len < 1 || len > max || start + len > body.size()) return std::nullopt;
    ByteView bytes = body.subspan(start, len);
    if (!detail::valid_utf8(bytes)) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

Result<Hello> Hello::decode(ByteView body) {
    const std::size_t n = body.size();
    if (n < kMinSize || !has_magic(body, kSessionMagic)) {
        return fail(StrevalixError::invalid_arg("bad Hello"));
    }
    Hello h;
    h.abi_version = get_u32(body, 4);
    h.mode = Mode{get_u32(body, 8), get_u32(body, 12), get_u32(body, 16)};
    h.compositor = (n > 20 && body[20] < kCompositorCount) ? body[20] : 0;
    h.gamepad = (n > 21 && body[21] <= GamepadPref::SteamDeck) ? body[21] : 0;
    h.bitrate_kbps = n >= 26 ? get_u32(body, 22) : 0;

    std::size_t pos = 27;
    if (n >= 27) {
        const std::size_t l1 = body[26];
        h.device_name = optional_text(body, 27, l1, kMaxDeviceName);
        pos = 27 + l1;
    }
    std::size_t next = pos + 1;
    if (pos < n) {
        const std::size_t l2 = body[pos];
        h.launch_id = optional_text(body, pos + 1, l2, kMaxLaunchId);
        next = pos + 1 + l2;
    }
    h.video_caps = next < n ? body[next] : 0;
    if (next + 1 < n) {
        const std::uint8_t ch = body[next + 1];
        h.audio_channels = (ch == 6 || ch == 8) ? ch : 2;
    } else {
        h.audio_channels = 2;
    }
    return h;
}

Result<std::vector<std::uint8_t>> Hello::encode() const {
    auto text_ok = [](const std::optional<std::string>& t, std::size_t max) {
        if (!t) return true;
        const ByteView b(reinterpret_cast<const std::uint8_t*>(t->data()), t->size());
        return !t->empty() && t->size() <= max && detail::valid_utf8(b);
    };
    if (!text_ok(device_name, kMaxDeviceName) || !text_ok(launch_id, kMaxLaunchId)) {
        return fail(StrevalixError::invalid_arg("bad Hello"));
    }
    detail::Writer w(30 + kMaxDeviceName + kMaxLaunchId);
    w.magic(kSessionMagic);
    w.u32(abi_version);
    w.u32(mode.width);
    w.u32(mode.height);
    w.u32(mode.refresh_hz);
    w.u8(compositor);
    w.u8(gamepad);
    w.u32(bitrate_kbps);
    w.u8(device_name ? static_cast<std::uint8_t>(device_name->size()) : 0);
    if (device_name) w.text(*device_name);
    w.u8(launch_id ? static_cast<std::uint8_t>(launch_id->size()) : 0);
    if (launch_id) w.text(*launch_id);
    w.u8(video_caps);
    w.u8(audio_channels);
    return w.take();
}

// ---------------------------------------------------------------------------
// Welcome

void Welcome::set_bit_depth(std::uint8_t depth) {
    bit_depth = depth;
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

std::array<std::uint8_t, Welcome::kSize> Welcome::encode() const {
    std::array<std::uint8_t, kSize> b{};
    put_magic(&b[0], kSessionMagic);
    put_u32(&b[4], abi_version);
    put_u16(&b[8], udp_port);
    put_u32(&b[10], mode.width);
    put_u32(&b[14], mode.height);
    put_u32(&b[18], mode.refresh_hz);
    b[22] = gf16;
    b[23] = recovery_pct;
    put_u16(&b[24], max_data_per_block);
    put_u16(&b[26], shard_payload);
    b[28] = encrypt;
    std::copy(key.begin(), key.end(), &b[29]);
    put_u32(&b[45], nonce_salt);
    put_u32(&b[49], test_frames);
    b[53] = compositor;
    b[54] = gamepad;
    put_u32(&b[55], bitrate_kbps);
    b[59] = bit_depth;
    b[60] = color_primaries;
    b[61] = transfer;
    b[62] = matrix;
    b[63] = full_range;
    b[64] = chroma_format;
    b[65] = audio_channels;
    return b;
}

Result<Welcome> Welcome::decode(ByteView b) {
    if (b.size() != kSize || !has_magic(b, kSessionMagic)) {
        return fail(StrevalixError::invalid_arg("bad Welcome"));
    }
    Welcome w;
    w.abi_version = get_u32(b, 4);
    w.udp_port = get_u16(b, 8);
    w.mode = Mode{get_u32(b, 10), get_u32(b, 14), get_u32(b, 18)};
    w.gf16 = b[22];
    w.recovery_pct = b[23];
    w.max_data_per_block = get_u16(b, 24);
    w.shard_payload = get_u16(b, 26);
    w.encrypt = b[28];
    std::copy(&b[29], &b[29] + 16, w.key.begin());
    w.nonce_salt = get_u32(b, 45);
    w.test_frames = get_u32(b, 49);
    w.compositor = b[53];
    w.gamepad = b[54];
    w.bitrate_kbps = get_u32(b, 55);
    w.bit_depth = b[59];
    w.color_primaries = b[60];
    w.transfer = b[61];
    w.matrix = b[62];
    w.full_range = b[63];
    w.chroma_format = b[64];
    w.audio_channels = b[65];
    return w;
}

// ---------------------------------------------------------------------------
// Start

std::array<std::uint8_t, Start::kSize> Start::encode() const {
    std::array<std::uint8_t, kSize> b{};
    put_magic(&b[0], kSessionMagic);
    put_u16(&b[4], udp_port);
    return b;
}

Result<Start> Start::decode(ByteView body) {
    if (body.size() < kSize || !has_magic(body, kSessionMagic)) {
        return fail(StrevalixError::invalid_arg("bad Start"));
    }
    return Start{get_u16(body, 4)};
}

// ---------------------------------------------------------------------------
// Control messages

namespace {

template <std::size_t N>
std::array<std::uint8_t, N> control_head(std::uint8_t type) {
    std::array<std::uint8_t, N> b{};
    put_magic(&b[0], kControlMagic);
    b[4] = type;
    return b;
}

bool is_control(ByteView body, std::size_t size, std::uint8_t type) {
    return body.size() == size && has_magic(body, kControlMagic) && body[4] == type;
}

void put_mode(std::uint8_t* out, const Mode& m) {
    put_u32(out, m.width);
    put_u32(out + 4, m.height);
    put_u32(out + 8, m.refresh_hz);
}

Mode get_mode(ByteView b, std::size_t at) {
    return Mode{get_u32(b, at), get_u32(b, at + 4), get_u32(b, at + 8)};
}

}  // namespace

std::array<std::uint8_t, Reconfigure::kSize> Reconfigure::encode() const {
    auto b = control_head<kSize>(control_type::kReconfigure);
    put_mode(&b[5], mode);
    return b;
}

Result<Reconfigure> Reconfigure::decode(ByteView body) {
    if (!is_control(body, kSize, control_type::kReconfigure)) {
        return fail(StrevalixError::invalid_arg("bad Reconfigure"));
    }
    return Reconfigure{get_mode(body, 5)};
}

std::array<std::uint8_t, ReconfigureReply::kSize> ReconfigureReply::encode() const {
    auto b = control_head<kSize>(control_type::kReconfigureReply);
    b[5] = accepted ? 1 : 0;
    put_mode(&b[6], mode);
    return b;
}

Result<ReconfigureReply> ReconfigureReply::decode(ByteView body) {
    if (!is_control(body, kSize, control_type::kReconfigureReply)) {
        return fail(StrevalixError::invalid_arg("bad ReconfigureReply"));
    }
    return ReconfigureReply{body[5] != 0, get_mode(body, 6)};
}

std::array<std::uint8_t, KeyframeRequest::kSize> KeyframeRequest::encode() const {
    return control_head<kSize>(control_type::kKeyframeRequest);
}

Result<KeyframeRequest> KeyframeRequest::decode(ByteView body) {
    if (!is_control(body, kSize, control_type::kKeyframeRequest)) {
        return fail(StrevalixError::invalid_arg("bad KeyframeRequest"));
    }
    return KeyframeRequest{};
}

std::array<std::uint8_t, LossReport::kSize> LossReport::encode() const {
    auto b = control_head<kSize>(control_type::kLossReport);
    put_u32(&b[5], loss_ppm);
    return b;
}

Result<LossReport> LossReport::decode(ByteView body) {
    if (!is_control(body, kSize, control_type::kLossReport)) {
        return fail(StrevalixError::invalid_arg("bad LossReport"));
    }
    return LossReport{get_u32(body, 5)};
}

std::array<std::uint8_t, ProbeRequest::kSize> ProbeRequest::encode() const {
    auto b = control_head<kSize>(control_type::kProbeRequest);
    put_u32(&b[5], target_kbps);
    put_u32(&b[9], duration_ms);
    return b;
}

Result<ProbeRequest> ProbeRequest::decode(ByteView body) {
    if (!is_control(body, kSize, control_type::kProbeRequest)) {
        return fail(StrevalixError::invalid_arg("bad ProbeRequest"));
    }
    return ProbeRequest{get_u32(body, 5), get_u32(body, 9)};
}

std::array<std::uint8_t, ProbeResult::kSize> ProbeResult::encode() const {
    auto b = control_head<kSize>(control_type::kProbeResult);
    put_u64(&b[5], bytes_sent);
    put_u32(&b[13], au_count);
    put_u32(&b[17], duration_ms);
    put_u32(&b[21], wire_packets_sent);
    put_u32(&b[25], send_dropped);
    return b;
}

Result<ProbeResult> ProbeResult::decode(ByteView body) {
    if (!is_control(body, kSize, control_type::kProbeResult)) {
        return fail(StrevalixError::invalid_arg("bad ProbeResult"));
    }
    return ProbeResult{get_u64(body, 5), get_u32(body, 13), get_u32(body, 17), get_u32(body, 21),
                       get_u32(body, 25)};
}

std::array<std::uint8_t, ClockProbe::kSize> ClockProbe::encode() const {
    auto b = control_head<kSize>(control_type::kClockProbe);
    put_u64(&b[5], client_value);
    return b;
}

Result<ClockProbe> ClockProbe::decode(ByteView body) {
    if (!is_control(body, kSize, control_type::kClockProbe)) {
        return fail(StrevalixError::invalid_arg("bad ClockProbe"));
    }
    return ClockProbe{get_u64(body, 5)};
}

std::array<std::uint8_t, ClockReply::kSize> ClockReply::encode() const {
    auto b = control_head<kSize>(control_type::kClockReply);
    put_u64(&b[5], client_value);
    put_u64(&b[13], host_recv_ns);
    put_u64(&b[21], host_send_ns);
    return b;
}

Result<ClockReply> ClockReply::decode(ByteView body) {
    if (!is_control(body, kSize, control_type::kClockReply)) {
        return fail(StrevalixError::invalid_arg("bad ClockReply"));
    }
    return ClockReply{get_u64(body, 5), get_u64(body, 13), get_u64(body, 21)};
}

std::optional<ClientControlMessage> decode_control_message(ByteView body) {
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
    const std::size_t n = body.size();
    if (n < 6 || !has_magic(body, kControlMagic) || body[4] != control_type::kPairRequest) {
        return fail(StrevalixError::invalid_arg("bad PairRequest"));
    }
    const std::size_t l = body[5];
    if (l > kMaxDeviceName || n < 6 + l) {
        return fail(StrevalixError::invalid_arg("bad PairRequest name"));
    }
    if (n < 8 + l) return fail(StrevalixError::invalid_arg("truncated field"));
    const std::size_t m = get_u16(body, 6 + l);
    if (n < 8 + l + m) return fail(StrevalixError::invalid_arg("field overruns message"));
    if (n != 8 + l + m) return fail(StrevalixError::invalid_arg("trailing bytes"));
    PairRequest r;
    r.device_name = detail::utf8_lossy(body.subspan(6, l));
    r.spake2.assign(body.begin() + static_cast<std::ptrdiff_t>(8 + l), body.end());
    return r;
}

Result<std::vector<std::uint8_t>> PairRequest::encode() const {
    if (device_name.size() > kMaxDeviceName) {
        return fail(StrevalixError::invalid_arg("bad PairRequest name"));
    }
    if (spake2.size() > 0xFFFF) return fail(StrevalixError::invalid_arg("bad PairRequest"));
    detail::Writer w(8 + device_name.size() + spake2.size());
    w.magic(kControlMagic);
    w.u8(control_type::kPairRequest);
    w.u8(static_cast<std::uint8_t>(device_name.size()));
    w.text(device_name);
    w.u16(static_cast<std::uint16_t>(spake2.size()));
    w.bytes(spake2);
    return w.take();
}

std::vector<std::uint8_t> PairChallenge::encode(std::span<const std::uint8_t, 33> spake2,
                                                const PairConfirmation& host_confirmation) {
    detail::Writer w(39 + spake2.size());
    w.magic(kControlMagic);
    w.u8(control_type::kPairChallenge);
    w.u16(static_cast<std::uint16_t>(spake2.size()));
    w.bytes(spake2);
    w.bytes(host_confirmation);
    return w.take();
}

Result<PairChallenge> PairChallenge::decode(ByteView body) {
    const std::size_t n = body.size();
    if (n < 7 || !has_magic(body, kControlMagic) || body[4] != control_type::kPairChallenge) {
        return fail(StrevalixError::invalid_arg("bad PairChallenge"));
    }
    const std::size_t m = get_u16(body, 5);
    if (n != 39 + m) return fail(StrevalixError::invalid_arg("bad PairChallenge"));
    PairChallenge c;
    c.spake2.assign(body.begin() + 7, body.begin() + static_cast<std::ptrdiff_t>(7 + m));
    std::copy(body.begin() + static_cast<std::ptrdiff_t>(7 + m), body.end(),
              c.host_confirmation.begin());
    return c;
}

std::array<std::uint8_t, PairProof::kSize> PairProof::encode() const {
    auto b = control_head<kSize>(control_type::kPairProof);
    std::copy(client_confirmation.begin(), client_confirmation.end(), &b[5]);
    return b;
}

Result<PairProof> PairProof::decode(ByteView body) {
    if (!is_control(body, kSize, control_type::kPairProof)) {
        return fail(StrevalixError::invalid_arg("bad PairProof"));
    }
    PairProof p;
    std::copy(body.begin() + 5, body.end(), p.client_confirmation.begin());
    return p;
}

std::array<std::uint8_t, PairResult::kSize> PairResult::encode() const {
    auto b = control_head<kSize>(control_type::kPairResult);
    b[5] = paired ? 1 : 0;
    return b;
}

Result<PairResult> PairResult::decode(ByteView body) {
    if (!is_control(body, kSize, control_type::kPairResult)) {
        return fail(StrevalixError::invalid_arg("bad PairResult"));
    }
    return PairResult{body[5] == 1};
}

}  // namespace strevalix
