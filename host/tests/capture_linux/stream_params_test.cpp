// The connect pods read back with SPA's own parser, and the route choice
// with stand-in importers.
#pragma GCC diagnostic ignored "-Wpedantic"

#include <spa/param/buffers.h>
#include <spa/param/format.h>
#include <spa/param/video/format.h>
#include <spa/pod/iter.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "capture/linux/stream_params.hpp"
#include "env_guard.hpp"
#include "log_capture.hpp"

using namespace strevalix_host;
using namespace strevalix_host::capture::pw;

namespace {

// A view into the vector, not a copy, so the bytes must stay alive and unchanged while the pod is
// read. The size is not checked here.
const spa_pod* as_pod(const PodBytes& b) {
    return reinterpret_cast<const spa_pod*>(b.data());
}

// A property's choice kind, flags and values as 64-bit numbers (Id, Int and
// Long read as numbers; Rectangle and Fraction as w*100000+h / num*100000+den).
struct Prop {
    bool present = false;
    std::uint32_t flags = 0;
    std::uint32_t choice = SPA_CHOICE_None;
    std::vector<std::uint64_t> values;
};

// A missing property comes back with present false and no values, so comparing its values with an
// expected list fails instead of crashing.
Prop prop(const PodBytes& bytes, std::uint32_t key) {
    Prop p;
    const spa_pod_prop* pr = spa_pod_find_prop(as_pod(bytes), nullptr, key);
    if (!pr) return p;
    p.present = true;
    p.flags = pr->flags;
    std::uint32_t n = 0, choice = 0;
    // Unwraps a choice to its first value and the number of values, and gives a plain value a
    // count of 1. In a choice the first value is the default: an Enum lists its alternatives after
    // it, a Range its minimum and maximum.
    const spa_pod* v = spa_pod_get_values(&pr->value, &n, &choice);
    p.choice = pr->value.type == SPA_TYPE_Choice ? choice : std::uint32_t{SPA_CHOICE_None};
    const auto* body = static_cast<const std::uint8_t*>(SPA_POD_BODY_CONST(v));
    for (std::uint32_t i = 0; i < n; ++i) {
        switch (v->type) {
            case SPA_TYPE_Id:
            case SPA_TYPE_Int: {
                std::uint32_t x;
                // The values sit back to back in the body, without a header of their own, so they
                // are copied out by index: 4 bytes apart for Id and Int, 8 for the others.
                std::memcpy(&x, body + i * 4, 4);
                p.values.push_back(x);
                break;
            }
            case SPA_TYPE_Long: {
                std::uint64_t x;
                std::memcpy(&x, body + i * 8, 8);
                p.values.push_back(x);
                break;
            }
            case SPA_TYPE_Rectangle:
            case SPA_TYPE_Fraction: {
                std::uint32_t a, b;
                std::memcpy(&a, body + i * 8, 4);
                std::memcpy(&b, body + i * 8 + 4, 4);
                // 1920×1080 becomes 192001080 and 60/1 becomes 6000001. Two different pairs cannot
                // collide as long as the second part stays below 100000.
                p.values.push_back(std::uint64_t{a} * 100000 + b);
                break;
            }
            default:
                // Marks the test as failed and goes on, so the values stay short and the caller's
                // comparison fails too.
                ADD_FAILURE() << "unexpected pod type " << v->type;
        }
    }
    return p;
}

// Must use the same formula as the Rectangle and Fraction branch of prop, or every size and rate
// comparison breaks.
std::uint64_t wh(std::uint64_t a, std::uint64_t b) {
    return a * 100000 + b;
}

// Answers the modifier query from a fixed list. Choosing a route and building its pods needs no
// import, so both import methods just return an error.
class StubImporter : public FrameImporter {
  public:
    explicit StubImporter(std::vector<std::uint64_t> m) : mods(std::move(m)) {}
    std::vector<std::uint64_t> xrgb_modifiers() override { return mods; }
    Result<zerocopy::DeviceBuffer> import_linear(const DmabufPlane&, std::uint32_t,
                                                 std::uint32_t) override {
        return err("unused");
    }
    Result<zerocopy::DeviceBuffer> import_inner(const DmabufPlane&, std::uint32_t, std::uint32_t,
                                                std::uint32_t, std::uint64_t, bool) override {
        return err("unused");
    }
    std::vector<std::uint64_t> mods;
};

// No list and an empty list are different inputs: nullopt makes the importer fail to start, while
// an empty vector starts one that reports no modifiers. The lambdas capture by value, because they
// are called after the arguments are gone.
ZeroCopyHooks hooks(std::optional<std::vector<std::uint64_t>> importer_mods, bool vaapi) {
    ZeroCopyHooks h;
    h.make_importer = [importer_mods]() -> Result<std::unique_ptr<FrameImporter>> {
        if (!importer_mods) return err("no EGL display");
        return std::unique_ptr<FrameImporter>(std::make_unique<StubImporter>(*importer_mods));
    };
    h.encoder_is_vaapi = [vaapi] { return vaapi; };
    return h;
}

}  // namespace

