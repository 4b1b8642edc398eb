// Runs in its own process: the context must not exist yet.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "fake_cuda_controls.hpp"
#include "linux/zerocopy/buffer_pool.hpp"
#include "linux/zerocopy/cuda_context.hpp"

namespace zerocopy_test {
namespace {

namespace cuda = strevalix_host::zerocopy::cuda;

// Follows the context through its whole life in one test, because it is shared by the process:
// first none, then failed attempts, then a single creation.
TEST(CudaContext, FailedCreationIsRetriedAndThenCreatedOnce) {
    FakeCuda fake;
    ASSERT_EQ(cuda::current_context(), nullptr);

    // A buffer released before any context exists is freed without making
    // one current.
    auto planes = cuda::alloc_pitched_nv12(8, 8);
    ASSERT_TRUE(planes);
    strevalix_host::zerocopy::DeviceBuffer early(strevalix_host::zerocopy::BufferKind::Nv12, 8, 8,
                                                 planes->luma, planes->luma_pitch, planes->chroma,
                                                 planes->chroma_pitch, cuda::unpooled_release());
    early.reset();
    EXPECT_EQ(fake.calls("cuCtxSetCurrent"), 0);
    // One free for each of the two planes.
    EXPECT_EQ(fake.calls("cuMemFree_v2"), 2);

    struct Step {
        const char* entry;
        int code;
    };
    // In the order creation takes them. Each failure hits one call only, so the next round gets
    // past that step and reaches the following one.
    for (const Step s :
         {Step{"cuInit", 100}, Step{"cuDeviceGet", 101}, Step{"cuCtxCreate_v2", 2}}) {
        fake.fail(s.entry, s.code);
        auto failed = cuda::context();
        ASSERT_FALSE(failed) << s.entry;
        EXPECT_EQ(failed.error().message(),
                  "CUDA driver error " + std::to_string(s.code) + " in " + s.entry);
        EXPECT_EQ(cuda::current_context(), nullptr) << "nothing is stored on failure";
    }

    // Now it works: threads asking at once all get the one context.
    constexpr int kThreads = 8;
    std::vector<CUcontext> got(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            auto ctx = cuda::context();
            // A failed call leaves nullptr, which the checks below would notice.
            got[i] = ctx ? *ctx : nullptr;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<CUcontext>(got.begin(), got.end()).size(), 1u);
    // Needed beside the set size, which would also be 1 if every thread had got nullptr.
    EXPECT_NE(got[0], nullptr);
    EXPECT_EQ(cuda::current_context(), got[0]);
    // The failed call is the one from the last step above, so eight threads caused just one more.
    EXPECT_EQ(fake.calls("cuCtxCreate_v2"), 2) << "one failed, one created";
    EXPECT_EQ(fake.last_ctx_flags(), 4u) << "blocking synchronisation";
}

}  // namespace
}  // namespace zerocopy_test
