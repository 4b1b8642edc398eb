// Test helpers for the live tests: the channel positions a node offers, and
// for the virtual microphone a stereo ramp that survives the trip through
// the graph exactly and what a recording of it shows.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/audio_capturer.hpp"
#include "log_capture.hpp"
#include "private_pipewire.hpp"
#include "wav.hpp"

namespace audiotest {

// Frame k of the ramp: left k / 2^20, right its negative (exact in float
// for k below 2^24).
constexpr double kStep = 1.0 / (1 << 20);

inline strevalix_host::audio::Chunk stereo_ramp(std::size_t first, std::size_t frames) {
    strevalix_host::audio::Chunk chunk(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        chunk[2 * i] = static_cast<float>(static_cast<double>(first + i) * kStep);
        chunk[2 * i + 1] = -chunk[2 * i];
    }
    return chunk;
}

// A stretch of sound between silences: its first and last ramp frame and
// how many frames it holds (fewer than last - first + 1 when a cycle was
// lost on its way to the recorder).
struct Stretch {
    std::size_t first = 0, last = 0, frames = 0;
};

// The sound of a stereo ramp recording. Fails the test for a frame that
// does not come after every frame before it (a repeat or a reorder) and for
// more than ALLOWED_BAD frames that are neither silence nor a ramp frame
// (layout or level).
inline std::vector<Stretch> sound_stretches(const Wav& wav, std::size_t allowed_bad = 0) {
    std::vector<Stretch> out;
    bool in_sound = false;
    std::size_t bad = 0, disorder = 0, latest = 0;
    for (std::size_t f = 0; f < wav.frames(); ++f) {
        const float l = wav.samples[2 * f], r = wav.samples[2 * f + 1];
        if (l == 0.0f && r == 0.0f) {
            in_sound = false;
            continue;
        }
        const double k = static_cast<double>(l) / kStep;
        if (r != -l || k < 1 || k != std::floor(k)) {
            ++bad;
            continue;
        }
        const auto frame = static_cast<std::size_t>(k);
        if (frame <= latest) ++disorder;
        latest = std::max(latest, frame);
        if (!in_sound) out.push_back({frame, frame, 0});
        in_sound = true;
        out.back().last = frame;
        ++out.back().frames;
    }
    EXPECT_LE(bad, allowed_bad) << "frames that are neither silence nor the ramp (layout or level)";
    EXPECT_EQ(disorder, 0u) << "frames repeated or out of order";
    return out;
}

inline std::string describe(const std::vector<Stretch>& sound) {
    std::string s = "sound:";
    for (const auto& r : sound) {
        s += " " + std::to_string(r.first) + ".." + std::to_string(r.last) + " (" +
             std::to_string(r.frames) + " frames)";
    }
    return s;
}

// Forces the graph's quantum (0 lets it float again).
inline bool force_quantum(const sxtest::PrivatePipeWire& pw, std::uint32_t frames) {
    auto r = pw.run_tool(
        {"pw-metadata", "-n", "settings", "0", "clock.force-quantum", std::to_string(frames)});
    return r.status == 0;
}

// The quantum_frames of the "virtual-mic consumer connected" line.
inline std::optional<std::uint32_t> wait_for_quantum(sxtest::LogCapture& logs,
                                                     std::chrono::milliseconds timeout) {
    std::optional<std::uint32_t> quantum;
    const std::regex field("quantum_frames=([0-9]+)");
    sxtest::wait_until(
        [&] {
            for (const auto& line : logs.lines()) {
                std::smatch m;
                if (line.find("virtual-mic consumer connected") != std::string::npos &&
                    std::regex_search(line, m, field)) {
                    quantum = static_cast<std::uint32_t>(std::stoul(m[1]));
                }
            }
            return quantum.has_value();
        },
        timeout);
    return quantum;
}

inline std::vector<std::string> expected_positions(std::uint32_t channels) {
    switch (channels) {
        case 1:
            return {"MONO"};
        case 2:
            return {"FL", "FR"};
        case 6:
            return {"FL", "FR", "FC", "LFE", "RL", "RR"};
        default:
            return {"FL", "FR", "FC", "LFE", "RL", "RR", "SL", "SR"};
    }
}

// The channel positions of the node's format offer, as pw-dump shows them.
inline std::vector<std::string> announced_positions(const nlohmann::json& node) {
    const auto& params = node["info"]["params"];
    if (!params.is_object() || !params.contains("EnumFormat")) return {};
    for (const auto& f : params["EnumFormat"]) {
        if (f.contains("position") && f["position"].is_array()) {
            return f["position"].get<std::vector<std::string>>();
        }
    }
    return {};
}

}  // namespace audiotest
