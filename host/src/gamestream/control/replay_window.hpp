// The anti-replay window of sealed control messages, kept as IPsec and DTLS
// keep theirs: the highest sequence number accepted and a bitmap of the 64
// numbers behind it. Messages travel on several ENet channels and may arrive
// out of order, so a number below the highest is still taken while it lies in
// the window and has not been seen.
#pragma once

#include <cstdint>

namespace strevalix_host::control {

class ReplayWindow {
  public:
    static constexpr std::uint32_t kSize = 64;

    // Whether SEQ may still be taken: never accepted and not older than the
    // window. Changes nothing, so it can be asked before the message opens.
    bool fresh(std::uint32_t seq) const;
    // Records SEQ as taken; only a message that opened is recorded.
    void accept(std::uint32_t seq);
    // Forgets every number: a new session key starts over.
    void reset() { *this = ReplayWindow{}; }

  private:
    bool any_ = false;
    std::uint32_t highest_ = 0;
    // Bit i: highest_ - i was accepted.
    std::uint64_t seen_ = 0;
};

}  // namespace strevalix_host::control
