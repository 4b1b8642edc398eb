#include "fec/gf16.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "fec/encode_helpers.hpp"
#include "fec/gf16_field.hpp"

namespace strevalix {
namespace {

using gf16::kChunk;
using gf16::Kernels;
using gf16::kModulus;
using gf16::kOrder;

std::size_t next_pow2(std::size_t x) {
    std::size_t p = 1;
    while (p < x) p <<= 1;
    return p;
}

std::size_t round_up(std::size_t x, std::size_t m) {
    return (x + m - 1) / m * m;
}

// Bytes of work storage processed together: every shard of the block is
// transformed one strip of this many bytes (over all shards) at a time, so
// that a strip of the whole work list stays in the processor's cache.
constexpr std::size_t kStripBudget = 2 * 1024 * 1024;
// Shortest strip: below this the per-call overhead of the kernels dominates.
constexpr std::size_t kMinStrip = 256;
// Rows of a group: the layers of one pass only combine rows that differ in
// the pass's index bits, so a pass runs group by group, each group of at
// most 2^kGroupBits rows staying in the first-level cache for all its layers.
constexpr unsigned kGroupBits = 4;
// Bytes of one group of rows the strips are sized for.
constexpr std::size_t kGroupBudget = 24 * 1024;
// Layers of the largest transform.
constexpr std::size_t kBitsPerTransform = 16;

struct AlignedFree {
    void operator()(std::uint8_t* p) const { ::operator delete[](p, std::align_val_t{64}); }
};
using Buffer = std::unique_ptr<std::uint8_t[], AlignedFree>;

Buffer alloc_buffer(std::size_t bytes) {
    return Buffer(static_cast<std::uint8_t*>(::operator new[](bytes, std::align_val_t{64})));
}

// Work shards: consecutive rows of `len` bytes each (one strip of every shard).
struct Work {
    std::uint8_t* base;
    std::size_t len;
    std::uint8_t* row(std::size_t i) const { return base + i * len; }
};

// Strip length for a work list of `rows` shards of `padded` bytes.
std::size_t strip_bytes(std::size_t rows, std::size_t padded) {
    const std::size_t s =
        std::min(kStripBudget / rows, kGroupBudget >> kGroupBits) / kChunk * kChunk;
    return std::min(std::max(s, kMinStrip), padded);
}

// Copies bytes [off, off + len) of a shard, in the padded chunk layout, to
// dst. A shard of `shard_len` bytes ending in a partial chunk of T bytes
// keeps its T/2 low bytes first and its T/2 high bytes next; the padded
// chunk has them at 0.. and 32.. with zero symbols after them.
void load_strip(std::uint8_t* dst, const std::uint8_t* shard, std::size_t shard_len,
                std::size_t off, std::size_t len) {
    const std::size_t whole = shard_len / kChunk * kChunk;
    const std::size_t end = off + len;
    if (off < whole) std::memcpy(dst, shard + off, std::min(end, whole) - off);
    if (end > whole) {
        std::uint8_t* chunk = dst + (whole - off);
        const std::size_t half = (shard_len - whole) / 2;
        std::memset(chunk, 0, kChunk);
        std::memcpy(chunk, shard + whole, half);
        std::memcpy(chunk + 32, shard + whole + half, half);
    }
}

// The reverse of load_strip: writes the strip back in the shard's layout.
void store_strip(std::uint8_t* shard, const std::uint8_t* src, std::size_t shard_len,
                 std::size_t off, std::size_t len) {
    const std::size_t whole = shard_len / kChunk * kChunk;
    const std::size_t end = off + len;
    if (off < whole) std::memcpy(shard + off, src, std::min(end, whole) - off);
    if (end > whole) {
        const std::uint8_t* chunk = src + (whole - off);
        const std::size_t half = (shard_len - whole) / 2;
        std::memcpy(shard + whole, chunk, half);
        std::memcpy(shard + whole + half, chunk + 32, half);
    }
}

// A transform is a list of layers of butterflies: radix 4 at distance `dist`
// (rows i, i + dist, i + 2 dist, i + 3 dist, so index bits log2(dist) and
// log2(dist) + 1) or radix 2 (rows i and i + dist, index bit log2(dist)).
struct Layer {
    std::size_t dist;
    bool radix4;
};

unsigned log2_of(std::size_t x) {
    unsigned b = 0;
    while ((std::size_t{1} << b) < x) ++b;
    return b;
}

// Runs `layers` (in order, all index bits below log2(size)) on rows
// 0 .. size - 1, calling butterfly(layer, i) with i the first row of each
// butterfly. before(i) is called for every row ahead of its first use and
// after(i) once its last layer has run. The butterflies that run and their
// inputs are those of running the layers one after the other.
template <class Butterfly, class Before, class After>
void run_layers(const Layer* layers, std::size_t count, std::size_t size, Butterfly butterfly,
                Before before, After after) {
    if (count == 0) {
        for (std::size_t i = 0; i < size; ++i) before(i);
        for (std::size_t i = 0; i < size; ++i) after(i);
        return;
    }
    const auto bits_of = [](const Layer& l, unsigned& lo, unsigned& hi) {
        lo = log2_of(l.dist);
        hi = lo + (l.radix4 ? 2 : 1);
    };
    std::size_t first = 0;
    while (first < count) {
        unsigned lo;
        unsigned hi;
        bits_of(layers[first], lo, hi);
        std::size_t end = first + 1;
        while (end < count) {
            unsigned l2;
            unsigned h2;
            bits_of(layers[end], l2, h2);
            const unsigned nlo = std::min(lo, l2);
            const unsigned nhi = std::max(hi, h2);
            if (nhi - nlo > kGroupBits) break;
            lo = nlo;
            hi = nhi;
            ++end;
        }
        const std::size_t rows = std::size_t{1} << (hi - lo);
        const std::size_t low_mask = (std::size_t{1} << lo) - 1;
        for (std::size_t g = 0; g < (size >> (hi - lo)); ++g) {
            const std::size_t base = ((g & ~low_mask) << (hi - lo)) | (g & low_mask);
            if (first == 0) {
                for (std::size_t u = 0; u < rows; ++u) before(base + (u << lo));
            }
            for (std::size_t j = first; j < end; ++j) {
                unsigned l2;
                unsigned h2;
                bits_of(layers[j], l2, h2);
                const std::size_t layer_mask =
                    ((std::size_t{1} << h2) - 1) & ~((std::size_t{1} << l2) - 1);
                for (std::size_t u = 0; u < rows; ++u) {
                    const std::size_t i = base + (u << lo);
                    if ((i & layer_mask) == 0) butterfly(layers[j], i);
                }
            }
            if (end == count) {
                for (std::size_t u = 0; u < rows; ++u) after(base + (u << lo));
            }
        }
        first = end;
    }
}

constexpr auto kNoRowHook = [](std::size_t) {};
constexpr auto kNoFirstHook = [](std::size_t, std::uint16_t, std::uint16_t, std::uint16_t) {
    return false;
};

constexpr std::size_t kNoRow = ~std::size_t{0};

// Inverse transform of rows pos .. pos + size - 1 (size a power of two);
// only the first `truncated` rows may be non-zero on input. before/after as
// for run_layers, with row indices relative to pos. first(i, m01, m23, m02)
// may run the first radix-4 butterfly at row i itself (reading its inputs
// from elsewhere) and return true; before(i) then leaves those rows alone.
// With add_to set the results are XORed into rows add_to .. add_to + size - 1
// instead, and rows pos .. keep unspecified bytes.
template <class Before = decltype(kNoRowHook), class First = decltype(kNoFirstHook)>
void ifft(const Kernels& k, const Work& w, std::size_t pos, std::size_t size, std::size_t truncated,
          std::size_t delta, Before before = kNoRowHook, First first = kNoFirstHook,
          std::size_t add_to = kNoRow) {
    const std::uint16_t* skew = gf16::tables().skew;
    Layer layers[kBitsPerTransform];
    std::size_t count = 0;
    std::size_t dist = 1;
    for (; 4 * dist <= size; dist *= 4) layers[count++] = {dist, true};
    if (dist < size) layers[count++] = {dist, false};
    const bool adding = add_to != kNoRow;
    const auto butterfly = [&](const Layer& l, std::size_t i) {
        const std::size_t d = l.dist;
        const bool add_here = adding && &l == &layers[count - 1];
        if (l.radix4) {
            const std::size_t r = i & ~(4 * d - 1);
            if (r >= truncated) return;
            const std::size_t b = r + d + delta - 1;
            std::uint8_t* const rows[4] = {w.row(pos + i), w.row(pos + i + d),
                                           w.row(pos + i + 2 * d), w.row(pos + i + 3 * d)};
            if (d == 1 && first(i, skew[b], skew[b + 2 * d], skew[b + d])) {
                if (add_here) {
                    for (std::size_t j = 0; j < 4; ++j)
                        k.add(w.row(add_to + i + j), rows[j], w.len);
                }
            } else if (add_here) {
                std::uint8_t* const sum[4] = {w.row(add_to + i), w.row(add_to + i + d),
                                              w.row(add_to + i + 2 * d), w.row(add_to + i + 3 * d)};
                k.ifft4_add(rows, sum, skew[b], skew[b + 2 * d], skew[b + d], w.len);
            } else {
                k.ifft4(rows, rows, skew[b], skew[b + 2 * d], skew[b + d], w.len);
            }
        } else if (add_here) {
            std::uint8_t* const sum[2] = {w.row(add_to + i), w.row(add_to + i + d)};
            k.ifft2_add(w.row(pos + i), w.row(pos + i + d), sum, skew[d + delta - 1], w.len);
        } else {
            k.ifft2(w.row(pos + i), w.row(pos + i + d), skew[d + delta - 1], w.len);
        }
    };
    // Without layers the rows themselves are the result.
    const auto after = [&](std::size_t i) {
        if (adding && count == 0) k.add(w.row(add_to + i), w.row(pos + i), w.len);
    };
    run_layers(layers, count, size, butterfly, before, after);
}

// Forward transform of rows pos .. pos + size - 1; only the first
// `truncated` outputs are needed.
template <class Before = decltype(kNoRowHook), class After = decltype(kNoRowHook)>
void fft(const Kernels& k, const Work& w, std::size_t pos, std::size_t size, std::size_t truncated,
         std::size_t delta, Before before = kNoRowHook, After after = kNoRowHook) {
    const std::uint16_t* skew = gf16::tables().skew;
    Layer layers[kBitsPerTransform];
    std::size_t count = 0;
    std::size_t dist4 = size;
    std::size_t dist = size / 4;
    for (; dist != 0; dist4 = dist, dist /= 4) layers[count++] = {dist, true};
    if (dist4 == 2) layers[count++] = {1, false};
    const auto butterfly = [&](const Layer& l, std::size_t i) {
        const std::size_t d = l.dist;
        if (l.radix4) {
            const std::size_t r = i & ~(4 * d - 1);
            if (r >= truncated) return;
            const std::size_t b = r + d + delta - 1;
            k.fft4(w.row(pos + i), w.row(pos + i + d), w.row(pos + i + 2 * d),
                   w.row(pos + i + 3 * d), skew[b], skew[b + 2 * d], skew[b + d], w.len);
        } else if (i < truncated) {
            k.fft2(w.row(pos + i), w.row(pos + i + 1), skew[i + delta], w.len);
        }
    };
    run_layers(layers, count, size, butterfly, before, after);
}

// Feeds data shards a .. a + count - 1 of one strip into the rows pos .. of an
// inverse transform, zeros after them. Whole groups of four shards go straight
// from the shards into the first butterfly; the rest is copied in first.
class DataFeed {
  public:
    DataFeed(const Kernels& k, const Work& w, std::span<const ShardView> data, std::size_t off,
             std::size_t a, std::size_t count, std::size_t pos, std::size_t size)
        : k_(k),
          w_(w),
          data_(data),
          off_(off),
          a_(a),
          count_(count),
          pos_(pos),
          direct_(size >= 4) {}

