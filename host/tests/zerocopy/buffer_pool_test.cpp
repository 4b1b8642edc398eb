/*
 * Tests how CUDA planes are allocated, pooled and freed, using a driver double that counts calls
 * and live allocations. A pool's get() hands out a DeviceBuffer; resetting or destroying the
 * buffer returns its planes to the pool's list, and the planes are freed once the last handle and
 * the last buffer are gone. Unpooled buffers free their planes directly. Most checks compare
 * against a count taken at the start of the test, so they hold whatever was live before.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "cuda_fixture.hpp"
#include "linux/zerocopy/buffer_pool.hpp"

namespace zerocopy_test {
namespace {

using strevalix_host::zerocopy::BufferKind;
using strevalix_host::zerocopy::DeviceBuffer;

// A frame size and the plane requests expected for it: widths in bytes, heights in rows.
struct Nv12Case {
    std::uint32_t width, height;
    std::size_t luma_width, luma_rows, chroma_width, chroma_rows;
};

class Nv12Alloc : public CudaTest, public ::testing::WithParamInterface<Nv12Case> {};

TEST_P(Nv12Alloc, AllocatesLumaAndHalfHeightEvenWidthChroma) {
    const auto c = GetParam();
    auto planes = cuda::alloc_pitched_nv12(c.width, c.height);
    ASSERT_TRUE(planes) << planes.error().message();
    EXPECT_EQ(fake.allocation_request(planes->luma), std::make_pair(c.luma_width, c.luma_rows));
    EXPECT_EQ(fake.allocation_request(planes->chroma),
              std::make_pair(c.chroma_width, c.chroma_rows));
    EXPECT_GE(planes->luma_pitch, c.luma_width);
    EXPECT_GE(planes->chroma_pitch, c.chroma_width);
    // Takes over both planes, so they are freed when the test ends.
    DeviceBuffer owned(BufferKind::Nv12, c.width, c.height, planes->luma, planes->luma_pitch,
                       planes->chroma, planes->chroma_pitch, cuda::unpooled_release());
}

// Chroma width is rounded down to even and its rows are half the height, rounded down but at least
// 1. So 3 × 3 gives 2 bytes by 1 row, and 1921 × 1 gives 1920 by 1 instead of no rows.
INSTANTIATE_TEST_SUITE_P(Sizes, Nv12Alloc,
                         ::testing::Values(Nv12Case{1920, 1080, 1920, 1080, 1920, 540},
                                           Nv12Case{1921, 1, 1921, 1, 1920, 1},
                                           Nv12Case{3, 3, 3, 3, 2, 1}));

TEST_F(CudaTest, Nv12AllocationFailuresNameThePlaneAndLeakNothing) {
    const long live = fake.live_allocations();
    fake.fail("cuMemAllocPitch_v2", 2);
    auto luma = cuda::alloc_pitched_nv12(64, 64);
    ASSERT_FALSE(luma);
    EXPECT_EQ(luma.error().message(), "CUDA driver error 2 in cuMemAllocPitch_v2(Y)");

    // The extra arguments let the first allocation succeed and fail the second, so the error names
    // UV and a luma plane exists that must be given back.
    fake.fail("cuMemAllocPitch_v2", 2, 1, 1);
    auto chroma = cuda::alloc_pitched_nv12(64, 64);
    ASSERT_FALSE(chroma);
    EXPECT_EQ(chroma.error().message(), "CUDA driver error 2 in cuMemAllocPitch_v2(UV)");
    EXPECT_EQ(fake.live_allocations(), live) << "the luma plane of a failed pair is freed";
}

TEST_F(CudaTest, PackedPoolRecyclesItsPlanesWithoutAllocating) {
    const long live = fake.live_allocations();
    {
        auto pool = cuda::BufferPool::create(1921, 3);
        ASSERT_TRUE(pool) << pool.error().message();
        EXPECT_EQ(pool->kind(), BufferKind::Packed);
        EXPECT_EQ(pool->pitch(), 8192u);  // 1921 × 4 bytes padded by the stand-in
        // Creating the pool already allocates one plane, which is how it learns the pitch.
        EXPECT_EQ(fake.live_allocations(), live + 1);

        std::vector<DeviceBuffer> out;
        for (int i = 0; i < 3; ++i) {
            auto b = pool->get();
            ASSERT_TRUE(b) << b.error().message();
            EXPECT_EQ(b->kind(), BufferKind::Packed);
            EXPECT_EQ(b->width(), 1921u);
            EXPECT_EQ(b->height(), 3u);
            EXPECT_EQ(b->pitch(), pool->pitch());
            // The request is the unpadded row, 1921 × 4 = 7684 bytes; only the pitch is rounded
            // up.
            EXPECT_EQ(fake.allocation_request(b->ptr()),
                      std::make_pair(std::size_t{7684}, std::size_t{3}));
            out.push_back(std::move(*b));
        }
        // Three buffers, three planes: the first get() used the plane from create(), so only two
        // more were allocated.
        EXPECT_EQ(fake.live_allocations(), live + 3);
        EXPECT_NE(out[0].ptr(), out[1].ptr());
        EXPECT_NE(out[1].ptr(), out[2].ptr());
        const long frees = fake.calls("cuMemFree_v2");
        out.clear();
        EXPECT_EQ(fake.calls("cuMemFree_v2"), frees) << "a pooled release frees nothing";

        const long allocs = fake.calls("cuMemAllocPitch_v2");
        // Served from the three returned planes, hence no new allocation.
        auto fourth = pool->get();
        ASSERT_TRUE(fourth);
        EXPECT_EQ(fake.calls("cuMemAllocPitch_v2"), allocs);
        EXPECT_TRUE(fake.is_live(fourth->ptr()));
    }
    EXPECT_EQ(fake.live_allocations(), live) << "dropping the pool frees every plane";
}

TEST_F(CudaTest, Nv12PoolHandsOutPairsWithThePoolsPitches) {
    const long live = fake.live_allocations();
    {
        auto first = cuda::alloc_pitched_nv12(1920, 1080);
        ASSERT_TRUE(first);
        // The pool adopts the given pair as its first entry and takes its pitches as those of the
        // pool.
        auto pool = cuda::BufferPool::create_nv12(1920, 1080, *first);
        EXPECT_EQ(pool.kind(), BufferKind::Nv12);
        auto a = pool.get();
        auto b = pool.get();
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->ptr(), first->luma);
        EXPECT_EQ(a->chroma_ptr(), first->chroma);
        EXPECT_EQ(b->pitch(), first->luma_pitch);
        EXPECT_EQ(b->chroma_pitch(), first->chroma_pitch);
        EXPECT_EQ(fake.allocation_request(b->chroma_ptr()),
                  std::make_pair(std::size_t{1920}, std::size_t{540}));
        // Two pairs of two planes: the adopted one and the one allocated for b.
        EXPECT_EQ(fake.live_allocations(), live + 4);
        // Noted before the reset, after which b no longer owns the planes.
        const CUdeviceptr b_luma = b->ptr(), b_chroma = b->chroma_ptr();
        b->reset();
        auto c = pool.get();
        ASSERT_TRUE(c);
        // Since a still holds the first pair, the only free one is b's. Luma and chroma must come
        // back together, not mixed from different pairs.
        EXPECT_EQ(c->ptr(), b_luma);
        EXPECT_EQ(c->chroma_ptr(), b_chroma);
        EXPECT_EQ(fake.live_allocations(), live + 4);
    }
    EXPECT_EQ(fake.live_allocations(), live);
}

TEST_F(CudaTest, BuffersKeepTheirPoolAliveAfterItsHandleIsGone) {
    const long live = fake.live_allocations();
    const long frees = fake.calls("cuMemFree_v2");
    std::vector<DeviceBuffer> out;
    {
        auto pool = cuda::BufferPool::create(16, 16);
        ASSERT_TRUE(pool);
        // The handle ends with this scope while both buffers stay in out, so from here only they
        // keep the pool alive.
        for (int i = 0; i < 2; ++i) out.push_back(std::move(*pool->get()));
    }
    EXPECT_EQ(fake.live_allocations(), live + 2);
    out[0].reset();
    EXPECT_EQ(fake.calls("cuMemFree_v2"), frees) << "the pool lives while a buffer is out";
    EXPECT_EQ(fake.live_allocations(), live + 2);

    // The last buffer goes back onto the list and the pool then frees both,
    // from whichever thread dropped it, with the context made current there.
    const long set_current = fake.calls("cuCtxSetCurrent");
    std::thread([&] { out[1].reset(); }).join();
    EXPECT_EQ(fake.calls("cuMemFree_v2"), frees + 2);
    EXPECT_EQ(fake.live_allocations(), live);
    EXPECT_GT(fake.calls("cuCtxSetCurrent"), set_current);
}

TEST_F(CudaTest, AllocationFailureInGetIsReturned) {
    auto pool = cuda::BufferPool::create(8, 8);
    ASSERT_TRUE(pool);
    // Holds the plane made by create(), so that the next get() must allocate and meets the
    // injected failure.
    auto held = pool->get();
    ASSERT_TRUE(held);
    fake.fail("cuMemAllocPitch_v2", 2);
    auto failed = pool->get();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "CUDA driver error 2 in cuMemAllocPitch_v2");
    // The injected failure applies to one call only, so this get() can allocate again.
    auto again = pool->get();
    EXPECT_TRUE(again) << "a failed get changes nothing";

    // create() allocates its first plane itself, so the same failure makes the creation fail.
    fake.fail("cuMemAllocPitch_v2", 2);
    auto created = cuda::BufferPool::create(8, 8);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message(), "CUDA driver error 2 in cuMemAllocPitch_v2");
}

TEST_F(CudaTest, UnpooledBuffersAreFreedOnTheReleasingThread) {
    const long live = fake.live_allocations();
    auto planes = cuda::alloc_pitched_nv12(32, 32);
    ASSERT_TRUE(planes);
    DeviceBuffer buffer(BufferKind::Nv12, 32, 32, planes->luma, planes->luma_pitch, planes->chroma,
                        planes->chroma_pitch, cuda::unpooled_release());
    // Taken after the allocation, so that the difference covers the release alone.
    const long set_current = fake.calls("cuCtxSetCurrent");
    void* current_there = nullptr;
    std::thread([&] {
        buffer.reset();
        // Read inside the thread because the current context belongs to each thread. It shows that
        // the release leaves the context current there.
        current_there = fake.current_context();
    }).join();
    EXPECT_EQ(fake.live_allocations(), live);
    EXPECT_EQ(fake.calls("cuCtxSetCurrent"), set_current + 1);
    EXPECT_EQ(current_there, *cuda::context());
}

// Several threads take and return buffers of one pool, each through its own
// handle, while the first handle goes away early.
TEST_F(CudaTest, PoolSurvivesConcurrentGetAndRelease) {
    const long live = fake.live_allocations();
    constexpr int kThreads = 6;
    constexpr int kRounds = 300;
    {
        auto created = cuda::BufferPool::create(64, 8);
        ASSERT_TRUE(created);
        // Moved into an optional so that the first handle can be dropped at a chosen moment, while
        // the threads may still be running.
        std::optional<cuda::BufferPool> pool(std::move(*created));
        std::vector<std::thread> threads;
        // One slot for each thread, sized beforehand: thread t writes only slot t, so no lock is
        // needed.
        std::vector<DeviceBuffer> handed_over(kThreads);
        std::atomic<int> failures{0};
        for (int t = 0; t < kThreads; ++t) {
            // Copies the handle into the closure, so each thread owns one and does not depend on
            // pool.
            threads.emplace_back([&, t, handle = *pool] {
                for (int i = 0; i < kRounds; ++i) {
                    auto a = handle.get();
                    auto b = handle.get();
                    // Both buffers are held at this point, so equal pointers would mean that one
                    // plane was handed out twice.
                    if (!a || !b || a->ptr() == b->ptr()) ++failures;
                    // Keeps a buffer beyond its round at i = 0, 50, 100 and so on, replacing the
                    // one kept before.
                    if (i % 50 == 0 && b) handed_over[t] = std::move(*b);
                }
            });
        }
        pool.reset();
        for (auto& th : threads) th.join();
        EXPECT_EQ(failures.load(), 0);
        // At most two buffers per thread plus the ones handed over are out at
        // once, so the pool never needs more planes than that.
        EXPECT_LE(fake.live_allocations(), live + 3 * kThreads);
        // The threads and their handles are gone by now, so these buffers are the last owners and
        // clearing them lets the pool free its planes.
        handed_over.clear();
    }
    EXPECT_EQ(fake.live_allocations(), live);
}

}  // namespace
}  // namespace zerocopy_test
