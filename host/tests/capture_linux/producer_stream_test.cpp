// The capture stream against producers of our own on a private PipeWire
// graph: memfd buffers with padded rows, chunk offsets and planes that start
// inside their memfd, the daemon's shared memory, and a format change while
// the stream runs. Every frame is compared byte for byte with the picture.
#include <spa/param/video/raw.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "capture/linux/pw_stream.hpp"
#include "pipewire_graph.hpp"
#include "test_producer.h"

using namespace std::chrono_literals;
using namespace strevalix_host;
using namespace strevalix_host::capture;

namespace {

struct ProducerStop {
    void operator()(sx_producer* p) const { sx_producer_stop(p); }
};
using Producer = std::unique_ptr<sx_producer, ProducerStop>;

// The packed rows the capture should make of PICTURE.
std::vector<std::uint8_t> expected(const sx_producer_picture& pic) {
    std::vector<std::uint8_t> out;
    const std::uint32_t row = pic.bpp * pic.width;
    for (std::uint32_t y = 0; y < pic.height; ++y) {
        for (std::uint32_t i = 0; i < row; ++i) out.push_back(sx_producer_byte(pic.seed, y, i));
    }
    return out;
}

std::vector<std::uint8_t> bytes_of(const CapturedFrame& f) {
    return {f.cpu()->data(), f.cpu()->data() + f.cpu()->size()};
}

// A running capture of one node, its thread joined on the way out.
struct Capture {
    explicit Capture(std::uint32_t node) {
        pw::StreamRequest req;
        req.node_id = node;
        auto h = pw::spawn_pipewire(std::move(req));
        EXPECT_TRUE(h.has_value());
        if (!h) return;
        handle = std::move(*h);
        handle.active->store(true);
    }
    ~Capture() {
        if (handle.quit) handle.quit->send();
        if (handle.thread && handle.thread->joinable()) handle.thread->join();
    }
    // The next frame of WIDTH×HEIGHT within 10 s; frames of another size
    // (an earlier format) are passed over.
    std::optional<CapturedFrame> frame_of(std::uint32_t width, std::uint32_t height) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (auto f = handle.frames.recv_until(until)) {
            if (f->width == width && f->height == height) return std::move(*f);
            seen_other.push_back(std::move(*f));
        }
        return std::nullopt;
    }
    pw::PwStreamHandle handle;
    std::vector<CapturedFrame> seen_other;
};

class ProducerStream : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!graph.ok()) GTEST_SKIP() << graph.why();
    }
    Producer start(const std::string& name, sx_producer_memory memory,
                   const sx_producer_picture& pic) {
        return Producer(sx_producer_start(name.c_str(), memory, &pic));
    }
    sxtest::PipeWireGraph graph;
};

}  // namespace

TEST_F(ProducerStream, PicturesArriveExactlyWhateverTheLayout) {
    struct Case {
        const char* name;
        sx_producer_memory memory;
        PixelFormat format;
        sx_producer_picture pic;
    };
    const Case cases[] = {
        {"1920 wide BGRx, rows padded by 128",
         SX_PRODUCER_MEMFD,
         PixelFormat::Bgrx,
         {SPA_VIDEO_FORMAT_BGRx, 4, 1920, 8, 1920 * 4 + 128, 1920 * 4 + 128, 0, 0, 5}},
        {"chunk without a stride",
         SX_PRODUCER_MEMFD,
         PixelFormat::Bgrx,
         {SPA_VIDEO_FORMAT_BGRx, 4, 64, 16, 256, 0, 0, 0, 9}},
        {"RGB rows from a chunk offset",
         SX_PRODUCER_MEMFD,
         PixelFormat::Rgb,
         {SPA_VIDEO_FORMAT_RGB, 3, 50, 10, 152, 152, 256, 0, 17}},
        {"plane a page into its memfd",
         SX_PRODUCER_MEMFD,
         PixelFormat::Bgra,
         {SPA_VIDEO_FORMAT_BGRA, 4, 32, 8, 128, 128, 64, 4096, 33}},
        {"the daemon's memory, padded rows",
         SX_PRODUCER_POOL,
         PixelFormat::Rgbx,
         {SPA_VIDEO_FORMAT_RGBx, 4, 40, 6, 192, 192, 0, 0, 65}},
    };
    int n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string name = "sx-test-producer-" + std::to_string(n++);
        auto producer = start(name, k.memory, k.pic);
        ASSERT_TRUE(producer);
        const auto node = graph.node_id(name);
        ASSERT_TRUE(node.has_value());
        Capture c(*node);
        auto f = c.frame_of(k.pic.width, k.pic.height);
        ASSERT_TRUE(f.has_value()) << "no frame";
        EXPECT_EQ(f->format, k.format);
        ASSERT_EQ(f->kind(), PayloadKind::Cpu);
        EXPECT_EQ(bytes_of(*f), expected(k.pic));
        EXPECT_TRUE(c.seen_other.empty());
    }
}

TEST_F(ProducerStream, AFormatChangeMidStreamGivesTheNewPicture) {
    const sx_producer_picture before{SPA_VIDEO_FORMAT_BGRx, 4, 64, 16, 320, 320, 0, 0, 3};
    const sx_producer_picture after{SPA_VIDEO_FORMAT_RGB, 3, 96, 40, 288, 288, 128, 0, 200};
    auto producer = start("sx-test-producer-change", SX_PRODUCER_MEMFD, before);
    ASSERT_TRUE(producer);
    const auto node = graph.node_id("sx-test-producer-change");
    ASSERT_TRUE(node.has_value());
    Capture c(*node);
    auto first = c.frame_of(before.width, before.height);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(bytes_of(*first), expected(before));

    ASSERT_EQ(sx_producer_change(producer.get(), &after), 0);
    auto second = c.frame_of(after.width, after.height);
    ASSERT_TRUE(second.has_value()) << "no frame in the new format";
    EXPECT_EQ(second->format, PixelFormat::Rgb);
    EXPECT_EQ(bytes_of(*second), expected(after));
    // Frames still in the old format on the way are the old picture, whole.
    for (const auto& f : c.seen_other) {
        EXPECT_EQ(f.format, PixelFormat::Bgrx);
        EXPECT_EQ(bytes_of(f), expected(before));
    }
}
