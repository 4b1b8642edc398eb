/*
 * Checks how captured_bytes turns an spa_buffer into the bytes of whole samples, with no graph
 * running. Its result has two levels: an outer error for a plane that lacks its chunk record, and
 * an inner optional that is empty when there is no audio to look at. Each test builds a
 * FakeBuffer, varies its numbers or breaks one field, and checks both levels.
 */
#include "audio/linux/capture_samples.hpp"

#include <gtest/gtest.h>

#include <spa/buffer/buffer.h>

#include <vector>

namespace {

using strevalix_host::audio::captured_bytes;

// One synthetic buffer with one plane over MEMORY.
struct FakeBuffer {
    // The buffer, plane and chunk point at members of this same object, so it must not be copied:
    // the copy's pointers would still lead to the original.
    FakeBuffer(std::uint32_t maxsize, std::uint32_t offset, std::uint32_t size)
        : memory(maxsize + 64) {
        chunk.offset = offset;
        chunk.size = size;
        data.type = SPA_DATA_MemPtr;
        data.maxsize = maxsize;
        data.data = memory.data();
        data.chunk = &chunk;
        buffer.n_datas = 1;
        buffer.datas = &data;
    }
    std::vector<std::uint8_t> memory;
    spa_chunk chunk{};
    spa_data data{};
    spa_buffer buffer{};
};

TEST(CapturedBytes, TakesWholeSamplesInsideThePlane) {
    struct Case {
        const char* what;
        std::uint32_t maxsize, offset, size;
        std::optional<std::size_t> bytes;  // nothing: no chunk
    };
    // In the clipped and odd case 4098 - 4000 = 98 bytes are left, which round down to 96, or 24
    // four-byte samples.
    const Case cases[] = {
        {"whole chunk", 4096, 0, 1920, 1920},
        {"chunk at an offset", 4096, 64, 1920, 1920},
        {"chunk running past the plane is clipped", 4096, 1000, 4000, 3096},
        {"odd byte count rounds down to whole samples", 4096, 0, 7, 4},
        {"clipped and odd", 4098, 4000, 500, 96},
        {"offset at the plane's end gives no samples", 4096, 4096, 100, 0},
        {"offset beyond the plane gives nothing", 4096, 5000, 100, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeBuffer b(c.maxsize, c.offset, c.size);
        auto got = captured_bytes(b.buffer);
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(got->has_value(), c.bytes.has_value());
        // Offset 5000 lies even beyond the 4160 bytes allocated, so the pointer check below must
        // not run for it.
        if (!c.bytes) continue;
        EXPECT_EQ((*got)->size(), *c.bytes);
        EXPECT_EQ((*got)->data(), b.memory.data() + c.offset);
    }
}

TEST(CapturedBytes, NoPlaneOrUnmappedPlaneGivesNothing) {
    FakeBuffer b(4096, 0, 1920);
    b.data.data = nullptr;
    auto unmapped = captured_bytes(b.buffer);
    ASSERT_TRUE(unmapped.has_value());
    EXPECT_FALSE(unmapped->has_value());

    b.buffer.n_datas = 0;
    auto none = captured_bytes(b.buffer);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
}

TEST(CapturedBytes, APlaneWithoutAChunkRecordIsAnError) {
    FakeBuffer b(4096, 0, 1920);
    b.data.chunk = nullptr;
    auto got = captured_bytes(b.buffer);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "data plane without a chunk record");
}

}  // namespace