    auto before() const {
        return [this](std::size_t i) {
            if (direct(i)) return;
            if (i < count_) {
                load_strip(w_.row(pos_ + i), data_[a_ + i].data(), data_[0].size(), off_, w_.len);
            } else {
                std::memset(w_.row(pos_ + i), 0, w_.len);
            }
        };
    }

    auto first() const {
        return [this](std::size_t i, std::uint16_t m01, std::uint16_t m23, std::uint16_t m02) {
            if (!direct(i)) return false;
            run_first(i, m01, m23, m02);
            return true;
        };
    }

  private:
    bool direct(std::size_t i) const { return direct_ && (i | 3) < count_; }

    void run_first(std::size_t i, std::uint16_t m01, std::uint16_t m23, std::uint16_t m02) const {
        const std::size_t bytes = data_[0].size();
        const std::size_t whole = bytes / kChunk * kChunk;
        const std::size_t head = off_ < whole ? std::min(off_ + w_.len, whole) - off_ : 0;
        std::uint8_t* out[4];
        for (std::size_t j = 0; j < 4; ++j) out[j] = w_.row(pos_ + i + j);
        if (head > 0) {
            const std::uint8_t* in[4];
            for (std::size_t j = 0; j < 4; ++j) in[j] = data_[a_ + i + j].data() + off_;
            k_.ifft4(in, out, m01, m23, m02, head);
        }
        if (head < w_.len) {
            // The partial chunk at the end of the shards, laid out in the rows first.
            for (std::size_t j = 0; j < 4; ++j) {
                out[j] += head;
                load_strip(out[j], data_[a_ + i + j].data(), bytes, off_ + head, w_.len - head);
            }
            k_.ifft4(out, out, m01, m23, m02, w_.len - head);
        }
    }

