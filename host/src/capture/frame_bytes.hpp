// Packed pixel bytes owned by a frame, optionally drawn from a pool that
// takes the memory back when the frame is released, so a steady stream
// allocates nothing per frame once warmed up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace strevalix_host::capture {

class BytePool;

class FrameBytes {
  public:
    FrameBytes() = default;
    // Unpooled bytes (copied).
    explicit FrameBytes(std::span<const std::uint8_t> bytes);
    FrameBytes(FrameBytes&& other) noexcept;
    FrameBytes& operator=(FrameBytes&& other) noexcept;
    FrameBytes(const FrameBytes&) = delete;
    FrameBytes& operator=(const FrameBytes&) = delete;
    ~FrameBytes();

    std::uint8_t* data() { return data_.get(); }
    const std::uint8_t* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    std::span<std::uint8_t> span() { return {data_.get(), size_}; }
    std::span<const std::uint8_t> span() const { return {data_.get(), size_}; }

  private:
    friend class BytePool;
    FrameBytes(std::unique_ptr<std::uint8_t[]> data, std::size_t size, std::size_t capacity,
               std::shared_ptr<BytePool> pool);
    void give_back();

    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::shared_ptr<BytePool> pool_;
};

// A free list of byte blocks. Blocks come back when their FrameBytes is
// released; at most `keep` blocks are kept, the rest are freed. The contents
// of a block handed out are unspecified (not zeroed).
class BytePool : public std::enable_shared_from_this<BytePool> {
  public:
    static std::shared_ptr<BytePool> create(std::size_t keep);

    FrameBytes take(std::size_t size);
    // Blocks allocated (not reused) so far.
    std::size_t allocations() const;

  private:
    friend class FrameBytes;
    explicit BytePool(std::size_t keep) : keep_(keep) {}
    void put(std::unique_ptr<std::uint8_t[]> data, std::size_t capacity);

    struct Block {
        std::unique_ptr<std::uint8_t[]> data;
        std::size_t capacity;
    };
    const std::size_t keep_;
    mutable std::mutex mu_;
    std::vector<Block> free_;
    std::size_t allocations_ = 0;
};

}  // namespace strevalix_host::capture
