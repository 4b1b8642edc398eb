// A lock-free queue between exactly one producing thread and one consuming
// thread, with a fixed number of slots allocated up front. Neither side ever
// waits, locks or allocates: a real-time thread may use either end.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <utility>

namespace strevalix_host {

template <class T>
class SpscQueue {
  public:
    explicit SpscQueue(std::size_t capacity)
        : size_(capacity + 1), slots_(std::make_unique<T[]>(capacity + 1)) {}
    SpscQueue(const SpscQueue&) = delete;
    SpscQueue& operator=(const SpscQueue&) = delete;

    std::size_t capacity() const { return size_ - 1; }

    // Producer side. Moves VALUE into the queue and returns true, or returns
    // false and leaves VALUE untouched when every slot is taken.
    bool try_push(T& value) {
        const std::size_t tail = tail_.load(std::memory_order_relaxed);
        const std::size_t next = advance(tail);
        if (next == head_.load(std::memory_order_acquire)) return false;
        slots_[tail] = std::move(value);
        tail_.store(next, std::memory_order_release);
        return true;
    }

    // Consumer side. The oldest value, or nothing when the queue is empty.
    // The slot keeps a moved-from value until the producer reuses it.
    std::optional<T> try_pop() {
        const std::size_t head = head_.load(std::memory_order_relaxed);
        if (head == tail_.load(std::memory_order_acquire)) return std::nullopt;
        std::optional<T> value(std::move(slots_[head]));
        head_.store(advance(head), std::memory_order_release);
        return value;
    }

    // How many values wait; exact only when neither side is running.
    std::size_t size() const {
        const std::size_t head = head_.load(std::memory_order_acquire);
        const std::size_t tail = tail_.load(std::memory_order_acquire);
        return tail >= head ? tail - head : tail + size_ - head;
    }

  private:
    std::size_t advance(std::size_t i) const { return i + 1 == size_ ? 0 : i + 1; }

    static constexpr std::size_t kLine = 64;  // keeps the two indices on their own cache lines
    const std::size_t size_;
    std::unique_ptr<T[]> slots_;
    alignas(kLine) std::atomic<std::size_t> head_{0};  // next slot to read
    alignas(kLine) std::atomic<std::size_t> tail_{0};  // next slot to write
};

}  // namespace strevalix_host
