/*
 * Checks the GF(2^8) erasure coder from its matrices up to whole shards. The coder tests make
 * random data shards, encode them to parity, lay both out as optional slots, clear some slots and
 * expect reconstruction to return the data. Other tests go a layer lower, to the coding matrix,
 * the decode matrices and their cache, and matrix inversion, and check them against field
 * arithmetic done in the test. The two error tests pin the order in which bad arguments are
 * reported, using inputs that break more than one rule at once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "fec/gf8_field.hpp"
#include "fec/gf8_matrix.hpp"
#include "fec/gf8_reed_solomon.hpp"
#include "random_shards.hpp"
#include "strevalix/gf8_coder.hpp"

using namespace strevalix;
using fec_testing::random_shards;
using fec_testing::views;
using gf8::Matrix;
using gf8::ReedSolomon;

namespace {

// Index i below the data count is data shard i, and the parity shards follow in order, which is
// the numbering the erasure patterns and the coding-matrix rows use. The shards are copied, so a
// test can clear slots or have them refilled and still compare with the originals.
std::vector<std::optional<Shard>> all_slots(const std::vector<Shard>& data,
                                            const std::vector<Shard>& parity) {
    std::vector<std::optional<Shard>> slots(data.begin(), data.end());
    slots.insert(slots.end(), parity.begin(), parity.end());
    return slots;
}

// Converts to StrevalixError on return, so the result compares directly with the error() of a
// failed call. The message is part of the equality the tests rely on, so a reworded message in the
// coder has to be changed here too.
StrevalixError config_error(const char* m) {
    return FecError::config(m);
}
StrevalixError backend_error(const char* m) {
    return FecError::backend(m);
}

// a^e in GF(2^8) with 0^0 = 1.
std::uint8_t power(std::uint8_t a, std::size_t e) {
    // Starting from 1 makes e = 0 give 1 even for a = 0, because the loop then never runs. Row 0
    // of the Vandermonde matrix depends on this to be 1, 0, 0 and so on.
    std::uint8_t x = 1;
    for (std::size_t i = 0; i < e; ++i) x = gf8::mul(x, a);
    return x;
}

}  // namespace

TEST(Gf8Coder, SchemeIdIsZero) {
    EXPECT_EQ(Gf8Coder().scheme_id(), 0);
}

// The identity rows are what the Vandermonde construction yields, and the parity rows are
// the Cauchy rows 1 / (i XOR (r + j)).
TEST(Gf8Coder, CodingMatrixIsVandermondeDerivedIdentityOverCauchy) {
    // The shapes include both ends of the range: 128 + 128 and 255 + 1 use all 256 row indices
    // that a byte can hold.
    for (auto [n, r] :
         {std::pair<std::size_t, std::size_t>{1, 1}, {3, 2}, {20, 4}, {128, 128}, {255, 1}}) {
        auto rs = ReedSolomon::create(n, r);
        ASSERT_TRUE(rs);
        const Matrix& m = (*rs)->matrix();
        ASSERT_EQ(m.rows(), n + r);
        ASSERT_EQ(m.cols(), n);

        Matrix vandermonde(n + r, n);
        // Row i holds the powers of the field element i. With at most 256 rows the cast to a byte
        // loses nothing, so no two rows share an element.
        for (std::size_t i = 0; i < n + r; ++i)
            for (std::size_t j = 0; j < n; ++j)
                vandermonde.set(i, j, power(static_cast<std::uint8_t>(i), j));
        // The top n rows belong to n distinct elements, so this square block is invertible.
        // Multiplying the full matrix by its inverse turns the top block into the identity, which
        // is what lets data shards be stored unchanged.
        auto top_inv = vandermonde.sub_matrix(0, 0, n, n).invert();
        ASSERT_TRUE(top_inv);
        const Matrix product = vandermonde.multiply(*top_inv);
        EXPECT_EQ(product.sub_matrix(0, 0, n, n), Matrix::identity(n));
        EXPECT_EQ(m.sub_matrix(0, 0, n, n), Matrix::identity(n));

        for (std::size_t i = 0; i < r; ++i) {
            for (std::size_t j = 0; j < n; ++j) {
                const std::uint8_t c = m.get(n + i, j);
                ASSERT_NE(c, 0);
                // Multiplying back to 1 proves the entry is the inverse without calling the
                // inverse function. The XOR is never 0, since i < r <= r + j, and it fits a byte
                // because r + j is at most n + r - 1 = 255.
                ASSERT_EQ(gf8::mul(c, static_cast<std::uint8_t>(i ^ (r + j))), 1)
                    << "n=" << n << " r=" << r << " i=" << i << " j=" << j;
            }
        }
    }
}

TEST(Gf8Coder, ThreeDataTwoRecoveryCoefficients) {
    auto rs = ReedSolomon::create(3, 2);
    ASSERT_TRUE(rs);
    EXPECT_EQ((*rs)->matrix().get(3, 0), 0x8E);  // inv(0 XOR 2)
    std::mt19937 rng(3);
    // The expected bytes are worked out directly from the Cauchy formula, so encoding is checked
    // against something other than its own matrix. With r = 2 the coefficients are inv(2), inv(3),
    // inv(4) for parity 0 and inv(3), inv(2), inv(5) for parity 1.
    const auto data = random_shards(3, 97, rng);
    auto parity = Gf8Coder().encode(views(data), 2);
    ASSERT_TRUE(parity);
    ASSERT_EQ(parity->size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        ASSERT_EQ((*parity)[i].size(), 97u);
        for (std::size_t b = 0; b < 97; ++b) {
            // Addition in this field is XOR, so the sum starts at 0 and each data shard
            // contributes one product per byte position.
            std::uint8_t want = 0;
            for (std::size_t j = 0; j < 3; ++j)
                want ^= gf8::mul(gf8::inv(static_cast<std::uint8_t>(i ^ (2 + j))), data[j][b]);
            ASSERT_EQ((*parity)[i][b], want) << i << " " << b;
        }
    }
}

// With n = r = 1 the only coefficient is inv(0 XOR 1) = inv(1) = 1, so the parity shard must equal
// the data byte for byte, zero bytes included.
TEST(Gf8Coder, OneDataOneRecoveryCopiesTheShard) {
    const std::vector<Shard> data{{1, 2, 3, 250, 0, 77}};
    auto parity = Gf8Coder().encode(views(data), 1);
    ASSERT_TRUE(parity);
    ASSERT_EQ(parity->size(), 1u);
    EXPECT_EQ((*parity)[0], data[0]);
}

TEST(Gf8Coder, EncodeEraseReconstructRoundTrips) {
    struct Case {
        std::size_t n, r, len;
    } cases[] = {{1, 1, 1},    {3, 2, 97},      {10, 1, 1452}, {20, 4, 1392}, {200, 30, 1024},
                 {255, 1, 64}, {128, 128, 100}, {1, 255, 40},  {100, 156, 33}};
    const Gf8Coder coder;
    std::mt19937 rng(42);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "n=" << c.n << " r=" << c.r << " len=" << c.len);
        const auto data = random_shards(c.n, c.len, rng);
        auto parity = coder.encode(views(data), c.r);
        ASSERT_TRUE(parity) << parity.error().to_string();
        ASSERT_EQ(parity->size(), c.r);

        // Erasure patterns of exactly r shards: the first r (data first), the last r
        // (recovery first), and random ones.
        std::vector<std::vector<std::size_t>> patterns;
        std::vector<std::size_t> all(c.n + c.r);
        std::iota(all.begin(), all.end(), 0);
        // The two ordered patterns have to be taken before the shuffles below, while position and
        // shard index still agree. For n = 3 and r = 2 they erase {0, 1} and {3, 4}. When r
        // exceeds n, the first one loses every data shard and some parity as well.
        patterns.emplace_back(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(c.r));
        patterns.emplace_back(all.end() - static_cast<std::ptrdiff_t>(c.r), all.end());
        for (int k = 0; k < 3; ++k) {
            std::shuffle(all.begin(), all.end(), rng);
            patterns.emplace_back(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(c.r));
        }
        for (const auto& erase : patterns) {
            // Fresh slots for each pattern, because reconstruct writes the repaired data shards
            // into the vector it is given.
            auto slots = all_slots(data, *parity);
            for (std::size_t i : erase) slots[i].reset();
            auto got = coder.reconstruct(c.n, c.r, slots);
            ASSERT_TRUE(got) << got.error().to_string();
            ASSERT_EQ(*got, data);
            // Missing data slots were filled in place; missing recovery slots stay empty.
            for (std::size_t i : erase) EXPECT_EQ(slots[i].has_value(), i < c.n);
        }

        // One erasure too many.
        auto slots = all_slots(data, *parity);
        std::shuffle(all.begin(), all.end(), rng);
        // The inclusive bound clears r + 1 slots and leaves n - 1, one below what decoding needs.
        // Index r exists because n is at least 1. The error must report both counts: for n = 3 and
        // r = 2 that is 2 present and 3 needed.
        for (std::size_t k = 0; k <= c.r; ++k) slots[all[k]].reset();
        auto too_few = coder.reconstruct(c.n, c.r, slots);
        ASSERT_FALSE(too_few);
        EXPECT_EQ(too_few.error(), StrevalixError(FecError::too_few_shards(c.n - 1, c.n)));
    }
}

TEST(Gf8Coder, ShardCountLimit) {
    const Gf8Coder coder;
    std::mt19937 rng(9);
    // The limit is on the sum: 255 + 1 and 200 + 56 reach 256 and pass, 200 + 57 is 257 and fails.
    // The SIZE_MAX row guards against overflow, as 2 + SIZE_MAX wraps to 1 and a plain check of
    // the sum would accept it.
    struct Case {
        std::size_t n, r;
        bool ok;
    } cases[] = {{255, 1, true},  {1, 255, true},   {200, 56, true},     {256, 1, false},
                 {1, 256, false}, {200, 57, false}, {2, SIZE_MAX, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "n=" << c.n << " r=" << c.r);
        const auto data = random_shards(c.n, 8, rng);
        auto enc = coder.encode(views(data), c.r);
        EXPECT_EQ(enc.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(enc.error(), config_error("invalid GF(2^8) shard counts"));
            // Such a count cannot be turned into a slot vector, since n + r would wrap in the
            // resize below.
            if (c.r > 1000) continue;
            // reconstruct gives the same answer for the same counts.
            std::vector<std::optional<Shard>> slots(data.begin(), data.end());
            // The added slots are empty. All n data shards are present and the vector has the
            // right size, so only the counts themselves are left to object to.
            slots.resize(c.n + c.r);
            auto rec = coder.reconstruct(c.n, c.r, slots);
            ASSERT_FALSE(rec);
            EXPECT_EQ(rec.error(), config_error("invalid GF(2^8) shard counts"));
        }
    }
}

TEST(Gf8Coder, EncodeErrorLadder) {
    const Gf8Coder coder;
    const std::vector<Shard> uneven{Shard(4), Shard(5)};
    const std::vector<Shard> empty_shards{Shard(), Shard()};
    // 257 data shards exceed the limit and one of them has a different length, so this input
    // breaks two rules. The length error is the one expected.
    const std::vector<Shard> many_uneven = [] {
        std::vector<Shard> v(257, Shard(3));
        v[5].resize(4);
        return v;
    }();
    // These shards have equal length but break both the count limit and the ban on empty shards.
    // The count error is the one expected.
    const std::vector<Shard> many_empty(257);

    // r = 0 comes before every other check.
    auto none = coder.encode({}, 0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    auto none_uneven = coder.encode(views(uneven), 0);
    ASSERT_TRUE(none_uneven);
    EXPECT_TRUE(none_uneven->empty());

    // Expected order: no data, unequal lengths, invalid counts, then empty shards, which surface
    // as a backend error. A null pointer stands for the call with an empty list.
    struct Case {
        const std::vector<Shard>* data;
        std::size_t r;
        StrevalixError want;
    } cases[] = {
        {nullptr, 1, config_error("no data shards")},
        {&uneven, 1, config_error("data shards must be equal length")},
        {&many_uneven, 1, config_error("data shards must be equal length")},
        {&many_empty, 1, config_error("invalid GF(2^8) shard counts")},
        {&empty_shards, 1, backend_error("gf8 encode")},
    };
    for (const Case& c : cases) {
        auto got = c.data ? coder.encode(views(*c.data), c.r) : coder.encode({}, c.r);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.want) << got.error().to_string();
    }
    // The text is pinned separately because the comparisons above check error values, not how they
    // are rendered for a caller.
    EXPECT_EQ(coder.encode(views(uneven), 1).error().to_string(),
              "fec error: invalid shard configuration: data shards must be equal length");
}

TEST(Gf8Coder, ReconstructErrorLadder) {
    const Gf8Coder coder;
    using Slots = std::vector<std::optional<Shard>>;
    // Expected order: slot count, equal length, enough shards, valid counts, then empty shards.
    // The slots are a plain member because reconstruct takes them by mutable reference.
    struct Case {
        const char* name;
        std::size_t n, r;
        Slots slots;
        StrevalixError want;
    } cases[] = {
        {"slot count", 2, 1, Slots{Shard(4), Shard(4)},
         config_error("received length must equal data + recovery")},
        // Unequal lengths are reported even when too few shards are present.
        {"unequal", 3, 1, Slots{Shard(4), std::nullopt, std::nullopt, Shard(5)},
         config_error("shards in a block must be equal length")},
        {"too few", 3, 2, Slots{Shard(4), std::nullopt, std::nullopt, std::nullopt, Shard(4)},
         FecError::too_few_shards(2, 3)},
        {"counts", 200, 57,
         [] {
             // 200 filled slots out of 257 satisfy the size, length and minimum-count checks, so
             // the shard limit is the first rule this case breaks. The last case has nothing to
             // repair, yet zero-length shards are still refused.
             Slots s(257);
             for (std::size_t i = 0; i < 200; ++i) s[i] = Shard(4);
             return s;
         }(),
         config_error("invalid GF(2^8) shard counts")},
        {"no data", 0, 1, Slots{Shard(4)}, config_error("invalid GF(2^8) shard counts")},
        {"empty shards", 2, 1, Slots{Shard(), std::nullopt, Shard()},
         backend_error("gf8 reconstruct")},
        {"empty shards, all present", 2, 1, Slots{Shard(), Shard(), Shard()},
         backend_error("gf8 reconstruct")},
    };
    for (auto& c : cases) {
        auto got = coder.reconstruct(c.n, c.r, c.slots);
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error(), c.want) << c.name << ": " << got.error().to_string();
    }

    // No recovery shards: the data slots come back as they are.
    Slots plain{Shard{1, 2}, Shard{3, 4}};
    auto got = coder.reconstruct(2, 0, plain);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (std::vector<Shard>{{1, 2}, {3, 4}}));
}

TEST(Gf8Coder, NoDecodeMatrixWhileEveryDataShardIsPresent) {
    const Gf8Coder coder;
    std::mt19937 rng(1);
    const auto data = random_shards(20, 1392, rng);
    auto parity = coder.encode(views(data), 4);
    ASSERT_TRUE(parity);

    // The counter is read through a free function and belongs to no single coder, so only
    // differences from this value mean anything.
    const std::uint64_t before = gf8::decode_matrices_built();
    auto slots = all_slots(data, *parity);
    auto full = coder.reconstruct(20, 4, slots);
    ASSERT_TRUE(full);
    EXPECT_EQ(*full, data);

    slots = all_slots(data, *parity);
    // Slots 20 and 23 are the first and last of the four recovery shards. Losing them costs no
    // data, so no matrix may be built and the slots stay empty.
    slots[20].reset();
    slots[23].reset();
    auto no_recovery = coder.reconstruct(20, 4, slots);
    ASSERT_TRUE(no_recovery);
    EXPECT_EQ(*no_recovery, data);
    EXPECT_FALSE(slots[20]);
    EXPECT_EQ(gf8::decode_matrices_built(), before);

    // A missing data shard does need one.
    slots = all_slots(data, *parity);
    slots[7].reset();
    auto repaired = coder.reconstruct(20, 4, slots);
    ASSERT_TRUE(repaired);
    EXPECT_EQ(*repaired, data);
    EXPECT_EQ(gf8::decode_matrices_built(), before + 1);
}

TEST(Gf8ReedSolomon, DecodeMatrixCacheServesRepeatsAndEmptiesAtTheLimit) {
    // 2 data + 254 parity shards: each single missing index is a distinct pattern.
    auto created = ReedSolomon::create(2, 254);
    ASSERT_TRUE(created);
    const ReedSolomon& rs = **created;
    auto decode_for = [&](std::size_t missing_index) {
        std::vector<std::size_t> valid;
        // Takes the first two surviving rows: {1, 2} when 0 is missing, {0, 2} when 1 is missing,
        // and {0, 1} for every later index. Those later patterns share the same rows and still
        // count as separate cache entries, so the missing list distinguishes them.
        for (std::size_t i = 0; i < 256 && valid.size() < 2; ++i)
            if (i != missing_index) valid.push_back(i);
        const std::vector<std::size_t> missing{missing_index};
        auto m = rs.get_data_decode_matrix(valid, missing);
        // EXPECT rather than ASSERT, because a fatal assertion returns void and cannot be used in
        // a lambda that returns a matrix.
        EXPECT_TRUE(m);
        // decode * rows(valid) = identity
        Matrix sub(2, 2);
        for (std::size_t k = 0; k < 2; ++k)
            for (std::size_t c = 0; c < 2; ++c) sub.set(k, c, rs.matrix().get(valid[k], c));
        EXPECT_EQ(m->multiply(sub), Matrix::identity(2));
        return *m;
    };

    const std::uint64_t start = gf8::decode_matrices_built();
    const Matrix first = decode_for(0);
    EXPECT_EQ(decode_for(0), first);
    EXPECT_EQ(gf8::decode_matrices_built(), start + 1);  // the repeat was a hit
    EXPECT_EQ(rs.cached_decode_matrices(), 1u);

    // Index 0 is cached already, so starting at 1 fills the cache exactly to its limit of 254
    // entries without triggering the clearing.
    for (std::size_t i = 1; i < gf8::DECODE_CACHE_LIMIT; ++i) decode_for(i);
    EXPECT_EQ(rs.cached_decode_matrices(), 254u);
    EXPECT_EQ(gf8::decode_matrices_built(), start + 254);
    decode_for(254);  // the cache is full: emptied, then this one inserted
    EXPECT_EQ(rs.cached_decode_matrices(), 1u);
    decode_for(0);  // evicted, so built again
    // 254 builds to fill the cache, one for index 254 and one for the rebuilt index 0 make 256.
    EXPECT_EQ(gf8::decode_matrices_built(), start + 256);
    EXPECT_EQ(rs.cached_decode_matrices(), 2u);
}

TEST(Gf8Matrix, InvertAndFaults) {
    Matrix m(3, 3);
    // The zero in the top left corner means elimination cannot use the first row as its first
    // pivot and has to swap rows.
    const std::uint8_t vals[3][3] = {{0, 7, 9}, {4, 0, 1}, {5, 2, 0}};
    for (std::size_t r = 0; r < 3; ++r)
        for (std::size_t c = 0; c < 3; ++c) m.set(r, c, vals[r][c]);
    auto inv = m.invert();
    ASSERT_TRUE(inv);
    EXPECT_EQ(m.multiply(*inv), Matrix::identity(3));
    EXPECT_EQ(inv->multiply(m), Matrix::identity(3));

    Matrix singular(2, 2);
    singular.set(0, 0, 3);
    singular.set(0, 1, 6);
    // The second row is 9 times the first in the field, so the rows are dependent and inversion
    // must return an error, not abort.
    singular.set(1, 0, gf8::mul(3, 9));
    singular.set(1, 1, gf8::mul(6, 9));
    auto none = singular.invert();
    ASSERT_FALSE(none);
    EXPECT_STREQ(gf8::matrix_error_text(none.error()), "Singular matrix");

    // Wrong shapes are treated as programming errors: they end the process with a message instead
    // of returning an error value. The product fails because 3 columns meet 2 rows.
    EXPECT_DEATH((void)Matrix(2, 3).invert(), "Cannot invert non-square matrix");
    EXPECT_DEATH((void)Matrix(2, 3).multiply(Matrix(2, 3)),
                 "Matrix dimensions incompatible for multiply");
}

// The decode matrix is the inverse of the chosen coding-matrix rows, whatever mix of data
// and parity rows they are.
TEST(Gf8ReedSolomon, DecodeMatrixIsTheInverseOfTheValidRows) {
    std::mt19937 rng(23);
    for (auto [n, r] : {std::pair<std::size_t, std::size_t>{1, 1},
                        {3, 2},
                        {20, 4},
                        {200, 30},
                        {128, 128},
                        {2, 254},
                        {30, 7}}) {
        auto rs = ReedSolomon::create(n, r);
        ASSERT_TRUE(rs);
        std::vector<std::size_t> order(n + r);
        std::iota(order.begin(), order.end(), 0);
        // Round 0 drops nothing, which leaves the n data rows and makes the expected inverse the
        // identity. Later rounds drop at least one shard.
        for (int round = 0; round < 6; ++round) {
            std::shuffle(order.begin(), order.end(), rng);
            // Drop between 0 and r shards.
            const std::size_t drop =
                round == 0 ? 0 : std::uniform_int_distribution<std::size_t>(1, r)(rng);
            std::vector<std::size_t> missing(order.begin(),
                                             order.begin() + static_cast<std::ptrdiff_t>(drop));
            // Sorting is required by the binary search below.
            std::sort(missing.begin(), missing.end());
            std::vector<std::size_t> valid;
            // Collects the first n survivors in ascending order. At most r of n + r shards are
            // dropped, so n always remain. For n = 3 and r = 2 with 1 and 4 missing, the rows are
            // 0, 2 and 3.
            for (std::size_t i = 0; i < n + r && valid.size() < n; ++i)
                if (!std::binary_search(missing.begin(), missing.end(), i)) valid.push_back(i);
            Matrix sub(n, n);
            for (std::size_t t = 0; t < n; ++t)
                for (std::size_t c = 0; c < n; ++c) sub.set(t, c, (*rs)->matrix().get(valid[t], c));
            // General inversion serves as the reference result, so the decode matrix has to match
            // it entry by entry, however it was computed.
            auto want = sub.invert();
            ASSERT_TRUE(want);
            auto got = (*rs)->get_data_decode_matrix(valid, missing);
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, *want) << "n=" << n << " r=" << r << " dropped " << drop;
        }
    }
}
