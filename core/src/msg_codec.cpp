/*
 * Checks byte strings for well-formed UTF-8 and decodes them with replacement. One scanner
 * classifies the sequence at a position, and both public functions advance by what it reports.
 * Validation stops at the first fault, while lossy decoding writes U+FFFD and resumes behind the
 * faulty part.
 */
#include "msg_codec.hpp"

namespace strevalix::detail {

namespace {

// Length of the well-formed sequence starting at b[i], or 0 when it is
// ill-formed; `bad` is then the length of its maximal invalid subpart (>= 1).
std::size_t sequence_at(Bytes b, std::size_t i, std::size_t& bad) {
    const std::uint8_t lead = b[i];
    if (lead < 0x80) return 1;
    std::size_t need;
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= b.size() || b[i + k] < lo || b[i + k] > hi) {
            bad = k;
            return 0;
        }
        // The narrowed bounds hold for the first continuation byte only. ED A0 80 fails at k = 1
        // because A0 exceeds 9F, so bad = 1; a truncated E2 82 fails at k = 2, so both bytes share
        // one replacement.
        lo = 0x80;
        hi = 0xBF;
    }
    return need + 1;
}

}  // namespace

bool valid_utf8(Bytes b) {
    std::size_t i = 0;
    while (i < b.size()) {
        std::size_t bad = 0;
        const std::size_t n = sequence_at(b, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(Bytes b) {
    std::string out;
    out.reserve(b.size());
    std::size_t i = 0;
    while (i < b.size()) {
        std::size_t bad = 0;
        const std::size_t n = sequence_at(b, i, bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(reinterpret_cast<const char*>(b.data() + i), n);
            i += n;
        }
    }
    return out;
}

}  // namespace strevalix::detail
