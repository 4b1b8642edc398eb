/*
 * Zeroes memory through a volatile pointer, so that the compiler cannot drop the writes as dead
 * stores.
 */
#include "strevalix/config.hpp"

namespace strevalix {

void secure_wipe(void* p, std::size_t n) noexcept {
    volatile std::uint8_t* b = static_cast<volatile std::uint8_t*>(p);
    for (std::size_t i = 0; i < n; ++i) b[i] = 0;
}

}  // namespace strevalix
