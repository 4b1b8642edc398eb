/*
 * Turns a fixed set of environment variables into one EnvSnapshot. build holds the rules and reads
 * through a lookup function, from_process_env supplies getenv as that function, and CfgAccess::get
 * keeps the single result, so later changes to the environment go unnoticed.
 */
#include "config.hpp"

#include <cstdlib>

#include "util/parse_unsigned.hpp"
#include "util/switch_word.hpp"
#include "util/text.hpp"

namespace strevalix_host {

namespace {

// Text value when set and valid UTF-8.
std::optional<std::string> text_var(const EnvSnapshot::Lookup& lookup, const char* name) {
    // Text that is not valid UTF-8 counts as unset.
    auto v = lookup(name);
    if (!v || !text::is_valid_utf8(*v)) return std::nullopt;
    return v;
}

}  // namespace

EnvSnapshot EnvSnapshot::build(const Lookup& lookup) {
    EnvSnapshot s;
    if (auto v = text_var(lookup, "STREVALIX_IDD_PUSH")) {
        // Any word but an off word turns it on; the empty value does not.
        s.idd_push = parse_switch(*v).value_or(!text::trim(*v).empty());
    }
    if (auto v = text_var(lookup, "STREVALIX_ENCODER")) s.encoder = text::ascii_lower(*v);
    s.render_adapter = text_var(lookup, "STREVALIX_RENDER_ADAPTER");
    if (auto v = text_var(lookup, "STREVALIX_IDD_DEPTH")) {
        // The fallback repeats the field's initialiser in config.hpp; the two must stay equal.
        s.idd_depth = parse_unsigned<std::uint64_t>(*v).value_or(2);
    }
    // Presence alone counts for these four: STREVALIX_PERF=0 still turns perf on.
    s.zerocopy = lookup("STREVALIX_ZEROCOPY").has_value();
    s.ten_bit = lookup("STREVALIX_10BIT").has_value();
    s.yuv444 = lookup("STREVALIX_444").has_value();
    s.perf = lookup("STREVALIX_PERF").has_value();
    s.video_source = text_var(lookup, "STREVALIX_VIDEO_SOURCE");
    s.compositor = text_var(lookup, "STREVALIX_COMPOSITOR");
    s.gamepad = text_var(lookup, "STREVALIX_GAMEPAD");
    s.vdisplay = text_var(lookup, "STREVALIX_VDISPLAY");
    return s;
}

EnvSnapshot EnvSnapshot::from_process_env() {
    return build([](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (v == nullptr) return std::nullopt;
        // Copied because a later change to the environment may invalidate getenv's pointer.
        return std::string(v);
    });
}

const EnvSnapshot& CfgAccess::get() const {
    static const EnvSnapshot snapshot = EnvSnapshot::from_process_env();
    return snapshot;
}

}  // namespace strevalix_host
