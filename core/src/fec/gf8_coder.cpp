/*
 * Encodes and repairs blocks of equal-length shards with Reed-Solomon coding over GF(2^8).
 * Encoding checks the block, builds the parity coefficient rows and multiplies them with the data
 * shards. Reconstruction checks the slots, derives decode rows for the missing data shards and
 * runs the same matrix product over the shards that are present. Problems with the input come back
 * as error results.
 */
#include "strevalix/gf8_coder.hpp"

#include <algorithm>
#include <array>

#include "fec/encode_helpers.hpp"
#include "fec/gf8_reed_solomon.hpp"

namespace strevalix {
namespace {

using gf8::ReedSolomon;

// Gives an empty slot a zero-filled buffer of the shard length; a filled slot is left alone.
void initialize_slot(std::optional<Shard>& slot, std::size_t len) {
    if (!slot) slot.emplace(len, 0);
}

// Copies of slots 0 .. n-1 in order.
Result<std::vector<Shard>> collect_originals(std::span<const std::optional<Shard>> slots,
                                             std::size_t n) {
    std::vector<Shard> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The callers get here with the first n slots filled, so this guards against a mistake in
        // the repair steps.
        if (!slots[i]) return fail(FecError::backend("reconstruction left an original missing"));
        out.push_back(*slots[i]);
    }
    return out;
}

}  // namespace

Result<std::vector<Shard>> Gf8Coder::encode(std::span<const ShardView> data,
                                            std::size_t recovery) const {
    // Asking for no recovery shards succeeds before any check runs, even with empty data.
    if (recovery == 0) return std::vector<Shard>{};
    if (auto ok = check_encode(data, recovery); !ok) return fail(ok.error());
    return fec::encode_new_shards(*this, data, recovery);
}

Result<void> Gf8Coder::encode_into(std::span<const ShardView> data,
                                   std::span<const ShardSpan> recovery, FecScratch&) const {
    if (recovery.empty()) return {};
    if (auto ok = check_encode(data, recovery.size()); !ok) return fail(ok.error());
    // check_encode has already rejected an empty block, so data[0] exists.
    const std::size_t len = data[0].size();
    if (auto ok = fec::check_recovery_lengths(recovery, len); !ok) return fail(ok.error());

    // Only the parity rows are needed, so no coder (and no heap) is set up per block:
    // at most 128 x 128 coefficients when data + parity <= 256.
    const std::size_t n = data.size();
    const std::size_t r = recovery.size();
    // Rows are packed without padding, so coefficient j of row i is at i * n + j and n is also the
    // stride given to mul_rows. With 10 data and 4 recovery shards, 40 entries are used.
    std::array<std::uint8_t, (gf8::MAX_TOTAL_SHARDS / 2) * (gf8::MAX_TOTAL_SHARDS / 2)> coefs;
    ReedSolomon::parity_rows(n, r, coefs.data());
    std::array<const std::uint8_t*, gf8::MAX_TOTAL_SHARDS> in;
    for (std::size_t j = 0; j < n; ++j) in[j] = data[j].data();
    std::array<std::uint8_t*, gf8::MAX_TOTAL_SHARDS> out;
    for (std::size_t i = 0; i < r; ++i) out[i] = recovery[i].data();
    gf8::mul_rows(gf8::best_mul_slice(), coefs.data(), n, r, std::span(in).first(n),
                  std::span(out).first(r), len);
    return {};
}

// Emptiness is tested first because the length is taken from data[0]. Zero length is tested last,
// so bad shard counts are reported ahead of it.
Result<void> Gf8Coder::check_encode(std::span<const ShardView> data, std::size_t recovery) {
    if (data.empty()) return fail(FecError::config("no data shards"));
    const std::size_t len = data[0].size();
    for (const ShardView& d : data)
        if (d.size() != len) return fail(FecError::config("data shards must be equal length"));
    if (!ReedSolomon::check_counts(data.size(), recovery))
        return fail(FecError::config("invalid GF(2^8) shard counts"));
    if (len == 0) return fail(FecError::backend("gf8 encode"));
    return {};
}

Result<std::vector<Shard>> Gf8Coder::reconstruct(std::size_t data_count, std::size_t recovery_count,
                                                 std::span<std::optional<Shard>> slots) const {
    const std::size_t n = data_count;
    const std::size_t r = recovery_count;
    // r is compared with the slot count before the subtraction, which would otherwise wrap around
    // for 4 slots and r = 6.
    if (r > slots.size() || slots.size() - r != n)
        return fail(FecError::config("received length must equal data + recovery"));

    std::size_t present = 0;
    std::size_t len = 0;
    // The first shard found sets the length for the block; data and recovery shards count alike
    // towards present.
    for (const auto& s : slots) {
        if (!s) continue;
        if (present == 0)
            len = s->size();
        else if (s->size() != len)
            return fail(FecError::config("shards in a block must be equal length"));
        ++present;
    }
    // n unknown data shards need n known shards, whichever of the slots they come from.
    if (present < n) return fail(FecError::too_few_shards(present, n));
    // Without recovery slots, n present shards means the data is complete, so the count check
    // below is not needed.
    if (r == 0) return collect_originals(slots, n);

    if (!ReedSolomon::check_counts(n, r))
        return fail(FecError::config("invalid GF(2^8) shard counts"));
    if (len == 0) return fail(FecError::backend("gf8 reconstruct"));
    // With every data shard present there is nothing to repair: missing recovery shards
    // are never rebuilt, so no decode matrix is needed.
    const bool data_complete =
        std::all_of(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(n),
                    [](const std::optional<Shard>& s) { return s.has_value(); });
    if (data_complete) return collect_originals(slots, n);

    const ReedSolomon rs(n, r);

    // Example with n = 4, r = 2 and slots 1 and 5 empty: valid is 0, 2, 3, 4, missing is 1, 5 and
    // missing_data is 1.
    std::vector<std::size_t> valid;
    std::vector<std::size_t> missing;
    std::vector<std::size_t> missing_data;
    valid.reserve(n);
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (slots[i]) {
            // n shards are enough to solve the block, so further survivors are left out.
            if (valid.size() < n) valid.push_back(i);
        } else {
            missing.push_back(i);
            if (i < n) missing_data.push_back(i);
        }
    }
    // This must follow the scan above, which would otherwise take the new zero buffers for
    // received shards.
    for (std::size_t m : missing_data) initialize_slot(slots[m], len);

    auto decode = rs.get_data_decode_matrix(valid, missing);
    if (!decode) return fail(FecError::backend("gf8 reconstruct"));

    // The decode rows of the missing data shards, side by side, applied to the valid shards.
    std::vector<std::uint8_t> coefs(missing_data.size() * n);
    std::vector<std::uint8_t*> out(missing_data.size());
    for (std::size_t k = 0; k < missing_data.size(); ++k) {
        const auto row = decode->row(missing_data[k]);
        std::copy(row.begin(), row.end(), coefs.begin() + static_cast<std::ptrdiff_t>(k * n));
        out[k] = slots[missing_data[k]]->data();
    }
    // The inputs follow the order of valid, because the columns of the decode matrix do.
    std::vector<const std::uint8_t*> in(n);
    for (std::size_t k = 0; k < n; ++k) in[k] = slots[valid[k]]->data();
    gf8::mul_rows(rs.kernels(), coefs.data(), n, missing_data.size(), in, out, len);

    return collect_originals(slots, n);
}

}  // namespace strevalix
