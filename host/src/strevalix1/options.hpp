// Options of the native strevalix/1 host.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace strevalix_host {

enum class Strevalix1Source : std::uint8_t { Synthetic = 0, Virtual = 1 };

struct Strevalix1Options {
    std::uint16_t port = 9777;  // UDP port of the QUIC endpoint
    // The command-line option that sets `port`, named when it cannot be bound.
    std::string_view port_option = "--port";
    Strevalix1Source source = Strevalix1Source::Synthetic;
    std::uint32_t seconds = 30;        // per-session duration, virtual source
    std::uint32_t frames = 300;        // per-session frame count, synthetic source
    std::uint32_t max_sessions = 0;    // return after that many sessions; 0 = never
    std::uint64_t max_concurrent = 4;  // sessions at once; 0 = unlimited
    bool pairing_required = true;
    std::optional<std::string> preset_pin;  // a fixed pairing PIN instead of a random one
    std::optional<std::filesystem::path> paired_path;  // absent: the pairing store's default
    bool arm_pin_at_start = true;                      // arm a pairing PIN when the host starts
};

}  // namespace strevalix_host
