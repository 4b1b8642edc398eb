// The GPU NV12 self-test: a 64 × 64 picture of eight solid colour bars
// over a gradient is converted by the importer's NV12 converter, copied
// into a CUDA buffer as captured frames are, read back and compared with
// what BT.709 limited-range conversion must give. The report goes to the
// given stream; the test passes within 2 units of luma and 3 of chroma.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "linux/zerocopy/nv12_blit.hpp"

namespace strevalix_host::zerocopy::nv12_selftest {

inline constexpr std::uint32_t kSize = 64;
inline constexpr std::uint32_t kBlock = 16;

struct Bar {
    std::string_view name;
    std::uint8_t r, g, b;
};

// The solid bars of blocks 0..7 (the upper half), in block order.
inline constexpr std::array<Bar, 8> kBars = {{
    {"red", 255, 0, 0},
    {"green", 0, 255, 0},
    {"blue", 0, 0, 255},
    {"white", 255, 255, 255},
    {"black", 0, 0, 0},
    {"gray128", 128, 128, 128},
    {"yellow", 255, 255, 0},
    {"cyan", 0, 255, 255},
}};

// 64 × 64 pixels, R, G, B, A (alpha 255), rows top to bottom: the bars in
// the upper half, R = 4x, G = 4y, B = 2(x + y) in the lower half.
std::vector<std::uint8_t> test_image();
// Whether pixel (x, y) lies in a solid bar.
bool in_bars(std::uint32_t x, std::uint32_t y);

struct Yuv {
    double y, u, v;
};
// BT.709 limited range of 8-bit components.
Yuv expected(std::uint8_t r, std::uint8_t g, std::uint8_t b);

// The planes read back: 64 rows of 64 luma bytes; 32 rows of 32 U, V pairs.
struct Readback {
    std::vector<std::uint8_t> luma;
    std::vector<std::uint8_t> chroma;
};

struct Maxima {
    double y = 0, u = 0, v = 0;
};
// Luma over every pixel; chroma over the samples whose four pixels lie in
// the bars.
Maxima compare(const Readback& planes);
bool passes(const Maxima& m);
// The report lines, without the verdict.
std::string report(const Readback& planes, const Maxima& m);
// Prints the report and the verdict; a failed comparison is an error.
Result<void> conclude(const Readback& planes, std::FILE* out);

// Converts the test image with the converter in `slot` (made or remade for
// 64 × 64 when needed) and reads the planes back; the GL context the
// converter lives in must be current.
Result<Readback> convert_on_gpu(std::optional<Nv12Blit>& slot);

// The whole test: importer, CUDA context, conversion, report.
Result<void> run(std::FILE* out);

}  // namespace strevalix_host::zerocopy::nv12_selftest
