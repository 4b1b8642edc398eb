// The capture thread behind every PipeWire screen source: one PipeWire main
// loop with one input stream connected to a node, negotiating format and
// buffer types, handing the newest buffer of each cycle to the frame routes
// and offering the frames on a bounded channel of 8.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "capture/frame.hpp"
#include "capture/linux/quit_channel.hpp"
#include "capture/linux/zero_copy_hooks.hpp"
#include "error.hpp"
#include "strevalix/config.hpp"
#include "util/channel.hpp"
#include "util/unique_fd.hpp"

namespace strevalix_host::capture::pw {

inline constexpr std::size_t kFrameChannelCapacity = 8;

using Flag = std::shared_ptr<std::atomic<bool>>;

struct PwStreamHandle {
    chan::Receiver<CapturedFrame> frames;
    Flag active;
    Flag format_negotiated;
    Flag streaming;
    std::optional<QuitSender> quit;
    std::optional<std::thread> thread;
};

struct StreamRequest {
    std::uint32_t node_id = 0;
    UniqueFd remote_fd;  // absent: the session's default PipeWire daemon
    std::optional<strevalix::Mode> preferred_mode;
    bool allow_zero_copy = false;
    // Test seams: the GPU hooks (default: the installed ones), a refusal
    // of the thread start, and a call on the thread right after its loop
    // has ended, before the stream is released.
    std::optional<ZeroCopyHooks> hooks;
    bool fail_thread_start = false;
    std::function<void()> loop_ended;
};

// Starts the thread "strevalix-pipewire"; returns once it exists, without
// waiting for the stream. "spawn pipewire thread" when it cannot start (the
// remote fd is closed then).
Result<PwStreamHandle> spawn_pipewire(StreamRequest request);

}  // namespace strevalix_host::capture::pw
