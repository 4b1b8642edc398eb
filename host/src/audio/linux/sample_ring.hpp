// A ring of float samples with a fixed capacity chosen up front: appending
// and taking never allocate, so the real-time thread can use it.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

namespace strevalix_host::audio {

class SampleRing {
  public:
    explicit SampleRing(std::size_t capacity);

    std::size_t capacity() const { return capacity_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // Appends SAMPLES, first dropping as many of the oldest samples as they
    // need room for (when SAMPLES alone exceed the capacity, only their
    // newest part is kept).
    void push(std::span<const float> samples);
    // Removes the N oldest samples (all when N exceeds the size).
    void drop(std::size_t n);
    // Moves up to N of the oldest samples to OUT; returns how many.
    std::size_t pop(float* out, std::size_t n);
    // Moves every sample into OTHER (emptied first, then filled as far as
    // it holds, newest kept) and swaps the two rings' storage.
    void move_into(SampleRing& other);

  private:
    std::unique_ptr<float[]> data_;
    std::size_t capacity_;
    std::size_t head_ = 0;  // index of the oldest sample
    std::size_t size_ = 0;
};

}  // namespace strevalix_host::audio
