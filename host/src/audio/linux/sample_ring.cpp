/*
 * Keeps the newest samples in one fixed block: `size_` of them start at `head_` and wrap round at
 * its end. `push` and `pop` both advance the head through `drop`, and nothing here locks, so one
 * thread at a time may use a ring.
 */
#include "audio/linux/sample_ring.hpp"

#include <algorithm>
#include <utility>

namespace strevalix_host::audio {

SampleRing::SampleRing(std::size_t capacity)
    : data_(std::make_unique<float[]>(capacity)), capacity_(capacity) {}

void SampleRing::push(std::span<const float> samples) {
    if (capacity_ == 0) return;
    if (samples.size() > capacity_) samples = samples.last(capacity_);
    if (size_ + samples.size() > capacity_) drop(size_ + samples.size() - capacity_);
    // Computed after the drop, which moves the head. With capacity 8, head 0 and 6 samples held,
    // pushing 4 drops 2; the tail is then 6, and two runs of 2 fill slots 6, 7, 0 and 1.
    std::size_t tail = (head_ + size_) % capacity_;
    while (!samples.empty()) {
        const std::size_t run = std::min(samples.size(), capacity_ - tail);
        std::copy_n(samples.data(), run, data_.get() + tail);
        samples = samples.subspan(run);
        size_ += run;
        tail = (tail + run) % capacity_;
    }
}

void SampleRing::drop(std::size_t n) {
    n = std::min(n, size_);
    if (n == 0) return;
    head_ = (head_ + n) % capacity_;
    size_ -= n;
}

std::size_t SampleRing::pop(float* out, std::size_t n) {
    n = std::min(n, size_);
    std::size_t done = 0;
    while (done < n) {
        const std::size_t run = std::min(n - done, capacity_ - head_);
        std::copy_n(data_.get() + head_, run, out + done);
        done += run;
        drop(run);
    }
    return n;
}

void SampleRing::move_into(SampleRing& other) {
    other.head_ = 0;
    other.size_ = 0;
    if (size_ > other.capacity_) drop(size_ - other.capacity_);
    // The samples land from index 0, matching the head reset above, and leave this ring empty
    // before the swap.
    other.size_ = pop(other.data_.get(), size_);
    std::swap(data_, other.data_);
    std::swap(capacity_, other.capacity_);
    std::swap(head_, other.head_);
    std::swap(size_, other.size_);
}

}  // namespace strevalix_host::audio
