// When an HTTP/2 header block is open, read from the frame headers alone:
// from the first byte of its HEADERS frame (known once the frame's header
// is) to the end of the frame that carries END_HEADERS, however the bytes
// are cut.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "http/h2_frames.hpp"

namespace {

using strevalix_host::http::H2FrameScan;
using Clock = H2FrameScan::Clock;
using namespace std::chrono_literals;

const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  const std::string& payload) {
    std::string out;
    const std::size_t n = payload.size();
    for (const std::size_t shift : {16u, 8u, 0u}) out += static_cast<char>((n >> shift) & 0xff);
    out += static_cast<char>(type);
    out += static_cast<char>(flags);
    for (const std::size_t shift : {24u, 16u, 8u, 0u})
        out += static_cast<char>((stream >> shift) & 0xff);
    return out + payload;
}

std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// One step of a peer: bytes that arrive at a time, then what the scan says.
struct Step {
    std::string sent;
    int at = 0;                     // seconds after the start
    std::optional<int> open_since;  // seconds after the start, or none open
    std::uint64_t ended = 0;
};

TEST(H2FrameScan, TellsWhenAHeaderBlockIsOpen) {
    constexpr std::uint8_t kData = 0, kHeaders = 1, kSettings = 4, kPing = 6, kContinuation = 9;
    constexpr std::uint8_t kEndStream = 1, kEndHeaders = 4;
    // A DATA payload that looks like frame headers must not confuse it.
    const std::string lookalike = frame(kHeaders, 0, 9, "xx");
    const std::vector<Step> steps{
        {kPreface + frame(kSettings, 0, 0, ""), 0, std::nullopt, 0},
        {frame(kHeaders, kEndHeaders | kEndStream, 1, "abc"), 1, std::nullopt, 1},
        {frame(kHeaders, 0, 3, "abc"), 2, 2, 1},
        {frame(kContinuation, 0, 3, "d"), 3, 2, 1},
        {frame(kContinuation, kEndHeaders, 3, "e"), 4, std::nullopt, 2},
        {frame(kData, kEndStream, 3, lookalike), 5, std::nullopt, 2},
        {frame(kPing, 0, 0, std::string(8, '\0')), 6, std::nullopt, 2},
        // A HEADERS frame whose bytes trickle in: once its type is known,
        // open from its first byte.
        {frame(kHeaders, 0, 5, "abc").substr(0, 2), 7, std::nullopt, 2},
        {frame(kHeaders, 0, 5, "abc").substr(2), 8, 7, 2},
        {frame(kContinuation, kEndHeaders, 5, ""), 9, std::nullopt, 3},
    };
    const auto start = Clock::now();
    // Fed whole, and fed a byte at a time: the same answers.
    for (const bool bytewise : {false, true}) {
        SCOPED_TRACE(bytewise ? "a byte at a time" : "whole");
        H2FrameScan scan(kPreface.size());
        for (std::size_t i = 0; i < steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step& s = steps[i];
            const auto now = start + std::chrono::seconds(s.at);
            if (bytewise) {
                for (std::size_t b = 0; b < s.sent.size(); ++b)
                    scan.feed(bytes(s.sent).subspan(b, 1), now);
            } else {
                scan.feed(bytes(s.sent), now);
            }
            if (s.open_since) {
                EXPECT_EQ(scan.open_since(), start + std::chrono::seconds(*s.open_since));
            } else {
                EXPECT_FALSE(scan.open_since().has_value());
            }
            EXPECT_EQ(scan.blocks_ended(), s.ended);
        }
    }
}

}  // namespace
