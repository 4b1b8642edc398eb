/*
 * Checks the buffering behind the virtual microphone without PipeWire. mic_cycle derives the sizes
 * of one graph cycle, and JitterBuffer.play uses them: it cuts pending audio down to the limit,
 * stays silent until the target is reached, then hands out one cycle's samples at a time until it
 * runs dry and has to refill. SampleRing is the bounded storage, which gives up its oldest samples
 * when full. The tests feed numbered samples, so a loss, repeat or reorder shows up as a wrong
 * value.
 */
#include "audio/linux/jitter_buffer.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

using strevalix_host::audio::JitterBuffer;
using strevalix_host::audio::mic_cycle;
using strevalix_host::audio::MicCycle;
using strevalix_host::audio::SampleRing;

// The first inputs describe the output plane (maxsize in bytes) and the graph's request in frames.
// Of the expected results, needed, target and limit count samples over all channels, not frames.
struct CycleCase {
    const char* what;
    std::uint32_t channels;
    bool mapped;
    std::uint32_t maxsize;
    std::uint64_t requested;
    std::uint32_t quantum_frames;
    std::size_t needed, target, limit;
};

TEST(MicCycle, SizesFollowThePlaneAndTheGraphsRequest) {
    // The target is three quanta, held between 720 and 9600 frames; the limit is one quantum, plus
    // the larger of quantum and target, plus 960 frames. With 512 stereo frames that gives a
    // target of 3 * 512 * 2 = 3072 and a limit of 1024 + 3072 + 1920 = 6016. At 12000 frames the
    // quantum exceeds the capped target, so the limit is 24000 + 24000 + 1920 = 49920.
    const CycleCase cases[] = {
        {"stereo 240-frame plane", 2, true, 1920, 0, 240, 480, 1440, 3840},
        {"stereo 12000-frame plane: target capped at 200 ms", 2, true, 96000, 0, 12000, 24000,
         19200, 49920},
        {"large plane, graph asks 240 frames", 2, true, 96000, 240, 240, 480, 1440, 3840},
        {"large plane, graph asks 128 frames", 2, true, 131072, 128, 128, 256, 1440, 3616},
        {"request beyond the plane: the plane", 2, true, 1920, 4096, 240, 480, 1440, 3840},
        {"3 quanta above the floor", 2, true, 131072, 512, 512, 1024, 3072, 6016},
        {"plane not mapped", 2, false, 1920, 240, 0, 0, 1440, 3360},
        {"plane smaller than a frame", 2, true, 7, 0, 0, 0, 1440, 3360},
        {"mono", 1, true, 131072, 240, 240, 240, 720, 1920},
        {"5.1", 6, true, 131072, 240, 240, 1440, 4320, 11520},
        {"7.1, large request capped at 200 ms", 8, true, 1 << 20, 8192, 8192, 65536, 76800, 150016},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const MicCycle got = mic_cycle(c.channels, c.mapped, c.maxsize, c.requested);
        EXPECT_EQ(got.stride, c.channels * 4);
        EXPECT_EQ(got.quantum_frames, c.quantum_frames);
        EXPECT_EQ(got.needed, c.needed);
        EXPECT_EQ(got.target, c.target);
        EXPECT_EQ(got.limit, c.limit);
    }
}

// Sample k carries the value k + 1, so silence (0) never looks like audio.
std::vector<float> ramp(std::size_t from, std::size_t count) {
    std::vector<float> v(count);
    for (std::size_t i = 0; i < count; ++i) v[i] = static_cast<float>(from + i + 1);
    return v;
}

std::vector<float> silence(std::size_t n) {
    return std::vector<float>(n, 0.0f);
}

// Runs one cycle on a fresh output buffer that starts out as garbage.
std::vector<float> cycle(JitterBuffer& jb, const MicCycle& c) {
    // The filler is neither silence nor a ramp value, so a sample that play leaves unwritten fails
    // the comparison.
    std::vector<float> out(c.needed, -7.0f);
    jb.play(c, out.data());
    return out;
}

