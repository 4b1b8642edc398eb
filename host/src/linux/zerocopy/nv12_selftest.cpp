/*
 * Runs a known image through the NV12 converter on the GPU and compares the result with values
 * computed on the CPU. run starts the importer, convert_on_gpu uploads, draws, copies and reads
 * both planes back, and conclude prints a table and turns an excessive error into a failure.
 * test_image supplies the upload and is built again as the reference in compare, so it must give
 * the same bytes on each call.
 */
#include "linux/zerocopy/nv12_selftest.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "linux/zerocopy/cuda_context.hpp"
#include "linux/zerocopy/cuda_copy.hpp"
#include "linux/zerocopy/egl_importer.hpp"
#include "linux/zerocopy/gpu_diagnostics.hpp"

namespace strevalix_host::zerocopy::nv12_selftest {
namespace {

// Inclusive limits in 8-bit code values, leaving room for rounding to bytes and for GPU precision.
// The last line of report spells out the same figures as text, so change both together.
constexpr double kMaxLumaError = 2.0;
constexpr double kMaxChromaError = 3.0;
// Row step used to index both planes: a chroma row has half as many samples as a luma row, but two
// bytes for each.
constexpr std::size_t kRowBytes = 64;
constexpr int kMaxPendingGlErrors = 32;

// Bars lie four to a row, so x = kBlock, y = kBlock gives index 4 * 1 + 1 = 5. Callers check
// in_bars first, as the index is not checked here.
const Bar& bar_at(std::uint32_t x, std::uint32_t y) {
    return kBars[4 * (y / kBlock) + x / kBlock];
}

Result<void> upload(Nv12Blit& blit, const std::vector<std::uint8_t>& image) {
    glBindTexture(GL_TEXTURE_2D, blit.source_texture());
    // Immutable storage can be set only once for a texture, so the flag lets later uploads to the
    // same converter reuse it.
    if (!blit.source_allocated) {
        glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, kSize, kSize);
        blit.source_allocated = true;
    }
    // Drains errors left by earlier calls, so that the check below reports this upload alone. The
    // bound keeps the loop from running forever if glGetError never comes back clean.
    for (int i = 0; i < kMaxPendingGlErrors && glGetError() != GL_NO_ERROR; ++i) {
    }
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, kSize, kSize, GL_RGBA, GL_UNSIGNED_BYTE, image.data());
    const GLenum error = glGetError();
    glBindTexture(GL_TEXTURE_2D, 0);
    if (error != GL_NO_ERROR) {
        return err(fmt::format("glTexSubImage2D(test source) failed ({:#x})", error));
    }
    return {};
}

}  // namespace

std::vector<std::uint8_t> test_image() {
    std::vector<std::uint8_t> image(std::size_t{kSize} * kSize * 4);
    for (std::uint32_t y = 0; y < kSize; ++y) {
        for (std::uint32_t x = 0; x < kSize; ++x) {
            std::uint8_t* p = &image[(std::size_t{y} * kSize + x) * 4];
            if (in_bars(x, y)) {
                const Bar& bar = bar_at(x, y);
                p[0] = bar.r;
                p[1] = bar.g;
                p[2] = bar.b;
            } else {
                // The gradient gives luma many more levels to check than the bars do; compare
                // skips its chroma, where neighbouring pixels differ in colour.
                p[0] = static_cast<std::uint8_t>(4 * x);
                p[1] = static_cast<std::uint8_t>(4 * y);
                p[2] = static_cast<std::uint8_t>(2 * (x + y));
            }
            p[3] = 255;
        }
    }
    return image;
}

bool in_bars(std::uint32_t /*x*/, std::uint32_t y) {
    return y < kSize / 2;
}

// Uses the same BT.709 weights as the shaders but leaves the result unrounded: white gives Y 235,
// U 128, V 128, and black gives 16, 128, 128.
Yuv expected(std::uint8_t r8, std::uint8_t g8, std::uint8_t b8) {
    const double r = r8 / 255.0;
    const double g = g8 / 255.0;
    const double b = b8 / 255.0;
    return Yuv{
        16 + 219 * (0.2126 * r + 0.7152 * g + 0.0722 * b),
        128 + 224 * (-0.1146 * r - 0.3854 * g + 0.5 * b),
        128 + 224 * (0.5 * r - 0.4542 * g - 0.0458 * b),
    };
}

