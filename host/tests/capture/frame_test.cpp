/*
 * Checks who owns a captured frame's payload and when it is given back. The frame tests move a
 * frame into a second object and let both die, so a second release by the moved-from one would
 * show. The pool tests follow block reuse through data pointers and the allocations() count, where
 * each step relies on the blocks the step before left in the pool.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "capture/frame.hpp"

using namespace strevalix_host;
using namespace strevalix_host::capture;

namespace {

bool fd_open(int fd) {
    // F_GETFD fails on a number that is not an open descriptor and changes nothing on one that is.
    return ::fcntl(fd, F_GETFD) != -1;
}

}  // namespace

TEST(CapturedFrame, ReleasingADmabufFrameClosesOnlyItsDuplicate) {
    int pipefd[2];
    ASSERT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
    const int dup = ::fcntl(pipefd[0], F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(dup, 0);
    {
        CapturedFrame f{DmabufDescriptor{0, 0x34325258, 0, 4096, UniqueFd(dup)}, 1, 2, 3,
                        PixelFormat::Bgrx};
        EXPECT_EQ(f.kind(), PayloadKind::Dmabuf);
        CapturedFrame moved = std::move(f);
        EXPECT_EQ(moved.dmabuf()->fd.get(), dup);
    }
    // The test opens nothing after the release, so the number cannot have been reused in between.
    EXPECT_FALSE(fd_open(dup));
    EXPECT_TRUE(fd_open(pipefd[0]));
    ::close(pipefd[0]);
    ::close(pipefd[1]);
}

TEST(CapturedFrame, ReleasingACudaFrameRunsItsReleaseOnce) {
    int released = 0;
    {
        zerocopy::DeviceBuffer buf(zerocopy::BufferKind::Nv12, 64, 32, 0x1000, 256, 0x9000, 256,
                                   [&](zerocopy::DeviceBuffer& b) {
                                       ++released;
                                       EXPECT_EQ(b.ptr(), 0x1000u);
                                       EXPECT_EQ(b.chroma_ptr(), 0x9000u);
                                   });
        CapturedFrame f{std::move(buf), 0, 64, 32, PixelFormat::Nv12};
        EXPECT_EQ(f.kind(), PayloadKind::Cuda);
        CapturedFrame g = std::move(f);
        // The move alone must not run the callback; it is due when g goes.
        EXPECT_EQ(released, 0);
    }
    EXPECT_EQ(released, 1);
}

TEST(BytePool, BlocksComeBackOnReleaseAndAreReused) {
    auto pool = BytePool::create(2);
    const std::uint8_t* first = nullptr;
    {
        FrameBytes a = pool->take(1000);
        first = a.data();
        EXPECT_EQ(a.size(), 1000u);
    }
    for (int i = 0; i < 10; ++i) {
        FrameBytes again = pool->take(800);  // a smaller request reuses the block
        EXPECT_EQ(again.data(), first);
        EXPECT_EQ(again.size(), 800u);
    }
    EXPECT_EQ(pool->allocations(), 1u);
    {
        // Three in flight: one more allocation; only two blocks are kept.
        FrameBytes a = pool->take(1000), b = pool->take(1000), c = pool->take(1000);
        // The kept block serves one take and the other two allocate: 1 + 2 = 3.
        EXPECT_EQ(pool->allocations(), 3u);
    }
    FrameBytes a = pool->take(1000), b = pool->take(1000), c = pool->take(1000);
    // Two kept blocks serve two takes and the third allocates: 3 + 1 = 4.
    EXPECT_EQ(pool->allocations(), 4u);
}

TEST(BytePool, BytesOutliveTheirPoolHandle) {
    FrameBytes kept;
    {
        auto pool = BytePool::create(1);
        kept = pool->take(16);
        kept.data()[15] = 7;
    }
    EXPECT_EQ(kept.data()[15], 7);
    kept = FrameBytes();  // the last reference to the pool goes with it
}
