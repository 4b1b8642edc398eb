// The announced codec mask: what each encoder's probe found, H.264 alone
// when it found nothing.
#include <gtest/gtest.h>

#include "gamestream/http_front/codec_mask.hpp"
#include "log_capture.hpp"

namespace {

namespace nvhttp = strevalix_host::nvhttp;
using strevalix_host::CodecSupport;

TEST(CodecMask, OnlyTheChosenEncodersCodecs) {
    struct Row {
        CodecSupport found;
        std::uint32_t mask;
    };
    // The first flag adds 1, the second 256 and the third 65536, so all three give 65793. The row
    // with nothing found shares the mask 1 with the first flag alone; only the warning checked
    // below tells them apart.
    const Row rows[] = {
        {{true, true, true}, 65793},  {{true, true, false}, 257},    {{true, false, false}, 1},
        {{false, true, false}, 256},  {{false, false, true}, 65536}, {{true, false, true}, 65537},
        {{false, true, true}, 65792}, {{false, false, false}, 1},
    };
    for (const bool vaapi : {true, false}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(::testing::Message() << (vaapi ? "vaapi " : "nvenc ") << row.mask);
            int vaapi_probes = 0, nvenc_probes = 0;
            // The other encoder would find everything: it must not count.
            const CodecSupport all{true, true, true};
            // The first callable picks the encoder and the other two are the VAAPI and NVENC
            // probes, in that order. The comma expression counts the call before giving the
            // result.
            nvhttp::CodecMask mask(nvhttp::CodecProbes{
                [vaapi] { return vaapi; }, [&] { return ++vaapi_probes, vaapi ? row.found : all; },
                [&] { return ++nvenc_probes, vaapi ? all : row.found; }});
            sxtest::LogCapture logs;
            EXPECT_EQ(mask.value(), row.mask);
            // Asked twice on purpose: the counts below stay at one, so the first answer is kept
            // and the probe isn't run again.
            EXPECT_EQ(mask.value(), row.mask);
            EXPECT_EQ(vaapi_probes, vaapi ? 1 : 0);
            EXPECT_EQ(nvenc_probes, vaapi ? 0 : 1);
            // The warning appears once although the value was read twice.
            const bool empty = !row.found.h264 && !row.found.h265 && !row.found.av1;
            EXPECT_EQ(logs.count("WARN strevalix_host::gamestream::nvhttp: the encoder probe found "
                                 "no video codec — announcing H.264 only"),
                      empty ? 1u : 0u);
        }
    }
}

TEST(CodecMask, RealProbesWithoutAGpuAnnounceH264) {
    sxtest::LogCapture logs;
    nvhttp::CodecMask mask(nvhttp::encoder_probes());
    EXPECT_EQ(mask.value(), nvhttp::MASK_H264);
    EXPECT_EQ(mask.value(), nvhttp::MASK_H264);
    // Holds only on a machine where the real probes find no encoder; the two reads again share one
    // probe and one warning.
    EXPECT_EQ(logs.count("announcing H.264 only"), 1u);
    EXPECT_EQ(logs.count("encode capabilities probed h264=false h265=false av1=false"), 1u);
}

}  // namespace
