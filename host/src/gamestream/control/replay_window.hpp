// The anti-replay window of sealed control messages: the highest sequence
// number taken and a bitmap of the 65,536 numbers behind it, kept as a ring
// indexed by the number itself. The client seals every message from one
// counter but sends them on separate ENet channels, each ordered only
// within itself, so a message that ENet resends after a loss may arrive
// behind many newer ones from a busy channel. The window is wide enough
// that no honest resend falls out of it: the client gives its connection up
// after 10 s without an acknowledgement, and at a few thousand messages a
// second across every channel that is far fewer than 65,536 numbers. It
// costs 8 KiB per launch.
#pragma once

#include <array>
#include <cstdint>

namespace strevalix_host::control {

class ReplayWindow {
  public:
    static constexpr std::uint32_t kSize = 1u << 16;

    // Whether SEQ may still be taken: never taken and not older than the
    // window. Changes nothing, so it can be asked before the message opens.
    bool fresh(std::uint32_t seq) const;
    // Records SEQ as taken.
    void accept(std::uint32_t seq);
    // Forgets every number: a new session key starts over.
    void reset();

  private:
    static constexpr std::uint32_t kWords = kSize / 64;
    bool seen(std::uint32_t seq) const;
    void mark(std::uint32_t seq, bool taken);

    bool any_ = false;
    std::uint32_t highest_ = 0;
    // Bit seq % kSize: seq was taken, for the kSize numbers up to highest_.
    std::array<std::uint64_t, kWords> bits_{};
};

}  // namespace strevalix_host::control