TEST(StreamParams, CpuPodsWithAndWithoutAMode) {
    struct Case {
        std::optional<strevalix::Mode> mode;
        std::optional<std::string> fixed;
        bool fixed_used;
        std::uint64_t size, rate;
    };
    // A valid fixed size beats the mode and sets the rate to 0/1. It needs a lower-case x and no
    // leading space, though plus signs pass. Text that does not parse counts as absent, so "720p"
    // next to the 800×600 mode leaves 800×600 at 30 in force.
    const Case cases[] = {
        {std::nullopt, std::nullopt, false, wh(1920, 1080), wh(60, 1)},
        {strevalix::Mode{1280, 800, 75}, std::nullopt, false, wh(1280, 800), wh(75, 1)},
        {strevalix::Mode{800, 600, 30}, "720p", false, wh(800, 600), wh(30, 1)},
        {std::nullopt, "1280x720", true, wh(1280, 720), wh(0, 1)},
        {strevalix::Mode{800, 600, 30}, "1280x720", true, wh(1280, 720), wh(0, 1)},
        {std::nullopt, "+1280x+720", true, wh(1280, 720), wh(0, 1)},
        {std::nullopt, "1280X720", false, wh(1920, 1080), wh(60, 1)},
        {std::nullopt, "720p", false, wh(1920, 1080), wh(60, 1)},
        {std::nullopt, " 1280x720", false, wh(1920, 1080), wh(60, 1)},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.fixed.value_or("-") + (k.mode ? " with a mode" : ""));
        sxtest::LogCapture logs;
        RouteChoice cpu;
        auto params = connect_params(cpu, k.mode, k.fixed);
        ASSERT_TRUE(params.has_value());
        // A mode puts the exactly sized pod first (unless the fixed debug
        // pod replaces the format pods).
        const bool sized = k.mode && !k.fixed_used;
        // Three pods are the exact format, the ranged format and the buffers pod. Without a usable
        // mode, or with a fixed size, there is one format pod and the buffers pod.
        ASSERT_EQ(params->size(), sized ? 3u : 2u);
        std::vector<const PodBytes*> formats;
        // Takes all but the last pod, which describes buffers. Writing i + 1 < size instead of i <
        // size - 1 avoids wrapping around on an empty list.
        for (std::size_t i = 0; i + 1 < params->size(); ++i) formats.push_back(&(*params)[i]);
        for (const PodBytes* fp : formats) {
            const PodBytes& format = *fp;
            EXPECT_TRUE(spa_pod_is_object_type(as_pod(format), SPA_TYPE_OBJECT_Format));
            EXPECT_EQ(reinterpret_cast<const spa_pod_object*>(format.data())->body.id,
                      SPA_PARAM_EnumFormat);
            EXPECT_EQ(prop(format, SPA_FORMAT_mediaType).values, std::vector<std::uint64_t>{2});
            EXPECT_EQ(prop(format, SPA_FORMAT_mediaSubtype).values, std::vector<std::uint64_t>{1});
            // A modifier property is how a format pod asks for dmabufs, so the CPU pods must not
            // carry one.
            EXPECT_FALSE(prop(format, SPA_FORMAT_VIDEO_modifier).present);
        }
        const PodBytes& format = *formats.back();
        const Prop f = prop(format, SPA_FORMAT_VIDEO_format);
        const Prop size = prop(format, SPA_FORMAT_VIDEO_size);
        const Prop rate = prop(format, SPA_FORMAT_VIDEO_framerate);
        if (k.fixed_used) {
            EXPECT_EQ(f.choice, SPA_CHOICE_None);
            EXPECT_EQ(f.values, std::vector<std::uint64_t>{8});
            EXPECT_EQ(size.values, std::vector<std::uint64_t>{k.size});
            EXPECT_EQ(rate.values, std::vector<std::uint64_t>{k.rate});
            EXPECT_TRUE(logs.saw("PW DEBUG: offering fixed BGRx pod"));
        } else {
            EXPECT_EQ(f.choice, SPA_CHOICE_Enum);
            // 15 appears twice because the default comes first and is then listed again among the
            // six alternatives.
            EXPECT_EQ(f.values, (std::vector<std::uint64_t>{15, 15, 16, 7, 8, 11, 12}));
            EXPECT_EQ(size.choice, SPA_CHOICE_Range);
            // Default, minimum and maximum, in that order. The mode moves the default alone, so a
            // producer that cannot deliver this size may still settle on another between 1×1 and
            // 8192×8192.
            EXPECT_EQ(size.values, (std::vector<std::uint64_t>{k.size, wh(1, 1), wh(8192, 8192)}));
            EXPECT_EQ(rate.values, (std::vector<std::uint64_t>{k.rate, wh(0, 1), wh(240, 1)}));
            EXPECT_EQ(logs.lines().size(), 0u);  // other values are ignored silently
        }
        if (sized) {
            // Same formats and rate as the ranged pod; the size alone, fixed.
            const PodBytes& first = *formats.front();
            EXPECT_EQ(prop(first, SPA_FORMAT_VIDEO_format).values, f.values);
            EXPECT_EQ(prop(first, SPA_FORMAT_VIDEO_framerate).values, rate.values);
            const Prop exact = prop(first, SPA_FORMAT_VIDEO_size);
            EXPECT_EQ(exact.choice, SPA_CHOICE_None);
            EXPECT_EQ(exact.values, std::vector<std::uint64_t>{k.size});
        }
        // The data types are a bit mask over SPA's type numbers: MemPtr is bit 1, MemFd bit 2 and
        // DmaBuf bit 3, so 2 + 4 + 8 = 0xe accepts all three.
        EXPECT_EQ(prop(params->back(), SPA_PARAM_BUFFERS_dataType).values,
                  std::vector<std::uint64_t>{0xe});
    }
}

