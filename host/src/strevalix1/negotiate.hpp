// Stream negotiation: the client's Hello is settled into a Welcome (mode,
// compositor, gamepad kind, bitrate, audio, bit depth, chroma, error
// correction, data-plane port and session key), sent, and answered by the
// client's Start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "strevalix/messages.hpp"
#include "strevalix/quic.hpp"
#include "strevalix1/options.hpp"
#include "util/runtime.hpp"
#include "util/unique_fd.hpp"
#include "vdisplay/compositor.hpp"

namespace strevalix_host::strevalix1 {

// Gamepad kinds by their wire value.
inline constexpr std::uint8_t kPadAuto = 0;
inline constexpr std::uint8_t kPadXbox360 = 1;
inline constexpr std::uint8_t kPadDualSense = 2;
inline constexpr std::uint8_t kPadXboxOne = 3;
inline constexpr std::uint8_t kPadDualShock4 = 4;
inline constexpr std::uint8_t kPadSteamController = 5;
inline constexpr std::uint8_t kPadSteamDeck = 6;

// "auto", "xbox360", "dualsense", "xboxone", "dualshock4", "steamcontroller",
// "steamdeck".
std::string_view gamepad_word(std::uint8_t kind);

// The host's side of the negotiation: what the Hello is settled against.
struct NegotiationSettings {
    Strevalix1Source source = Strevalix1Source::Synthetic;
    std::uint32_t frames = 300;
    bool host_wants_10bit = false;             // STREVALIX_10BIT
    bool host_wants_444 = false;               // STREVALIX_444
    std::optional<std::string> gamepad_word;   // STREVALIX_GAMEPAD, raw
    std::optional<std::string> steam_force;    // STREVALIX_STEAM_FORCE, raw
    std::optional<std::uint8_t> fec_override;  // fec_static_override()
    std::filesystem::path uhid = "/dev/uhid";
    std::filesystem::path hid_devices = "/sys/bus/hid/devices";
    // Whether this host can encode HEVC 4:4:4; blocking, asked on the
    // blocking pool only when both sides want 4:4:4.
    std::function<bool()> can_encode_444;
    // Looks a library id up; absent when the library does not know it.
    std::function<std::optional<std::string>(std::string_view)> launch_command;

    // The settings of this process: the CFG snapshot, the session store and
    // the real device paths.
    static NegotiationSettings from_host(const Strevalix1Options& options);
};

// STREVALIX_FEC_PCT: a fixed recovery percentage (at most 90), else nothing.
std::optional<std::uint8_t> parse_fec_pct(const std::optional<std::string>& raw);
std::optional<std::uint8_t> fec_static_override();

std::uint32_t resolve_bitrate(std::uint32_t requested_kbps);
std::uint8_t resolve_audio_channels(std::uint8_t requested);
std::uint8_t degrade_if_no_uhid(std::uint8_t kind, const NegotiationSettings& s);
std::uint8_t degrade_steam_on_conflict(std::uint8_t kind, const NegotiationSettings& s);
std::uint8_t resolve_gamepad(std::uint8_t client_byte, const NegotiationSettings& s);

// The mode the client asked for: an HEVC-encodable size and a refresh rate
// of 1 to 1000 Hz.
Result<void> check_mode(const strevalix::Mode& mode);

// Picks the compositor for a virtual-source session (blocking: scans /proc,
// probes the desktop); sets the injector choice when the operator did not
// fix the compositor.
Result<std::optional<vdisplay::Compositor>> resolve_compositor(std::uint8_t requested);

// Everything decided from the Hello before the port and the key exist.
struct Settled {
    strevalix::Hello hello;
    strevalix::Welcome welcome;
    std::optional<vdisplay::Compositor> compositor;
};

// Steps that need no network: decode, ABI, mode, launch title, gamepad,
// bitrate, audio, bit depth, chroma, error correction. `compositor` is the
// already resolved compositor (virtual source) and `yuv444_ok` answers the
// 4:4:4 probe; both are asked by the caller.
Result<strevalix::Hello> decode_hello(std::span<const std::uint8_t> body);
Settled settle(strevalix::Hello hello, const NegotiationSettings& s,
               std::optional<vdisplay::Compositor> compositor,
               const std::function<bool()>& yuv444_ok);

// The launch request of a session: sets STREVALIX_GAMESCOPE_APP to the
// title's command, or clears a request left by an earlier session.
void apply_launch_request(const std::optional<std::string>& launch_id,
                          const NegotiationSettings& s);

struct Negotiated {
    strevalix::Hello hello;
    strevalix::Welcome welcome;
    std::uint16_t host_udp_port = 0;
    std::uint16_t client_udp_port = 0;
    std::optional<vdisplay::Compositor> compositor;
    // The bound data-plane socket whose port the Welcome announced.
    UniqueFd data_socket;
};

// The whole exchange on the control stream.
boost::asio::awaitable<Result<Negotiated>> negotiate(std::vector<std::uint8_t> hello_body,
                                                     strevalix::quic::Stream& control,
                                                     const NegotiationSettings& settings,
                                                     Runtime& runtime);

}  // namespace strevalix_host::strevalix1