    const Kernels& k_;
    const Work& w_;
    std::span<const ShardView> data_;
    std::size_t off_;
    std::size_t a_;
    std::size_t count_;
    std::size_t pos_;
    bool direct_;
};

void encode_high_rate(const Kernels& k, std::span<const ShardView> data,
                      std::span<const ShardSpan> out, FecScratch& scratch) {
    const std::size_t n = data.size();
    const std::size_t r = out.size();
    const std::size_t bytes = data[0].size();
    const std::size_t padded = round_up(bytes, kChunk);
    const std::size_t c = next_pow2(r);
    const std::size_t rows = n > c ? 2 * c : c;
    const std::size_t strip = strip_bytes(rows, padded);
    std::uint8_t* const buf = scratch.reserve(rows * strip);

    for (std::size_t off = 0; off < padded; off += strip) {
        const Work w{buf, std::min(strip, padded - off)};
        const std::size_t first = std::min(n, c);
        const DataFeed head(k, w, data, off, 0, first, 0, c);
        ifft(k, w, 0, c, first, c, head.before(), head.first());

        for (std::size_t a = c; a < n; a += c) {
            const std::size_t count = std::min(c, n - a);
            const DataFeed feed(k, w, data, off, a, count, c, c);
            ifft(k, w, c, c, count, a + c, feed.before(), feed.first(), 0);
        }

        fft(k, w, 0, c, r, 0, kNoRowHook, [&](std::size_t i) {
            if (i < r) store_strip(out[i].data(), w.row(i), bytes, off, w.len);
        });
    }
}

void encode_low_rate(const Kernels& k, std::span<const ShardView> data,
                     std::span<const ShardSpan> out, FecScratch& scratch) {
    const std::size_t n = data.size();
    const std::size_t r = out.size();
    const std::size_t bytes = data[0].size();
    const std::size_t padded = round_up(bytes, kChunk);
    const std::size_t c = next_pow2(n);
    const std::size_t rows = std::max(c, round_up(r, c));
    const std::size_t strip = strip_bytes(rows, padded);
    std::uint8_t* const buf = scratch.reserve(rows * strip);

    for (std::size_t off = 0; off < padded; off += strip) {
        const Work w{buf, std::min(strip, padded - off)};
        const DataFeed feed(k, w, data, off, 0, n, 0, c);
        ifft(k, w, 0, c, n, 0, feed.before(), feed.first());

        // Every chunk of outputs transforms its own copy of rows 0 .. c - 1,
        // so the chunk at 0 goes last.
        for (std::size_t a = round_up(r, c) - c;; a -= c) {
            const auto copy = [&](std::size_t i) {
                if (a != 0) std::memcpy(w.row(a + i), w.row(i), w.len);
            };
            const auto store = [&](std::size_t i) {
                if (a + i < r) store_strip(out[a + i].data(), w.row(a + i), bytes, off, w.len);
            };
            fft(k, w, a, c, std::min(c, r - a), a + c, copy, store);
            if (a == 0) break;
        }
    }
}

// Walsh-Hadamard transform modulo 65,535 of `n` (a power of two) values.
void fwht(std::uint16_t* d, std::size_t n) {
    for (std::size_t dist = 1; dist < n; dist *= 2) {
        for (std::size_t i = 0; i < n; i += 2 * dist) {
            for (std::size_t j = i; j < i + dist; ++j) {
                const unsigned a = d[j];
                const unsigned b = d[j + dist];
                d[j] = gf16::add_mod(a, b);
                d[j + dist] = gf16::sub_mod(a, b);
            }
        }
    }
}

// For every point p < n (n = 2^k): the log of the product of (x_p + x_e)
// over the erased points e != p. At an erased point that is the derivative
// of the erasure locator, elsewhere the locator itself. The product is a
// convolution of the erasure set with the log table over XOR, computed with
// Walsh-Hadamard transforms; the inverse transform divides by n, which
// modulo 65,535 is a rotation.
std::vector<std::uint16_t> erasure_logs(const std::vector<std::uint8_t>& erased) {
    const std::size_t n = erased.size();
    const gf16::Tables& t = gf16::tables();
    std::vector<std::uint16_t> e(n);
    std::vector<std::uint16_t> lw(n);
    for (std::size_t i = 0; i < n; ++i) {
        e[i] = erased[i];
        lw[i] = t.log[i];
    }
    lw[0] = 0;
    fwht(e.data(), n);
    fwht(lw.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
        e[i] = static_cast<std::uint16_t>(static_cast<std::uint32_t>(e[i]) * lw[i] % kModulus);
    }
    fwht(e.data(), n);
    unsigned log_n = 0;
    while ((std::size_t{1} << log_n) < n) ++log_n;
    const unsigned rot = (16 - log_n) % 16;
    if (rot != 0) {
        for (auto& v : e) v = static_cast<std::uint16_t>((v << rot) | (v >> (16 - rot)));
    }
    return e;
}

// Restores the missing data shards. Points of the code: high rate puts
// recovery shard j at j and data shard i at P(r) + i (points past the data
// are zero); low rate puts data shard i at i (zero up to P(n)) and recovery
// shard j at P(n) + j (points past the recovery are unknown).
bool decode(const Kernels& k, std::size_t n, std::size_t r, std::span<std::optional<Shard>> slots,
            std::size_t bytes) {
    const bool high = gf16_uses_high_rate(n, r);
    const std::size_t c = high ? next_pow2(r) : next_pow2(n);
    const std::size_t total = high ? next_pow2(c + n) : next_pow2(c + r);
    const std::size_t data_at = high ? c : 0;
    const std::size_t recovery_at = high ? 0 : c;
    const std::size_t in_end = high ? c + n : c + r;
    const std::size_t out_end = high ? c + n : n;
    if (total > kOrder) return false;

    std::vector<std::uint8_t> erased(total, 0);
    std::vector<const std::uint8_t*> source(total, nullptr);
    if (high) {
        for (std::size_t j = r; j < c; ++j) erased[j] = 1;
    } else {
        for (std::size_t p = c + r; p < total; ++p) erased[p] = 1;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (slots[i])
            source[data_at + i] = slots[i]->data();
        else
            erased[data_at + i] = 1;
    }
    for (std::size_t j = 0; j < r; ++j) {
        if (slots[n + j])
            source[recovery_at + j] = slots[n + j]->data();
        else
            erased[recovery_at + j] = 1;
    }
    const std::vector<std::uint16_t> loc = erasure_logs(erased);

    std::vector<std::size_t> missing;
    for (std::size_t i = 0; i < n; ++i) {
        if (!slots[i]) {
            missing.push_back(i);
            slots[i].emplace(bytes);
        }
    }

    const std::size_t padded = round_up(bytes, kChunk);
    const std::size_t strip = strip_bytes(total, padded);
    Buffer buf = alloc_buffer(total * strip);
    for (std::size_t off = 0; off < padded; off += strip) {
        const Work w{buf.get(), std::min(strip, padded - off)};
        for (std::size_t p = 0; p < total; ++p) {
            if (source[p] != nullptr) {
                load_strip(w.row(p), source[p], bytes, off, w.len);
                k.mul(w.row(p), w.row(p), loc[p], w.len);
            } else {
                std::memset(w.row(p), 0, w.len);
            }
        }
        ifft(k, w, 0, total, in_end, 0);
        // Formal derivative in the transform's basis.
        for (std::size_t i = 1; i < total; ++i) {
            const std::size_t width = i & (~i + 1);
            k.add(w.row(i - width), w.row(i), width * w.len);
        }
        fft(k, w, 0, total, out_end, 0);
        for (std::size_t i : missing) {
            const std::size_t p = data_at + i;
            k.mul(w.row(p), w.row(p), static_cast<std::uint16_t>(kModulus - loc[p]), w.len);
            store_strip(slots[i]->data(), w.row(p), bytes, off, w.len);
        }
    }
    return true;
}

const Kernels& kernels_for(Gf16Simd simd) {
    switch (simd) {
        case Gf16Simd::GfniAvx512:
            return *gf16::gfni_avx512_kernels();
        case Gf16Simd::GfniAvx2:
            return *gf16::gfni_avx2_kernels();
        case Gf16Simd::Avx2:
            return *gf16::avx2_kernels();
        case Gf16Simd::Ssse3:
            return *gf16::ssse3_kernels();
        case Gf16Simd::Portable:
            break;
    }
    return gf16::portable_kernels();
}

}  // namespace

bool gf16_simd_supported(Gf16Simd simd) {
    switch (simd) {
        case Gf16Simd::Portable:
            return true;
#if defined(__x86_64__) || defined(__i386__)
        case Gf16Simd::Ssse3:
            return gf16::ssse3_kernels() != nullptr && __builtin_cpu_supports("ssse3");
        case Gf16Simd::Avx2:
            return gf16::avx2_kernels() != nullptr && __builtin_cpu_supports("avx2");
        case Gf16Simd::GfniAvx2:
            return gf16::gfni_avx2_kernels() != nullptr && __builtin_cpu_supports("avx2") &&
                   __builtin_cpu_supports("gfni");
        case Gf16Simd::GfniAvx512:
            return gf16::gfni_avx512_kernels() != nullptr && __builtin_cpu_supports("avx512f") &&
                   __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
                   __builtin_cpu_supports("gfni");
#else
        case Gf16Simd::Ssse3:
        case Gf16Simd::Avx2:
        case Gf16Simd::GfniAvx2:
        case Gf16Simd::GfniAvx512:
            return false;
#endif
    }
    return false;
}

Gf16Simd gf16_best_simd() {
    static const Gf16Simd best = [] {
        for (Gf16Simd s :
             {Gf16Simd::GfniAvx512, Gf16Simd::GfniAvx2, Gf16Simd::Avx2, Gf16Simd::Ssse3}) {
            if (gf16_simd_supported(s)) return s;
        }
        return Gf16Simd::Portable;
    }();
    return best;
}

bool gf16_counts_supported(std::size_t n, std::size_t r) {
    if (n == 0 || r == 0 || n > kOrder || r > kOrder) return false;
    return std::min(next_pow2(n), next_pow2(r)) + std::max(n, r) <= kOrder;
}

bool gf16_uses_high_rate(std::size_t n, std::size_t r) {
    const std::size_t pn = next_pow2(n);
    const std::size_t pr = next_pow2(r);
    return pn > pr || (pn == pr && n <= r);
}

Gf16Coder::Gf16Coder() : simd_(gf16_best_simd()) {}

Gf16Coder::Gf16Coder(Gf16Simd simd)
    : simd_(gf16_simd_supported(simd) ? simd : Gf16Simd::Portable) {}

Result<std::vector<Shard>> Gf16Coder::encode(std::span<const ShardView> data,
                                             std::size_t recovery) const {
    if (recovery == 0) return std::vector<Shard>{};
    if (auto ok = check_encode(data, recovery); !ok) return fail(ok.error());
    return fec::encode_new_shards(*this, data, recovery);
}

Result<void> Gf16Coder::encode_into(std::span<const ShardView> data,
                                    std::span<const ShardSpan> recovery,
                                    FecScratch& scratch) const {
    if (recovery.empty()) return {};
    if (auto ok = check_encode(data, recovery.size()); !ok) return fail(ok.error());
    if (auto ok = fec::check_recovery_lengths(recovery, data[0].size()); !ok) {
        return fail(ok.error());
    }
    const Kernels& k = kernels_for(simd_);
    if (gf16_uses_high_rate(data.size(), recovery.size())) {
        encode_high_rate(k, data, recovery, scratch);
    } else {
        encode_low_rate(k, data, recovery, scratch);
    }
    return {};
}

Result<void> Gf16Coder::check_encode(std::span<const ShardView> data, std::size_t recovery) {
    if (data.empty()) return fail(FecError::config("no data shards"));
    const std::size_t bytes = data[0].size();
    for (const auto& d : data) {
        if (d.size() != bytes) return fail(FecError::config("data shards must be equal length"));
    }
    if (bytes % 2 != 0) return fail(FecError::config("GF(2^16) shard length must be even"));
    if (bytes == 0 || !gf16_counts_supported(data.size(), recovery)) {
        return fail(FecError::backend("gf16 encode"));
    }
    return {};
}

Result<std::vector<Shard>> Gf16Coder::reconstruct(std::size_t data_count,
                                                  std::size_t recovery_count,
                                                  std::span<std::optional<Shard>> slots) const {
    if (slots.size() != data_count + recovery_count) {
        return fail(FecError::config("received length must equal data + recovery"));
    }
    std::size_t present = 0;
    std::size_t bytes = 0;
    for (const auto& s : slots) {
        if (!s) continue;
        if (present > 0 && s->size() != bytes) {
            return fail(FecError::config("shards in a block must be equal length"));
        }
        bytes = s->size();
        ++present;
    }
    if (present < data_count) return fail(FecError::too_few_shards(present, data_count));

    bool all_data = true;
    for (std::size_t i = 0; i < data_count; ++i) all_data = all_data && slots[i].has_value();
    if (!all_data && recovery_count != 0) {
        if (bytes == 0 || bytes % 2 != 0 || !gf16_counts_supported(data_count, recovery_count) ||
            !decode(kernels_for(simd_), data_count, recovery_count, slots, bytes)) {
            return fail(FecError::backend("gf16 decode"));
        }
    }

    std::vector<Shard> out;
    out.reserve(data_count);
    for (std::size_t i = 0; i < data_count; ++i) {
        if (!slots[i]) return fail(FecError::backend("gf16 decode left an original missing"));
        out.push_back(*slots[i]);
    }
    return out;
}

}  // namespace strevalix
