/*
 * Provides a blank test and locale-independent lower-casing for library texts, the latter by a
 * round trip through ICU's UTF-16 functions.
 */
#include "library/text.hpp"

#include "util/text.hpp"

#include <unicode/ustring.h>

#include <vector>

namespace strevalix_host::library {

bool is_blank(std::string_view s) {
    return text::trim(s).empty();
}

std::string unicode_lower(std::string_view s) {
    // UTF-8 -> UTF-16, full lower-case mapping (context-sensitive final
    // sigma), back to UTF-8. Invalid sequences become U+FFFD.
    UErrorCode status = U_ZERO_ERROR;
    int32_t len16 = 0;
    // ICU calls come in pairs: the first, without a buffer, only measures and reports an overflow
    // status. That status must be reset, because ICU functions do nothing when entered with a
    // failure.
    u_strFromUTF8WithSub(nullptr, 0, &len16, s.data(), static_cast<int32_t>(s.size()), 0xFFFD,
                         nullptr, &status);
    status = U_ZERO_ERROR;
    std::vector<UChar> src(static_cast<size_t>(len16) + 1);
    u_strFromUTF8WithSub(src.data(), len16 + 1, &len16, s.data(), static_cast<int32_t>(s.size()),
                         0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) return std::string(s);
    status = U_ZERO_ERROR;
    // The empty locale selects the root rules. The length is measured anew since lower-casing can
    // change it: U+0130 becomes two units.
    int32_t lower_len = u_strToLower(nullptr, 0, src.data(), len16, "", &status);
    status = U_ZERO_ERROR;
    std::vector<UChar> lower(static_cast<size_t>(lower_len) + 1);
    u_strToLower(lower.data(), lower_len + 1, src.data(), len16, "", &status);
    if (U_FAILURE(status)) return std::string(s);
    status = U_ZERO_ERROR;
    int32_t len8 = 0;
    u_strToUTF8(nullptr, 0, &len8, lower.data(), lower_len, &status);
    status = U_ZERO_ERROR;
    std::string out(static_cast<size_t>(len8) + 1, '\0');
    u_strToUTF8(out.data(), len8 + 1, &len8, lower.data(), lower_len, &status);
    // Drops the extra place reserved for the terminating NUL.
    out.resize(static_cast<size_t>(len8));
    return out;
}

}  // namespace strevalix_host::library