Maxima compare(const Readback& planes) {
    const std::vector<std::uint8_t> image = test_image();
    Maxima m;
    for (std::uint32_t y = 0; y < kSize; ++y) {
        for (std::uint32_t x = 0; x < kSize; ++x) {
            const std::uint8_t* p = &image[(std::size_t{y} * kSize + x) * 4];
            const double want = expected(p[0], p[1], p[2]).y;
            m.y = std::max(m.y, std::abs(planes.luma[y * kRowBytes + x] - want));
        }
    }
    for (std::uint32_t r = 0; r < kSize / 2; ++r) {
        for (std::uint32_t c = 0; c < kSize / 2; ++c) {
            // One chroma sample covers a 2x2 block: r = 3, c = 5 stands for x 10 to 11, y 6 to 7.
            // It is compared only if all four pixels are bars.
            const bool all_bars = in_bars(2 * c, 2 * r) && in_bars(2 * c + 1, 2 * r) &&
                                  in_bars(2 * c, 2 * r + 1) && in_bars(2 * c + 1, 2 * r + 1);
            if (!all_bars) continue;
            // The top-left pixel speaks for the whole block, which relies on bar edges falling on
            // even coordinates.
            const Bar& bar = bar_at(2 * c, 2 * r);
            const Yuv want = expected(bar.r, bar.g, bar.b);
            // U and V bytes alternate, so sample c starts at byte 2 * c of its row.
            m.u = std::max(m.u, std::abs(planes.chroma[r * kRowBytes + 2 * c] - want.u));
            m.v = std::max(m.v, std::abs(planes.chroma[r * kRowBytes + 2 * c + 1] - want.v));
        }
    }
    return m;
}

bool passes(const Maxima& m) {
    return m.y <= kMaxLumaError && m.u <= kMaxChromaError && m.v <= kMaxChromaError;
}

std::string report(const Readback& planes, const Maxima& m) {
    std::string out = fmt::format("NV12 self-test ({}x{}, BT.709 limited range)\n", kSize, kSize);
    out += fmt::format("  {:<8} {:>14} {:>14} {:>14}\n", "color", "Y exp/got", "U exp/got",
                       "V exp/got");
    for (std::size_t i = 0; i < kBars.size(); ++i) {
        const Bar& bar = kBars[i];
        const std::size_t column = i % 4;
        const std::size_t row = i / 4;
        // Samples the middle of each bar, away from edges where filtering could blend two colours.
        // Bar 5 is column 1, row 1, so its chroma sample is c = 12, r = 12.
        const std::size_t x = kBlock * column + kBlock / 2;
        const std::size_t y = kBlock * row + kBlock / 2;
        const std::size_t c = 8 * column + 4;
        const std::size_t r = 8 * row + 4;
        const Yuv want = expected(bar.r, bar.g, bar.b);
        const int got[3] = {planes.luma[y * kRowBytes + x], planes.chroma[r * kRowBytes + 2 * c],
                            planes.chroma[r * kRowBytes + 2 * c + 1]};
        const double exp[3] = {want.y, want.u, want.v};
        out += fmt::format("  {:<8}", bar.name);
        for (int k = 0; k < 3; ++k) out += fmt::format(" {:>6.1f}/{:<6}", exp[k], got[k]);
        out += '\n';
    }
    out += fmt::format("  max abs error:  Y={:.2f} (≤2)   U={:.2f} (≤3)   V={:.2f} (≤3)\n", m.y,
                       m.u, m.v);
    return out;
}

Result<void> conclude(const Readback& planes, std::FILE* out) {
    const Maxima m = compare(planes);
    const bool ok = passes(m);
    const std::string text = report(planes, m) + (ok ? "PASS\n" : "FAIL\n");
    // The table is written and flushed before the verdict is returned, so a failed run still shows
    // its numbers.
    std::fputs(text.c_str(), out);
    std::fflush(out);
    if (!ok) {
        return err(
            fmt::format("NV12 self-test FAILED (Y={:.2f} U={:.2f} V={:.2f})", m.y, m.u, m.v));
    }
    return {};
}

Result<Readback> convert_on_gpu(std::optional<Nv12Blit>& slot) {
    if (auto r = cuda::make_current(); !r) return err(std::move(r.error()));
    if (!slot || slot->width() != kSize || slot->height() != kSize) {
        // The new converter is built before the old one is dropped, so a failed create leaves the
        // slot as it was.
        auto blit = Nv12Blit::create(kSize, kSize);
        if (!blit) return err(std::move(blit.error()));
        slot.reset();
        slot.emplace(std::move(*blit));
    }
    if (auto r = upload(*slot, test_image()); !r) return err(std::move(r.error()));
    slot->run_passes();
    auto buffer = slot->copy_to_buffer();
    if (!buffer) return err(std::move(buffer.error()));
    // Both planes are read while the buffer is still held; once it is released to the pool, its
    // memory can be reused.
    auto luma = cuda::read_plane_to_host(buffer->ptr(), buffer->pitch(), kSize);
    if (!luma) return err(std::move(luma.error()));
    auto chroma = cuda::read_plane_to_host(buffer->chroma_ptr(), buffer->chroma_pitch(), kSize / 2);
    if (!chroma) return err(std::move(chroma.error()));
    return Readback{std::move(*luma), std::move(*chroma)};
}

Result<void> run(std::FILE* out) {
    auto started = start_importer();
    if (!started) return err(std::move(started.error()));
    // The converter lives in the importer's own slot, so started must outlive the conversion to
    // keep the GL context and the converter's objects alive.
    auto planes = convert_on_gpu(started->importer->nv12_blit());
    if (!planes) return err(std::move(planes.error()));
    return conclude(*planes, out);
}

}  // namespace strevalix_host::zerocopy::nv12_selftest
