// The whole pipeline from the synthetic source through a software stand-in
// of the hardware encoder (the same FFmpeg code) to the file, checked by
// ffprobe, and the loopback sessions' verdict.
#include <gtest/gtest.h>

#include <regex>

#include "encode_support.hpp"
#include "env_guard.hpp"
#include "log_capture.hpp"
#include "spike/run.hpp"
#include "spike_support.hpp"

namespace strevalix_host {
namespace {

using sxtest::field;

// One row of the stream table. `codec` is what the run is asked for, `stand_in` the FFmpeg encoder
// opened in place of the hardware one, and `name` only labels the trace.
struct Stream {
    const char* name;
    Codec codec;
    const char* stand_in;
    const char* codec_name;  // as ffprobe names it
};

// The software encoders that take the VAAPI path's NV12 input: H.264 only.
const Stream kStreams[] = {
    {"h264", Codec::H264, "libx264", "h264"},
};

// Returns the first captured line containing `needle`, with its timestamp stripped. Later matches
// are ignored, so the needle has to be specific enough to pick one line.
std::string line_with(sxtest::LogCapture& log, const std::string& needle) {
    for (const auto& l : sxtest::plain_lines(log.lines())) {
        if (l.find(needle) != std::string::npos) return l;
    }
    // An empty string means no match. The run without loopback relies on this to show that no
    // report was logged, and `field` finds no key in it, so a missing line fails the expectations
    // instead of crashing the test.
    return {};
}

// Each stream runs with and without the loopback, and the file and its counters must come out the
// same. The loopback may only add its own report.
TEST(SpikePipeline, SyntheticFramesDecodeBackAndLoopBackWhole) {
    for (const auto& s : kStreams) {
        for (const bool loopback : {true, false}) {
            SCOPED_TRACE(std::string(s.name) + (loopback ? " loopback" : " no loopback"));
            sxtest::TempDir dir;
            sxtest::RecordingSeam seam(sxtest::always(s.stand_in, sxtest::x26x_options()));
            sxtest::LogCapture log;
            auto o = sxtest::synthetic_options(dir.path() / "out.bin", s.codec);
            o.loopback = loopback;
            // The factory below captures this counter by reference, so it has to outlive the run.
            int transports_made = 0;
            spike::RunSeams seams;
            seams.loopback_transports = [&] {
                ++transports_made;
                auto [a, b] = strevalix::loopback_pair(0, 0);
                return spike::TransportPair(std::move(a), std::move(b));
            };
            auto r = spike::run(o, seams);
            ASSERT_TRUE(r.has_value()) << r.error().message();

            // The encoder was opened once, with the first frame's size.
            ASSERT_EQ(seam.opens.size(), 1u);
            EXPECT_EQ(seam.opens[0].width, 96);
            EXPECT_EQ(seam.opens[0].height, 64);

            const auto probed = sxtest::probe(o.out);
            EXPECT_EQ(probed.at("codec_name"), s.codec_name);
            EXPECT_EQ(probed.at("width"), "96");
            EXPECT_EQ(probed.at("height"), "64");
            // 10 fps for 2 seconds, the defaults of `synthetic_options`, make 20 frames.
            EXPECT_EQ(probed.at("nb_read_frames"), "20");

            const auto lines = sxtest::plain_lines(log.lines());
            // Guards the indexing below: the source line and the encoder line must be the first
            // two, in that order, with at least the completion line after them.
            ASSERT_GE(lines.size(), 3u);
            EXPECT_EQ(lines[0],
                      " INFO strevalix_host::spike: spike source: synthetic BGRx test pattern "
                      "width=96 height=64 fps=10");
            EXPECT_EQ(lines[1], fmt::format(" INFO strevalix_host::spike: opening video encoder "
                                            "width=96 height=64 format=Bgrx codec={} "
                                            "bitrate_bps=2000000",
                                            codec_name(s.codec)));
            // The size on disk is the reference for both `bytes_out` and the loopback's `bytes`,
            // so two separate counters are checked against what was really written.
            const std::string size = std::to_string(sxtest::file_size(o.out));
            const auto done = line_with(log, "spike capture→encode→file complete");
            EXPECT_EQ(field(done, "submitted"), "20");
            EXPECT_EQ(field(done, "encoded"), "20");
            EXPECT_EQ(field(done, "keyframes"), "1");
            EXPECT_EQ(field(done, "bytes_out"), size);
            EXPECT_EQ(field(done, "out"), o.out);
            // Timings differ from run to run, so only their format is checked: two decimals here,
            // one for `encode_fps`. A missing field becomes an empty string, which fails the match
            // instead of throwing.
            EXPECT_TRUE(
                std::regex_match(field(done, "elapsed_s").value_or(""), std::regex(R"(\d+\.\d\d)")))
                << done;
            EXPECT_TRUE(
                std::regex_match(field(done, "encode_fps").value_or(""), std::regex(R"(\d+\.\d)")))
                << done;

            const auto report = line_with(log, "strevalix-core loopback:");
            // The factory is called once for a run with loopback and not at all without it.
            EXPECT_EQ(transports_made, loopback ? 1 : 0);
            if (loopback) {
                EXPECT_EQ(report,
                          " INFO strevalix_host::spike: strevalix-core loopback: AUs "
                          "FEC-packetized → sent → reassembled & verified submitted=20 "
                          "recovered=20 mismatches=0 bytes=" +
                              size);
            } else {
                EXPECT_EQ(report, "");
            }
            EXPECT_EQ(log.count("loopback AU mismatch"), 0u);
        }
    }
}

// Every codec reaches the encoder by its name and every unit reaches the
// file and the loopback whole (raw pictures in place of a compressed stream).
TEST(SpikePipeline, EachCodecOpensItsEncoderAndEveryUnitReachesTheFile) {
    // The names the pipeline must ask for. The seam opens `rawvideo` whatever the request but
    // records the requested name, so no VAAPI device is needed.
    const std::pair<Codec, const char*> cases[] = {
        {Codec::H264, "h264_vaapi"}, {Codec::H265, "hevc_vaapi"}, {Codec::Av1, "av1_vaapi"}};
    for (const auto& [codec, encoder] : cases) {
        SCOPED_TRACE(encoder);
        sxtest::TempDir dir;
        sxtest::RecordingSeam seam(sxtest::always("rawvideo"));
        sxtest::LogCapture log;
        const auto o = sxtest::synthetic_options(dir.path() / "out.bin", codec);
        auto r = spike::run(o);
        ASSERT_TRUE(r.has_value()) << r.error().message();
        ASSERT_EQ(seam.opens.size(), 1u);
        EXPECT_EQ(seam.opens[0].encoder, encoder);
        // Twenty NV12 pictures of 96x64.
        EXPECT_EQ(sxtest::file_size(o.out), 20u * 96 * 64 * 3 / 2);
        const auto report = line_with(log, "strevalix-core loopback:");
        // One picture is 96 * 64 * 3 / 2 = 9216 bytes, so the report has to end in 184320, the
        // same total as the file.
        EXPECT_TRUE(report.ends_with(" submitted=20 recovered=20 mismatches=0 bytes=" +
                                     std::to_string(20u * 96 * 64 * 3 / 2)))
            << report;
    }
}

// Datagram edits on the way from the host session to the client session.
struct Tamper {
    const char* name;
    sxtest::TamperTransport::Edit edit;
    // The whole error message of the run, compared exactly.
    std::string verdict;
    // Warnings expected in the log, one for each unit that came back different; a unit that never
    // came back adds none.
    std::size_t mismatch_lines;
};

TEST(SpikePipeline, TamperedLoopbackFailsTheVerdictButKeepsTheFile) {
    const Tamper cases[] = {
        // The first payload byte of every block's first data shard flips:
        // every unit comes back, none equal.
        {"flip",
         [](std::vector<std::uint8_t>& d) {
             // The flip lands just past the header, which stays intact, so the packet is still
             // accepted and reassembled. XOR with a nonzero value changes the byte whatever it
             // was.
             if (sxtest::header_of(d).shard_index == 0) d[strevalix::PACKET_HEADER_LEN] ^= 0x5A;
             return true;
         },
         "strevalix-core loopback verification FAILED: 20 mismatches, 20/20 AUs recovered", 20},
        // Frame 3 is lost beyond repair: nothing differs, one unit is missing.
        {"drop", [](std::vector<std::uint8_t>& d) { return sxtest::header_of(d).frame_index != 3; },
         "strevalix-core loopback verification FAILED: 0 mismatches, 19/20 AUs recovered", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sxtest::TempDir dir;
        sxtest::RecordingSeam seam(sxtest::always("libx264", sxtest::x26x_options()));
        sxtest::LogCapture log;
        const auto o = sxtest::synthetic_options(dir.path() / "out.h264", Codec::H264);
        spike::RunSeams seams;
        // Only the first end is wrapped, and the wrapper edits in `send` alone, so traffic in the
        // other direction passes unchanged.
        seams.loopback_transports = [&] {
            auto [a, b] = strevalix::loopback_pair(0, 0);
            return spike::TransportPair(
                std::make_unique<sxtest::TamperTransport>(std::move(a), c.edit), std::move(b));
        };
        auto r = spike::run(o, seams);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), c.verdict);
        EXPECT_EQ(log.count("loopback AU mismatch"), c.mismatch_lines);
        // The verdict comes last: both summary lines are logged and the file holds all 20 frames
        // before the run returns its error.
        EXPECT_TRUE(log.saw("spike capture→encode→file complete"));
        EXPECT_TRUE(log.saw("strevalix-core loopback: AUs"));
        EXPECT_EQ(sxtest::probe(o.out).at("nb_read_frames"), "20");
    }
}

TEST(SpikePipeline, ShortenedUnitIsAMismatchWithItsLengths) {
    sxtest::TempDir dir;
    sxtest::RecordingSeam seam(sxtest::always("libx264", sxtest::x26x_options()));
    sxtest::LogCapture log;
    auto o = sxtest::synthetic_options(dir.path() / "out.h264", Codec::H264);
    o.seconds = 1;
    // Filled in during the run and read after it. The edit outlives the factory call that creates
    // it, which is sound because it refers only to this variable and to none of the factory's
    // locals.
    std::uint32_t first_len = 0;
    spike::RunSeams seams;
    seams.loopback_transports = [&] {
        auto [a, b] = strevalix::loopback_pair(0, 0);
        // Frame 0 claims one byte less than it has: the receiver cuts it.
        auto shorten = [&](std::vector<std::uint8_t>& d) {
            auto h = sxtest::header_of(d);
            if (h.frame_index == 0) {
                // The length must be saved before the decrement, as the warning is expected to
                // name both values. With a 1000-byte unit, it would read got=999 expected=1000.
                first_len = h.frame_len;
                h.frame_len -= 1;
                // `h` is a decoded copy; the datagram changes only once it is written back.
                h.write(d.data());
            }
            return true;
        };
        return spike::TransportPair(
            std::make_unique<sxtest::TamperTransport>(std::move(a), shorten), std::move(b));
    };
    auto r = spike::run(o, seams);
    ASSERT_FALSE(r.has_value());
    // A shortened unit still counts as recovered, hence 10/10 for one second at 10 fps.
    EXPECT_EQ(r.error().message(),
              "strevalix-core loopback verification FAILED: 1 mismatches, 10/10 AUs recovered");
    const auto warn = line_with(log, "loopback AU mismatch");
    // `recovered=1` shows that the count already includes the mismatched unit when the warning is
    // logged.
    EXPECT_EQ(warn, fmt::format(" WARN strevalix_host::spike: loopback AU mismatch recovered=1 "
                                "got={} expected={}",
                                first_len - 1, first_len));
}

}  // namespace
}  // namespace strevalix_host
