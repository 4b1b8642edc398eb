// While the microphone plays, PipeWire's real-time thread neither allocates
// nor frees: this executable replaces the global allocation functions and
// counts the calls made on the thread the source's cycle hook marks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <thread>

#include "audio/linux/pw_mic_source.hpp"
#include "live_support.hpp"
#include "log_capture.hpp"
#include "private_pipewire.hpp"
#include "session_vars.hpp"

namespace {

std::atomic<bool> g_counting{false};
std::atomic<long> g_allocs{0};
std::atomic<long> g_frees{0};
std::atomic<long> g_cycles{0};
thread_local bool t_data_thread = false;

// Runs at the start of every cycle: marks the thread that runs the cycles.
void mark_data_thread() {
    t_data_thread = true;
    if (g_counting.load(std::memory_order_relaxed)) ++g_cycles;
}

bool on_data_thread() {
    return t_data_thread;
}

void count(std::atomic<long>& counter) {
    if (g_counting.load(std::memory_order_relaxed) && on_data_thread()) ++counter;
}

}  // namespace

void* operator new(std::size_t size) {
    count(g_allocs);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    count(g_allocs);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    if (p) count(g_frees);
    std::free(p);
}
void operator delete[](void* p) noexcept {
    if (p) count(g_frees);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    operator delete[](p);
}

namespace {

using namespace std::chrono_literals;
using namespace audiotest;

TEST(MicRealTime, TheDataThreadNeitherAllocatesNorFreesWhilePlaying) {
    sxtest::PrivatePipeWire pw;
    if (!pw.available()) GTEST_SKIP() << pw.skip_reason();
    SessionVars vars;
    vars.use_runtime_dir(pw.runtime_dir().string());
    ASSERT_TRUE(pw.add_null_sink("test-sink", "FL FR"));
    sxtest::LogCapture logs;
    strevalix_host::audio::set_mic_cycle_hook_for_tests(&mark_data_thread);
    auto mic = strevalix_host::audio::PwMicSource::open(2);
    ASSERT_TRUE(mic.has_value());
    ASSERT_TRUE(sxtest::wait_until([&] { return pw.node("strevalix-mic").has_value(); }, 10s));
    const std::string file = (pw.dir() / "record.wav").string();
    auto& recorder = pw.spawn("pw-record", {"pw-record", "--target", "strevalix-mic", "--format",
                                            "f32", "--rate", "48000", "--channels", "2", file});
    ASSERT_TRUE(wait_for_quantum(logs, 10s).has_value());

    // Warm up, then count while chunks keep arriving and playing.
    std::size_t next = 1;
    auto push_for = [&](std::chrono::milliseconds span) {
        const auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end) {
            (*mic)->push_chunk(stereo_ramp(next, 480));
            next += 480;
            std::this_thread::sleep_for(10ms);
        }
    };
    push_for(300ms);
    const std::size_t counted_from = next;
    g_counting = true;
    // Count for at least a second and at least 100 cycles: a loaded machine
    // may run fewer cycles in a second than an idle one.
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    push_for(1000ms);
    while (g_cycles.load() <= 100 && std::chrono::steady_clock::now() < give_up) push_for(100ms);
    g_counting = false;
    std::this_thread::sleep_for(200ms);
    recorder.stop();

    EXPECT_GT(g_cycles.load(), 100) << "the counted span ran too few cycles";
    EXPECT_EQ(g_allocs.load(), 0);
    EXPECT_EQ(g_frees.load(), 0);
    // The counted span really played.
    auto wav = read_wav(file);
    ASSERT_TRUE(wav.has_value());
    std::size_t played = 0;
    // What is counted here is the data thread's allocations; the exact sound
    // checks live in the microphone tests. A loaded machine was seen to
    // scale one graph cycle, so a few such frames are tolerated.
    for (const auto& s : sound_stretches(*wav, 2 * 256)) {
        if (s.last >= counted_from) played += s.last - std::max(s.first, counted_from) + 1;
    }
    EXPECT_GT(played, 4800u) << "too little of the counted span played";
}

}  // namespace
