// The video sources of a GameStream stream: a virtual display at the
// client's size (the default), the desktop portal or the synthetic pattern.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "capture/capturer.hpp"
#include "error.hpp"
#include "gamestream/state/stream_config.hpp"
#include "vdisplay/compositor.hpp"

namespace strevalix_host::gamestream {

// What a stream needs of the launched catalogue entry.
struct StreamApp {
    std::string title;
    std::optional<std::string> library_id;
    std::optional<std::string> command;
    // The compositor the entry names, if any.
    std::optional<vdisplay::Compositor> compositor;
};

// How to build (and rebuild) a virtual-display source.
struct SourceRecipe {
    StreamConfig config;
    std::optional<StreamApp> app;
};

struct VirtualSource {
    std::unique_ptr<capture::Capturer> capturer;  // keeps the output alive
    vdisplay::Compositor compositor = vdisplay::Compositor::Wlroots;
    // The output's EIS relay file, where the stream's input goes (empty for
    // an output on a shared desktop).
    std::filesystem::path eis_relay{};
};

// A new virtual output of the client's size and its capture (active).
Result<VirtualSource> open_gs_virtual_source(const SourceRecipe& recipe);

enum class SourceKind { Virtual, Portal, Synthetic };

// STREVALIX_VIDEO_SOURCE, compared exactly: unset or "virtual" → Virtual,
// "portal" → Portal, any other text → Synthetic.
SourceKind source_kind(const std::optional<std::string>& value);

}  // namespace strevalix_host::gamestream
