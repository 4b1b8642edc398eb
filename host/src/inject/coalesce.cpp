/*
 * Shortens an input batch in one pass by folding an event into the last output event where both
 * are the same kind of motion. The merged event stays last in the output, so a run of any length
 * collapses into its first event.
 */
#include "inject/coalesce.hpp"

#include <bit>
#include <cstdint>
#include <limits>

namespace strevalix_host::inject {
namespace {

using strevalix::InputEvent;

// Adds two words read as signed 32-bit values, saturating.
std::uint32_t add_saturating(std::uint32_t a, std::uint32_t b) {
    // The 64-bit sum cannot overflow: 2147483647 + 1 gives 2147483648, clamped back to 2147483647.
    // The word 0xFFFFFFFF reads as -1, so adding 3 gives 2.
    const std::int64_t sum =
        std::int64_t{std::bit_cast<std::int32_t>(a)} + std::bit_cast<std::int32_t>(b);
    constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
    const auto clamped = static_cast<std::int32_t>(sum < lo ? lo : sum > hi ? hi : sum);
    return std::bit_cast<std::uint32_t>(clamped);
}

}  // namespace

std::vector<InputEvent> coalesce(const std::vector<InputEvent>& batch) {
    std::vector<InputEvent> out;
    out.reserve(batch.size());
    for (const auto& ev : batch) {
        if (!out.empty()) {
            auto& last = out.back();
            if (ev.kind == InputEvent::MouseMove && last.kind == InputEvent::MouseMove) {
                last.b = add_saturating(last.b, ev.b);
                last.c = add_saturating(last.c, ev.c);
                continue;
            }
            // Only the last output event is tried, so scrolls on axes 0, 1, 0 stay three events.
            if (ev.kind == InputEvent::Scroll && last.kind == InputEvent::Scroll &&
                ev.a == last.a) {
                last.b = add_saturating(last.b, ev.b);
                continue;
            }
        }
        out.push_back(ev);
    }
    return out;
}

}  // namespace strevalix_host::inject
