// The sequence numbers of sealed records. A client numbers its requests
// upwards: under one key each is accepted once, and only above the last (a
// copy replayed by another device opens, but is refused); a new key counts
// afresh. The replies take numbers of one counter for the whole process, so
// that no IV is used twice under a key, whatever launches reuse it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "gamestream/rtsp/sealed.hpp"

namespace strevalix_host::rtsp {

class SealedSequences {
  public:
    // Whether a request numbered `sequence` under `key` is taken.
    bool accept(const SealKey& key, std::uint32_t sequence) {
        std::lock_guard lock(mu_);
        if (key != key_.key) {
            key_ = WipedKey(key);
            last_ = 0;
        }
        if (sequence <= last_) return false;
        last_ = sequence;
        return true;
    }
    std::uint32_t next_reply() { return replies_.fetch_add(1) + 1; }

  private:
    std::mutex mu_;
    WipedKey key_;
    std::uint32_t last_ = 0;
    std::atomic<std::uint32_t> replies_{0};
};

}  // namespace strevalix_host::rtsp
