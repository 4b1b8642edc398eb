// The process-wide snapshot of the host's tuning switches from the
// environment, read once on first use and read-only afterwards.
//
//   if (CFG->compositor) ...;   if (CFG->perf) ...;
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace strevalix_host {

struct EnvSnapshot {
    std::string encoder;  // STREVALIX_ENCODER, ASCII-lower-cased; "" when unset
    std::optional<std::string> render_adapter;  // STREVALIX_RENDER_ADAPTER
    std::optional<std::string> video_source;    // STREVALIX_VIDEO_SOURCE
    std::optional<std::string> compositor;      // STREVALIX_COMPOSITOR
    std::optional<std::string> gamepad;         // STREVALIX_GAMEPAD
    std::optional<std::string> vdisplay;        // STREVALIX_VDISPLAY
    std::uint64_t idd_depth = 2;                // STREVALIX_IDD_DEPTH
    bool idd_push = false;                      // STREVALIX_IDD_PUSH (switch word)
    bool zerocopy = false;                      // STREVALIX_ZEROCOPY (presence)
    bool ten_bit = false;                       // STREVALIX_10BIT (presence)
    bool yuv444 = false;                        // STREVALIX_444 (presence)
    bool perf = false;                          // STREVALIX_PERF (presence)

    // Raw value of a variable, or nothing when it is unset.
    using Lookup = std::function<std::optional<std::string>(const char* name)>;

    // Forms every field from `lookup`; never fails (malformed values take
    // the field's fallback). The optional texts are kept exactly as set.
    static EnvSnapshot build(const Lookup& lookup);
    // build() over the process environment.
    static EnvSnapshot from_process_env();
};

// Accessor of the process-wide snapshot: the first access from any thread
// builds it; every later access sees the same record.
struct CfgAccess {
    const EnvSnapshot& get() const;
    const EnvSnapshot* operator->() const { return &get(); }
    const EnvSnapshot& operator*() const { return get(); }
};

inline constexpr CfgAccess CFG{};

}  // namespace strevalix_host
