// Which kept buffers the process callback skips, on SPA buffers built here.
#pragma GCC diagnostic ignored "-Wpedantic"

#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>

#include <gtest/gtest.h>

#include "capture/linux/frame_routes.hpp"
#include "capture/linux/spa_pods.h"
#include "log_capture.hpp"

using namespace strevalix_host::capture::pw;

TEST(StaleBuffer, SkipsCorruptedAndEmptyBuffersButKeepsEmptyDmabufs) {
    struct Case {
        const char* name;
        std::uint32_t header_flags;  // ~0u: no header meta
        std::uint32_t n_datas;
        bool chunk;
        std::uint32_t type;
        std::uint32_t size;
        std::int32_t chunk_flags;
        bool stale;
    };
    // Size 0 means an empty buffer for MemFd and MemPtr but not for DmaBuf, where the frame route
    // takes the span from the format instead. A corrupted flag wins over a valid size, whether it
    // sits in the header or in the chunk.
    const Case cases[] = {
        {"plain MemFd", ~0u, 1, true, SPA_DATA_MemFd, 100, 0, false},
        {"header meta without flags", 0, 1, true, SPA_DATA_MemFd, 100, 0, false},
        {"header corrupted", SPA_META_HEADER_FLAG_CORRUPTED, 1, true, SPA_DATA_MemFd, 100, 0, true},
        {"header discont only", SPA_META_HEADER_FLAG_DISCONT, 1, true, SPA_DATA_MemFd, 100, 0,
         false},
        {"no data planes", ~0u, 0, true, SPA_DATA_MemFd, 100, 0, true},
        {"no chunk", ~0u, 1, false, SPA_DATA_MemFd, 100, 0, true},
        {"MemFd size 0", ~0u, 1, true, SPA_DATA_MemFd, 0, 0, true},
        {"MemPtr size 0", ~0u, 1, true, SPA_DATA_MemPtr, 0, 0, true},
        {"DmaBuf size 0", ~0u, 1, true, SPA_DATA_DmaBuf, 0, 0, false},
        {"chunk corrupted", ~0u, 1, true, SPA_DATA_DmaBuf, 100, SPA_CHUNK_FLAG_CORRUPTED, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        spa_chunk chunk{};
        chunk.size = k.size;
        chunk.flags = k.chunk_flags;
        spa_data data{};
        data.type = k.type;
        // The plane exists but its chunk pointer is null, so the check has to come before any read
        // of size or flags.
        data.chunk = k.chunk ? &chunk : nullptr;
        spa_meta_header header{};
        header.flags = k.header_flags;
        spa_meta meta{};
        meta.type = SPA_META_Header;
        meta.size = sizeof header;
        meta.data = &header;
        spa_buffer buf{};
        // The header stays attached through metas while the count hides it. In those cases its
        // flags are all ones, the corrupted bit included, so code that ignored n_metas would call
        // the plain MemFd stale.
        buf.n_metas = k.header_flags == ~0u ? 0 : 1;
        buf.metas = &meta;
        buf.n_datas = k.n_datas;
        buf.datas = &data;
        EXPECT_EQ(sx_buffer_stale(&buf) != 0, k.stale);
    }
}

TEST(StaleBuffer, SkipsAreLoggedAtPowersOfTwo) {
    sxtest::LogCapture logs(strevalix::log::Level::Debug);
    std::uint64_t skipped = 0;
    // The counter is passed by reference and goes up on each call, logged or not. Calls 3, 5, 6, 7
    // and 9 stay silent, which keeps a steady run of skips from flooding the log.
    for (int i = 0; i < 9; ++i) count_skip(skipped, 3);
    EXPECT_EQ(skipped, 9u);
    std::vector<std::string> counts;
    for (const auto& l : logs.lines()) {
        if (l.find("capture: skipped a stale CORRUPTED/cursor buffer (GNOME)") ==
            std::string::npos) {
            continue;
        }
        const auto at = l.find("skipped=");
        // Cuts out the digits after the 8 characters of "skipped=". For "skipped=4 drained=3" the
        // space is at 9, so the length is 9 - 0 - 8 = 1. If the field ended the line, the length
        // would come out huge and substr would stop at the end of the string.
        counts.push_back(l.substr(at + 8, l.find(' ', at) - at - 8));
        EXPECT_NE(l.find("drained=3"), std::string::npos);
    }
    EXPECT_EQ(counts, (std::vector<std::string>{"1", "2", "4", "8"}));
}
