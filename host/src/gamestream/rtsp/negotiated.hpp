// What the host keeps of a client's RTSP announcement: the attribute map of
// the ANNOUNCE body and the video and audio parameters read from it.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "gamestream/state/audio_params.hpp"
#include "gamestream/state/stream_config.hpp"
#include "strevalix/log.hpp"

namespace strevalix_host::rtsp {

inline constexpr std::string_view LOG_TARGET = "strevalix_host::gamestream::rtsp";

// Attribute key to value, both as sent (values untrimmed).
using Attributes = std::map<std::string, std::string, std::less<>>;

// The "a=key:value" lines of an SDP body, split at LF with a CR before it
// dropped; a later key replaces an earlier one; other lines are ignored.
Attributes attribute_map(std::string_view body);

// Where the derivations below write their warnings (with LOG_TARGET):
// the caller weighs them as lines its peer caused. Empty: straight to the
// log.
using Warn = std::function<void(std::string_view message,
                                std::initializer_list<strevalix::log::Field> fields)>;

// The video parameters, or nothing when the viewport or the packet size is
// missing or unusable (the reasons go to `warn`).
std::optional<StreamConfig> stream_config(const Attributes& attrs, const Warn& warn = {});

// The audio parameters, with defaults for whatever is missing.
AudioParams audio_params(const Attributes& attrs, const Warn& warn = {});

// "StreamConfig { width: 1920, ..., hdr: false }".
std::string describe(const StreamConfig& cfg);
// "AudioParams { channels: 2, ... }".
std::string describe(const AudioParams& ap);

}  // namespace strevalix_host::rtsp
