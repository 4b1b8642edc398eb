// A send batch of GameStream video: equal-length datagrams kept back to back
// in one buffer, so filling and sending a batch allocates per batch, not per
// packet.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace strevalix_host::gamestream {

class PacketBatch {
  public:
    explicit PacketBatch(std::size_t packet_len = 0) : len_(packet_len) {}

    std::size_t packet_len() const { return len_; }
    std::size_t size() const { return len_ == 0 ? 0 : arena_.size() / len_; }
    bool empty() const { return arena_.empty(); }
    std::size_t bytes() const { return arena_.size(); }

    std::span<std::uint8_t> packet(std::size_t i) { return {arena_.data() + i * len_, len_}; }
    std::span<const std::uint8_t> packet(std::size_t i) const {
        return {arena_.data() + i * len_, len_};
    }

    // Room for `count` more packets without growing the buffer.
    void reserve_more(std::size_t count) { arena_.reserve(arena_.size() + count * len_); }
    // Appends `count` zero-filled packets; returns the index of the first.
    std::size_t append_zeroed(std::size_t count) {
        const std::size_t first = size();
        arena_.resize(arena_.size() + count * len_, 0);
        return first;
    }
    // Keeps the first `count` packets.
    void truncate(std::size_t count) {
        if (count < size()) arena_.resize(count * len_);
    }
    // Keeps, in order, the packets for which keep(i) is true.
    template <class Keep>
    void retain(Keep keep) {
        std::size_t out = 0;
        const std::size_t n = size();
        for (std::size_t i = 0; i < n; ++i) {
            if (!keep(i)) continue;
            if (out != i) std::copy_n(arena_.data() + i * len_, len_, arena_.data() + out * len_);
            ++out;
        }
        truncate(out);
    }

  private:
    std::size_t len_;
    std::vector<std::uint8_t> arena_;
};

}  // namespace strevalix_host::gamestream