TEST(StreamParams, RouteChoiceAndItsPods) {
    struct Case {
        const char* name;
        bool zero_copy;
        std::optional<std::string> force_shm;
        std::optional<std::vector<std::uint64_t>> importer;  // nullopt: the start fails
        bool vaapi;
        bool want_cpu, want_vaapi, want_importer;
        std::vector<std::uint64_t> want_mods;
        std::uint64_t buffers;
        std::vector<std::string> lines;  // in order
    };
    const std::uint64_t tiled = 0x0300000000606014ULL;
    // Zero-copy off wins even with a working importer and a VAAPI encoder. Forced shm still builds
    // the importer and its list but stays on the CPU route, and its mask of 6 leaves dmabufs out.
    // A running importer takes precedence over the direct VAAPI route, which serves when none
    // starts. Linear (0) is appended to the importer's list if absent: {tiled} becomes {tiled, 0},
    // an empty list becomes {0}, and {tiled, 0, 5} stays as it is.
    const Case cases[] = {
        {"zero-copy off",
         false,
         std::nullopt,
         std::vector<std::uint64_t>{tiled},
         true,
         true,
         false,
         false,
         {},
         0xe,
         {}},
        {"forced shm",
         true,
         "1",
         std::vector<std::uint64_t>{tiled},
         false,
         true,
         false,
         true,
         {tiled, 0},
         6,
         {"capture: STREVALIX_FORCE_SHM"}},
        {"' 1' does not force", false, " 1", std::nullopt, false, true, false, false, {}, 0xe, {}},
        {"'true' does not force",
         false,
         "true",
         std::nullopt,
         false,
         true,
         false,
         false,
         {},
         0xe,
         {}},
        {"importer fails, VAAPI",
         true,
         std::nullopt,
         std::nullopt,
         true,
         false,
         true,
         false,
         {0},
         8,
         {"zero-copy import unavailable — using CPU path",
          "zero-copy: advertising LINEAR dmabuf for direct VAAPI import (GPU CSC)"}},
        {"importer fails, no VAAPI",
         true,
         std::nullopt,
         std::nullopt,
         false,
         true,
         false,
         false,
         {},
         0xe,
         {"zero-copy import unavailable — using CPU path",
          "zero-copy: no importable dmabuf modifiers — using CPU path"}},
        {"importer without modifiers",
         true,
         std::nullopt,
         std::vector<std::uint64_t>{},
         true,
         false,
         false,
         true,
         {0},
         8,
         {"zero-copy: advertising EGL-importable dmabuf modifiers"}},
        {"importer keeps its order",
         true,
         std::nullopt,
         std::vector<std::uint64_t>{tiled, 0, 5},
         false,
         false,
         false,
         true,
         {tiled, 0, 5},
         8,
         {"zero-copy: advertising EGL-importable dmabuf modifiers"}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        sxtest::LogCapture logs;
        RouteChoice r = choose_route(k.zero_copy, k.force_shm, false, hooks(k.importer, k.vaapi));
        EXPECT_EQ(r.cpu_route, k.want_cpu);
        EXPECT_EQ(r.vaapi_linear, k.want_vaapi);
        EXPECT_EQ(r.importer != nullptr, k.want_importer);
        EXPECT_EQ(r.modifiers, k.want_mods);
        const auto lines = logs.lines();
        // Has to stop the test on a mismatch, since the loop below indexes the expected lines by
        // the number of captured ones. The exact count also catches extra messages.
        ASSERT_EQ(lines.size(), k.lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_NE(lines[i].find(k.lines[i]), std::string::npos) << lines[i];
        }
        // With a mode, every route offers the exactly sized pod first, the
        // fixed debug pod notwithstanding on the dmabuf route.
        auto with_mode = connect_params(r, strevalix::Mode{800, 600, 30}, "1280x720");
        ASSERT_TRUE(with_mode.has_value());
        if (k.want_cpu) {
            // The fixed debug pod replaces the format pods.
            ASSERT_EQ(with_mode->size(), 2u);
            EXPECT_EQ(prop((*with_mode)[0], SPA_FORMAT_VIDEO_size).values,
                      std::vector<std::uint64_t>{wh(1280, 720)});
        } else {
            ASSERT_EQ(with_mode->size(), 3u);
            const Prop exact = prop((*with_mode)[0], SPA_FORMAT_VIDEO_size);
            EXPECT_EQ(exact.choice, SPA_CHOICE_None);
            EXPECT_EQ(exact.values, std::vector<std::uint64_t>{wh(800, 600)});
            const Prop ranged = prop((*with_mode)[1], SPA_FORMAT_VIDEO_size);
            EXPECT_EQ(ranged.choice, SPA_CHOICE_Range);
            // The exact pod comes first so that it is preferred, and the ranged one behind it
            // keeps the mode as its default for producers that cannot match exactly.
            EXPECT_EQ(ranged.values.front(), wh(800, 600));
            for (const PodBytes& format : {(*with_mode)[0], (*with_mode)[1]}) {
                const Prop m = prop(format, SPA_FORMAT_VIDEO_modifier);
                // Mandatory means that both sides must have the property for the formats to match,
                // so a producer without modifiers cannot settle on this pod by leaving it out.
                EXPECT_EQ(m.flags, SPA_POD_PROP_FLAG_MANDATORY);
                // One more than the list, for the leading default: {tiled, 0, 5} gives four
                // values.
                EXPECT_EQ(m.values.size(), k.want_mods.size() + 1);
                EXPECT_EQ(prop(format, SPA_FORMAT_VIDEO_framerate).values.front(), wh(30, 1));
            }
        }
        EXPECT_EQ(prop(with_mode->back(), SPA_PARAM_BUFFERS_dataType).values,
                  std::vector<std::uint64_t>{k.buffers});
        // Without one, the two pods alone.
        auto params = connect_params(r, std::nullopt, "1280x720");
        ASSERT_TRUE(params.has_value());
        ASSERT_EQ(params->size(), 2u);
        EXPECT_EQ(prop((*params)[1], SPA_PARAM_BUFFERS_dataType).values,
                  std::vector<std::uint64_t>{k.buffers});
        const Prop mods = prop((*params)[0], SPA_FORMAT_VIDEO_modifier);
        if (k.want_cpu) {
            EXPECT_FALSE(mods.present);
        } else {
            // The dmabuf pod whatever the fixed-pod request says.
            EXPECT_EQ(mods.flags, SPA_POD_PROP_FLAG_MANDATORY);
            EXPECT_EQ(mods.choice, SPA_CHOICE_Enum);
            // The preferred modifier doubles as the default, so {tiled, 0, 5} reads back as
            // {tiled, tiled, 0, 5}. A single linear modifier is still written as an Enum and reads
            // back as {0, 0}.
            std::vector<std::uint64_t> want{k.want_mods.front()};
            want.insert(want.end(), k.want_mods.begin(), k.want_mods.end());
            EXPECT_EQ(mods.values, want);
            // The dmabuf routes offer BGRx alone, unlike the six formats of the CPU route.
            EXPECT_EQ(prop((*params)[0], SPA_FORMAT_VIDEO_format).values,
                      std::vector<std::uint64_t>{8});
            // The request for 1280×720 leaves no trace here: without a mode the default size is
            // 1920×1080.
            EXPECT_EQ(prop((*params)[0], SPA_FORMAT_VIDEO_size).values.front(), wh(1920, 1080));
        }
    }
}

TEST(StreamParams, Switches) {
    // Surrounding white space is trimmed, a trailing newline included, but the words are
    // case-sensitive, so "TRUE" and "On" count as off. The force-shm value follows a stricter
    // rule, where " 1" and "true" do not count.
    for (const char* on : {"1", "on", "yes", "true", " true ", "1\n"}) {
        EXPECT_TRUE(switch_on(std::string(on))) << on;
    }
    for (const char* off : {"0", "TRUE", "On", "", "y"})
        EXPECT_FALSE(switch_on(std::string(off))) << off;
    EXPECT_FALSE(switch_on(std::nullopt));
    // Three bytes are fewer than the 8-byte pod header, so the size field must not be read at all.
    EXPECT_FALSE(whole_pod(PodBytes{1, 2, 3}));
    EXPECT_FALSE(whole_pod(PodBytes{9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));  // body 9 → 16 needed
    // The zero bytes declare an empty body, for which the header suffices. The 16 bytes after it
    // do not make the pod invalid.
    EXPECT_TRUE(whole_pod(PodBytes(24, 0)));
}