std::vector<float> concat(std::vector<float> a, const std::vector<float>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Needs 480 samples a cycle, starts at 1440 and is cut at 3840.
const MicCycle kStereo240 = mic_cycle(2, true, 1920, 0);

TEST(JitterBuffer, StaysSilentUntilTheTargetFillThenPlaysInOrder) {
    JitterBuffer jb(JitterBuffer::capacity_for(2, 1920));
    // Two samples, one stereo frame, short of the target of 1440.
    jb.append(ramp(0, 1438));
    EXPECT_EQ(cycle(jb, kStereo240), silence(480));
    EXPECT_FALSE(jb.playing());
    EXPECT_EQ(jb.pending(), 1438u) << "refilling leaves the pending samples alone";

    jb.append(ramp(1438, 2));
    EXPECT_EQ(cycle(jb, kStereo240), ramp(0, 480));
    EXPECT_TRUE(jb.playing());
    EXPECT_EQ(cycle(jb, kStereo240), ramp(480, 480));
    EXPECT_EQ(cycle(jb, kStereo240), ramp(960, 480));
    EXPECT_FALSE(jb.playing()) << "a cycle that empties the buffer goes back to refilling";
    EXPECT_EQ(cycle(jb, kStereo240), silence(480));
}

TEST(JitterBuffer, RunningOutMidCyclePadsWithSilenceAndRefillsBeforeSound) {
    JitterBuffer jb(JitterBuffer::capacity_for(2, 1920));
    jb.append(ramp(0, 1600));
    // Three cycles take 1440 of the 1600 samples, so the fourth finds only 160 of the 480 it
    // needs.
    for (int i = 0; i < 3; ++i) (void)cycle(jb, kStereo240);
    EXPECT_EQ(jb.pending(), 160u);
    EXPECT_EQ(cycle(jb, kStereo240), concat(ramp(1440, 160), silence(320)));
    EXPECT_FALSE(jb.playing());

    // Late audio below the target does not play yet...
    jb.append(ramp(1600, 1000));
    EXPECT_EQ(cycle(jb, kStereo240), silence(480));
    // ...and once the target is reached it continues without gap or repeat.
    jb.append(ramp(2600, 440));
    EXPECT_EQ(cycle(jb, kStereo240), ramp(1600, 480));
}

TEST(JitterBuffer, ABurstIsCutFromItsOldestEndToExactlyTheLimit) {
    const std::size_t limit = kStereo240.limit;
    JitterBuffer jb(JitterBuffer::capacity_for(2, 1920));
    jb.append(ramp(0, 5000));
    // 5000 - 3840 = 1160 samples are cut, so the first one played has the value 1161.
    EXPECT_EQ(cycle(jb, kStereo240), ramp(5000 - limit, 480));
    EXPECT_EQ(jb.pending(), limit - 480u);

    // While playing, a burst is cut the same way before the cycle plays.
    jb.append(ramp(5000, 3000));
    // 3360 left over plus 3000 new make 6360 pending; cutting to 3840 again leaves the newest,
    // which start at index 4160.
    EXPECT_EQ(cycle(jb, kStereo240), ramp(8000 - limit, 480));
}

TEST(JitterBuffer, TheGraphsRequestSetsTheCycleOnALargePlane) {
    // The plane holds 16384 frames but the graph asks for 128 per cycle.
    const MicCycle c = mic_cycle(2, true, 131072, 128);
    JitterBuffer jb(JitterBuffer::capacity_for(2, 131072));
    jb.append(ramp(0, 1439));
    EXPECT_EQ(cycle(jb, c), silence(256));
    jb.append(ramp(1439, 1));
    EXPECT_EQ(cycle(jb, c), ramp(0, 256));
    EXPECT_EQ(jb.pending(), 1440u - 256u);
}

TEST(JitterBuffer, CutsKeepWholeFrames) {
    for (std::uint32_t channels : {1u, 2u, 6u, 8u}) {
        SCOPED_TRACE(channels);
        const MicCycle c = mic_cycle(channels, true, 240 * channels * 4, 0);
        JitterBuffer jb(JitterBuffer::capacity_for(channels, 240 * channels * 4));
        // 1000 frames plus a burst of 1777 frames: far above the limit.
        jb.append(ramp(0, 1000 * channels));
        jb.append(ramp(1000 * channels, 1777 * channels));
        const auto out = cycle(jb, c);
        // Undoes the ramp's + 1 to get the index of the first sample that survived the cut.
        const auto first = static_cast<std::size_t>(out[0]) - 1;
        EXPECT_EQ(first % channels, 0u) << "the cut split a frame";
        // The limit here is 240 + 720 + 960 = 1920 frames, so 2777 - 1920 = 857 whole frames are
        // cut for each channel count.
        EXPECT_EQ(first, 2777 * channels - c.limit);
        EXPECT_EQ(jb.pending() % channels, 0u);
    }
}

// A graph of a small quantum (128 frames) that a client feeds with its
// 20 ms packets on time: every sample is played, in order, none cut.
TEST(JitterBuffer, AClientsPacketsAreWholeAtASmallQuantum) {
    const MicCycle c = mic_cycle(2, true, 131072, 128);
    JitterBuffer jb(JitterBuffer::capacity_for(2, 131072));
    std::vector<float> played;
    for (std::size_t packet = 0; packet < 50; ++packet) {
        jb.append(ramp(packet * 1920, 1920));
        // 7.5 quanta a packet: 7 and 8 in turn.
        for (std::size_t k = 0; k < 7 + packet % 2; ++k) {
            for (const float v : cycle(jb, c)) {
                // Ramp values start at 1, so this drops only the silence of refilling.
                if (v != 0.0f) played.push_back(v);
            }
        }
    }
    ASSERT_FALSE(played.empty());
    for (std::size_t i = 0; i < played.size(); ++i) {
        ASSERT_EQ(played[i], static_cast<float>(i + 1)) << "sample " << i << " of the stream";
    }
    EXPECT_EQ(played.size() + jb.pending(), 50u * 1920);
}

TEST(JitterBuffer, AnUnmappedPlaneWritesNothingButStillCutsAndStarts) {
    const MicCycle c = mic_cycle(2, false, 1920, 240);
    JitterBuffer jb(JitterBuffer::capacity_for(2, 1920));
    jb.append(ramp(0, 6000));
    // With the plane unmapped, needed is 0 and no output is touched, hence the null pointer. The
    // limit is 1440 + 1920 = 3360 samples, still above the target, so playing starts.
    jb.play(c, nullptr);
    EXPECT_EQ(jb.pending(), c.limit);
    EXPECT_TRUE(jb.playing());
}

TEST(JitterBuffer, AdoptingALargerRingKeepsThePendingSamplesInOrder) {
    JitterBuffer jb(8);
    jb.append(ramp(0, 6));
    (void)cycle(jb, mic_cycle(1, true, 4 * 4, 0));  // plays nothing: target not reached
    SampleRing fresh(4000);
    // The rings trade places: fresh comes back with the old capacity of 8, while the six pending
    // samples move into the larger ring.
    jb.adopt(fresh);
    EXPECT_EQ(jb.capacity(), 4000u);
    EXPECT_EQ(fresh.capacity(), 8u);
    jb.append(ramp(6, 800));
    const MicCycle c = mic_cycle(1, true, 240 * 4, 0);
    // 6 + 800 samples pass the mono target of 720, and the first cycle spans the samples from
    // before and after the swap.
    EXPECT_EQ(cycle(jb, c), ramp(0, 240));
    EXPECT_EQ(cycle(jb, c), ramp(240, 240));
}

TEST(SampleRing, WrapsAroundAndKeepsTheNewestWhenFull) {
    SampleRing ring(5);
    // Values 1 to 3 go in and 1 and 2 come out, so the next push has to run past the end of the
    // storage. The later push of 8 and 9 then displaces 3 and 4, leaving 5 to 9.
    ring.push(ramp(0, 3));
    float out[8];
    ASSERT_EQ(ring.pop(out, 2), 2u);
    EXPECT_EQ(std::vector<float>(out, out + 2), ramp(0, 2));
    ring.push(ramp(3, 4));  // wraps
    EXPECT_EQ(ring.size(), 5u);
    ring.push(ramp(7, 2));  // drops the two oldest
    ASSERT_EQ(ring.pop(out, 8), 5u);
    EXPECT_EQ(std::vector<float>(out, out + 5), ramp(4, 5));
    ring.push(ramp(100, 12));  // larger than the ring: its newest part
    ASSERT_EQ(ring.pop(out, 8), 5u);
    EXPECT_EQ(std::vector<float>(out, out + 5), ramp(107, 5));
}

}  // namespace
