/*
 * Tests the copies between device planes, pooled buffers, textures and host memory, along with the
 * owners of registered textures and imported memory. A driver double keeps device memory readable
 * from the host, so tests fill a plane with a known pattern, copy it and compare bytes. Failures
 * are injected by driver entry name, for one call at a time; the tests then check the error text
 * and that nothing stays mapped or registered. Planes allocated directly are freed by hand, as no
 * object owns them.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "cuda_fixture.hpp"
#include "linux/zerocopy/buffer_pool.hpp"
#include "linux/zerocopy/cuda_copy.hpp"
#include "linux/zerocopy/external_dmabuf.hpp"
#include "linux/zerocopy/registered_texture.hpp"
#include "log_capture.hpp"

namespace zerocopy_test {
namespace {

using strevalix_host::zerocopy::DeviceBuffer;

TEST_F(CudaTest, PitchedSourceLandsRowByRowInThePooledBuffer) {
    // A 5 × 4 frame from a source whose pitch (1024) differs from the
    // buffer's (512): every row must start at its own pitch on both sides.
    std::size_t src_pitch = 0;
    // 600 bytes a row are padded to 1024, while the pool's 5 pixels × 4 bytes = 20 are padded to
    // 512. Row 2 is thus read at offset 2048 and written at 1024.
    const CUdeviceptr src = patterned_plane(600, 4, src_pitch);
    ASSERT_EQ(src_pitch, 1024u);
    auto pool = cuda::BufferPool::create(5, 4);
    ASSERT_TRUE(pool);
    auto buffer = pool->get();
    ASSERT_TRUE(buffer);
    ASSERT_EQ(buffer->pitch(), 512u);

    ASSERT_TRUE(cuda::copy_pitched_to_buffer(src, src_pitch, *buffer));
    const std::uint8_t* dst = host(buffer->ptr());
    for (std::size_t r = 0; r < 4; ++r) {
        for (std::size_t x = 0; x < 20; ++x) {
            ASSERT_EQ(dst[r * 512 + x], byte_at(r, x)) << "row " << r << " byte " << x;
        }
        // The padding must still be zero: copying whole source pitches instead of 20 bytes would
        // spill into it.
        for (std::size_t x = 20; x < 512; ++x) {
            ASSERT_EQ(dst[r * 512 + x], 0) << "wrote past the row at " << r << ", " << x;
        }
    }
    ASSERT_EQ(cuda::cuda_api()->mem_free(src), CUDA_SUCCESS);
}

TEST_F(CudaTest, ReadsTheLeft64BytesOfEachRow) {
    std::size_t pitch = 0;
    const CUdeviceptr plane = patterned_plane(1920, 3, pitch);
    auto bytes = cuda::read_plane_to_host(plane, pitch, 3);
    ASSERT_TRUE(bytes) << bytes.error().message();
    // The result is packed without padding, so row r starts at r * 64 whatever the plane's pitch,
    // and 3 rows give 192 bytes.
    ASSERT_EQ(bytes->size(), 3u * 64);
    for (std::size_t r = 0; r < 3; ++r) {
        for (std::size_t x = 0; x < 64; ++x) ASSERT_EQ((*bytes)[r * 64 + x], byte_at(r, x));
    }
    ASSERT_EQ(cuda::cuda_api()->mem_free(plane), CUDA_SUCCESS);
}

// One injected failure and the copy to run under it. The common signature lets both copy
// directions share a table.
struct CopyFailure {
    const char* entry;
    int code;
    const char* message;
    std::function<strevalix_host::Result<void>(CUdeviceptr plane, std::size_t pitch,
                                               const DeviceBuffer& buffer)>
        run;
};

TEST_F(CudaTest, CopyFailuresNameTheFailedStep) {
    std::size_t pitch = 0;
    const CUdeviceptr plane = patterned_plane(64, 2, pitch);
    auto pool = cuda::BufferPool::create(16, 2);
    ASSERT_TRUE(pool);
    auto buffer = pool->get();
    ASSERT_TRUE(buffer);
    auto to_buffer = [](CUdeviceptr p, std::size_t pp, const DeviceBuffer& b) {
        return cuda::copy_pitched_to_buffer(p, pp, b);
    };
    // Fits the read into the table's signature: the buffer is ignored and the bytes are dropped,
    // so only the error gets through.
    auto to_host = [](CUdeviceptr p, std::size_t pp,
                      const DeviceBuffer&) -> strevalix_host::Result<void> {
        auto r = cuda::read_plane_to_host(p, pp, 2);
        if (!r) return strevalix_host::err(std::move(r.error()));
        return {};
    };
    // Each direction can fail in two places, when the copy is queued and when its completion is
    // awaited. The queueing errors name the direction, the waiting errors do not.
    const CopyFailure cases[] = {
        {"cuMemcpy2DAsync_v2", 700, "CUDA driver error 700 in cuMemcpy2DAsync_v2(ext->dev)",
         to_buffer},
        {"cuStreamSynchronize", 719, "CUDA driver error 719 in cuStreamSynchronize", to_buffer},
        {"cuMemcpy2DAsync_v2", 1, "CUDA driver error 1 in cuMemcpy2DAsync_v2(dev->host)", to_host},
        {"cuStreamSynchronize", 999, "CUDA driver error 999 in cuStreamSynchronize", to_host},
    };
    for (const auto& c : cases) {
        fake.fail(c.entry, c.code);
        auto r = c.run(plane, pitch, *buffer);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().message(), c.message);
    }
    EXPECT_TRUE(to_buffer(plane, pitch, *buffer)) << "failures leave nothing behind";
    ASSERT_EQ(cuda::cuda_api()->mem_free(plane), CUDA_SUCCESS);
}

// One way the choice of stream can go; created tells whether the thread should end up with a
// stream of its own.
struct StreamCase {
    const char* name;
    const char* failing_entry;  // null: nothing fails
    bool created;
};

// Each case runs on a fresh thread, which chooses its copy stream at its
// first copy and keeps that choice.
TEST_F(CudaTest, EachThreadCopiesOnItsOwnStreamOrTheDefaultOne) {
    const StreamCase cases[] = {
        {"created", nullptr, true},
        {"creation fails", "cuStreamCreateWithPriority", false},
        {"no priority range", "cuCtxGetStreamPriorityRange", false},
    };
    std::size_t pitch = 0;
    const CUdeviceptr plane = patterned_plane(64, 1, pitch);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so the count of log lines below belongs to this case alone.
        sxtest::LogCapture log(strevalix::log::Level::Debug);
        // Only the next call fails. A second attempt at the next copy would succeed, so still
        // seeing the default stream there shows that the choice was kept.
        if (c.failing_entry) fake.fail(c.failing_entry, 2);
        const long creates = fake.calls("cuStreamCreateWithPriority");
        std::thread([&] {
            // A new thread has no current context, and the copies need one.
            cuda::make_current_if_created();
            for (int i = 0; i < 3; ++i) {
                auto bytes = cuda::read_plane_to_host(plane, pitch, 1);
                ASSERT_TRUE(bytes) << bytes.error().message();
                EXPECT_EQ((*bytes)[5], byte_at(0, 5));
                int priority = 0;
                unsigned flags = 0;
                void* stream = fake.last_copy_stream(priority, flags);
                // A null stream means the driver's default one.
                EXPECT_EQ(stream != nullptr, c.created);
                if (c.created) {
                    // In CUDA lower numbers mean greater priority, so the greatest is the low end
                    // of the range.
                    EXPECT_EQ(priority, -5) << "the greatest priority of the range";
                    EXPECT_EQ(flags, 1u) << "a non-blocking stream";
                }
            }
        }).join();
        // An upper bound, not an exact count: without a priority range the creation may not be
        // tried at all.
        EXPECT_LE(fake.calls("cuStreamCreateWithPriority"), creates + 1)
            << "the choice is made once per thread";
        EXPECT_EQ(log.count("CUDA high-priority copy stream created"), c.created ? 1u : 0u);
        if (c.created) {
            EXPECT_TRUE(log.saw("priority=-5"));
        }
    }
    ASSERT_EQ(cuda::cuda_api()->mem_free(plane), CUDA_SUCCESS);
}

TEST_F(CudaTest, RegisteredTextureCopiesItsPlaneAndAlwaysUnmaps) {
    constexpr std::size_t kWidth = 24, kRows = 3;
    std::vector<std::uint8_t> texels(kWidth * kRows);
    // Values run from 200 down to 129 over the 72 bytes, so each is distinct and a misplaced byte
    // shows up.
    for (std::size_t i = 0; i < texels.size(); ++i) texels[i] = static_cast<std::uint8_t>(200 - i);
    fake.set_texture(7, texels.data(), kWidth, kRows);
    const long resources = fake.live_resources();
    {
        auto tex = cuda::RegisteredTexture::register_image(7);
        ASSERT_TRUE(tex) << tex.error().message();
        unsigned flags = 0, target = 0;
        fake.last_register(flags, target);
        EXPECT_EQ(flags, 1u) << "registered read-only";
        EXPECT_EQ(target, 0x0DE1u) << "as a 2D texture";

        std::size_t pitch = 0;
        CUdeviceptr dst = 0;
        ASSERT_EQ(cuda::cuda_api()->mem_alloc_pitch(&dst, &pitch, kWidth, kRows, 16), CUDA_SUCCESS);
        ASSERT_TRUE(tex->copy_mapped_plane(dst, pitch, kWidth, kRows));
        // Source rows are 24 bytes apart with no padding, destination rows are pitch bytes apart.
        for (std::size_t r = 0; r < kRows; ++r) {
            for (std::size_t x = 0; x < kWidth; ++x) {
                ASSERT_EQ(host(dst)[r * pitch + x], texels[r * kWidth + x]);
            }
        }
        EXPECT_EQ(fake.mapped(), 0);

        struct Failure {
            const char* entry;
            const char* message;
        };
        // When mapping fails there is nothing to undo; the other two fail while the texture is
        // mapped, so the error path has to unmap it.
        const Failure failures[] = {
            {"cuGraphicsMapResources", "CUDA driver error 2 in cuGraphicsMapResources"},
            {"cuGraphicsSubResourceGetMappedArray", "cuGraphicsSubResourceGetMappedArray failed"},
            {"cuMemcpy2DAsync_v2", "CUDA driver error 2 in cuMemcpy2DAsync_v2(plane)"},
        };
        for (const auto& f : failures) {
            fake.fail(f.entry, 2);
            auto r = tex->copy_mapped_plane(dst, pitch, kWidth, kRows);
            ASSERT_FALSE(r) << f.entry;
            EXPECT_EQ(r.error().message(), f.message);
            EXPECT_EQ(fake.mapped(), 0) << f.entry;
        }
        ASSERT_EQ(cuda::cuda_api()->mem_free(dst), CUDA_SUCCESS);

        fake.fail("cuGraphicsGLRegisterImage", 2);
        auto refused = cuda::RegisteredTexture::register_image(7);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "CUDA driver error 2 in cuGraphicsGLRegisterImage");
        // The one extra resource is tex, which is still registered; the refused registration must
        // add none.
        EXPECT_EQ(fake.live_resources(), resources + 1);
    }
    EXPECT_EQ(fake.live_resources(), resources) << "releasing unregisters the texture";
}

TEST_F(CudaTest, ExternalDmabufReleasesItsMappingAndImport) {
    const cuda::CudaApi& api = *cuda::cuda_api();
    const long live = fake.live_allocations();
    const long imports = fake.live_external();
    CUDA_EXTERNAL_MEMORY_HANDLE_DESC handle{};
    handle.type = static_cast<CUexternalMemoryHandleType>(1);
    handle.handle.fd = 42;
    handle.size = 8192;
    CUexternalMemory memory = nullptr;
    ASSERT_EQ(api.import_external_memory(&memory, &handle), CUDA_SUCCESS);
    CUDA_EXTERNAL_MEMORY_BUFFER_DESC desc{};
    desc.size = 8192;
    CUdeviceptr ptr = 0;
    ASSERT_EQ(api.external_memory_get_mapped_buffer(&ptr, memory, &desc), CUDA_SUCCESS);

    // Takes over both the import and the mapped pointer, so the test frees neither by hand.
    cuda::ExternalDmabuf first(memory, ptr, 8192);
    // A move must leave the source empty, otherwise first would release the same memory again at
    // the end of the test.
    cuda::ExternalDmabuf moved(std::move(first));
    EXPECT_EQ(moved.ptr(), ptr);
    const long frees = fake.calls("cuMemFree_v2");
    // A third owner takes the memory and ends inside the thread, so the release runs where no
    // context was made current beforehand.
    std::thread([&] { cuda::ExternalDmabuf gone(std::move(moved)); }).join();
    EXPECT_EQ(fake.calls("cuMemFree_v2"), frees + 1) << "freed once, by the last owner";
    EXPECT_EQ(fake.live_allocations(), live);
    EXPECT_EQ(fake.live_external(), imports);
}

TEST_F(CudaTest, ContextIsCreatedOnceWithBlockingSync) {
    auto a = cuda::context();
    auto b = cuda::context();
    ASSERT_TRUE(a && b);
    // The second call must return the stored context, which the creation count below confirms.
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(fake.calls("cuCtxCreate_v2"), 1);
    EXPECT_EQ(fake.last_ctx_flags(), 4u);
    EXPECT_EQ(cuda::current_context(), *a);
}

}  // namespace
}  // namespace zerocopy_test
