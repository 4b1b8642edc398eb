/*
 * Moves pixel memory between frames and a shared free list. take() lends a block along with a
 * shared reference to the pool, and give_back(), run by the destructor and by move assignment,
 * returns it through put(). That reference keeps the pool alive while frames are outstanding, even
 * after its creator has let go. One mutex guards the free list and the allocation count, so a
 * frame may be released on another thread than the one that took it.
 */
#include "capture/frame_bytes.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace strevalix_host::capture {

FrameBytes::FrameBytes(std::span<const std::uint8_t> bytes)
    : data_(new std::uint8_t[bytes.size()]), size_(bytes.size()), capacity_(bytes.size()) {
    if (!bytes.empty()) std::memcpy(data_.get(), bytes.data(), bytes.size());
}

FrameBytes::FrameBytes(std::unique_ptr<std::uint8_t[]> data, std::size_t size, std::size_t capacity,
                       std::shared_ptr<BytePool> pool)
    : data_(std::move(data)), size_(size), capacity_(capacity), pool_(std::move(pool)) {}

FrameBytes::FrameBytes(FrameBytes&& other) noexcept
    : data_(std::move(other.data_)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      pool_(std::move(other.pool_)) {}

FrameBytes& FrameBytes::operator=(FrameBytes&& other) noexcept {
    if (this != &other) {
        // The old block is returned while capacity_ still describes it, before the members are
        // overwritten.
        give_back();
        data_ = std::move(other.data_);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        pool_ = std::move(other.pool_);
    }
    return *this;
}

FrameBytes::~FrameBytes() {
    give_back();
}

void FrameBytes::give_back() {
    // The block's capacity goes back, not the frame's size: a 100-byte frame in a 400-byte block
    // returns as 400 and can serve 400 again.
    if (pool_ && data_) pool_->put(std::move(data_), capacity_);
    data_.reset();
    pool_.reset();
    size_ = capacity_ = 0;
}

std::shared_ptr<BytePool> BytePool::create(std::size_t keep) {
    return std::shared_ptr<BytePool>(new BytePool(keep));
}

FrameBytes BytePool::take(std::size_t size) {
    {
        std::lock_guard lock(mu_);
        auto it = std::find_if(free_.begin(), free_.end(),
                               [&](const Block& b) { return b.capacity >= size; });
        if (it != free_.end()) {
            Block b = std::move(*it);
            free_.erase(it);
            return FrameBytes(std::move(b.data), size, b.capacity, shared_from_this());
        }
        // Counted under the lock; the allocation itself follows after unlocking, so returns on
        // other threads need not wait for it.
        ++allocations_;
    }
    return FrameBytes(std::unique_ptr<std::uint8_t[]>(new std::uint8_t[size]), size, size,
                      shared_from_this());
}

std::size_t BytePool::allocations() const {
    std::lock_guard lock(mu_);
    return allocations_;
}

void BytePool::put(std::unique_ptr<std::uint8_t[]> data, std::size_t capacity) {
    std::lock_guard lock(mu_);
    if (free_.size() < keep_) {
        free_.push_back(Block{std::move(data), capacity});
        return;
    }
    // Keep the larger blocks: after a size change the small ones are useless.
    auto smallest =
        std::min_element(free_.begin(), free_.end(),
                         [](const Block& a, const Block& b) { return a.capacity < b.capacity; });
    // With keep_ = 2 and blocks of 100 and 400, a returned 200 replaces the 100, while a returned
    // 50 is freed on leaving. With keep_ = 0 the list is empty and the end check applies.
    if (smallest != free_.end() && smallest->capacity < capacity) {
        *smallest = Block{std::move(data), capacity};
    }
}

}  // namespace strevalix_host::capture
