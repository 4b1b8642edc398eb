/*
 * A reusable 64-byte-aligned buffer that grows on demand; growing discards its contents.
 */
#include "strevalix/fec_scratch.hpp"

#include <new>

namespace strevalix {

namespace {
constexpr std::align_val_t kAlign{64};
}  // namespace

void FecScratch::AlignedFree::operator()(std::uint8_t* p) const {
    ::operator delete[](p, kAlign);
}

std::uint8_t* FecScratch::reserve(std::size_t bytes) {
    if (bytes > capacity_ || !buf_) {
        buf_.reset();
        // If the allocation below throws, the object is left consistently empty.
        capacity_ = 0;
        buf_.reset(static_cast<std::uint8_t*>(::operator new[](bytes == 0 ? 1 : bytes, kAlign)));
        capacity_ = bytes;
    }
    return buf_.get();
}

}  // namespace strevalix
