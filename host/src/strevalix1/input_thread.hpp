// The session's input thread, "strevalix1-input": plays the client's
// keyboard, pointer and touch events through the host's injector service,
// drives the session's virtual gamepads from gamepad events and rich input,
// sends the pads' rumble (0xCA) and feedback outputs (0xCD) back to the
// client, and lets go of held keys and buttons when the session ends.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include "error.hpp"
#include "inject/service.hpp"
#include "strevalix/datagram.hpp"
#include "strevalix/input.hpp"
#include "strevalix1/audio_thread.hpp"
#include "strevalix1/held_input.hpp"
#include "strevalix1/pad_backend.hpp"
#include "util/channel.hpp"
#include "util/named_thread.hpp"

namespace strevalix_host::strevalix1 {

// How long one pass waits for an input event.
inline constexpr auto kInputWait = std::chrono::milliseconds(4);
// How often every pad that has rumbled is told its strengths again.
inline constexpr auto kRumbleRefresh = std::chrono::milliseconds(500);

struct InputThreadStart {
    chan::Receiver<strevalix::InputEvent> events;
    chan::Receiver<strevalix::RichInput> rich;
    DatagramSend send;  // the session's connection
    inject::InputSender injector;
    std::uint8_t gamepad = 0;  // the negotiated gamepad kind
    PadDevices devices;
};

// The thread's state between passes; the thread body drives it with the
// clock, tests with chosen instants.
class InputState {
  public:
    using Clock = std::chrono::steady_clock;

    InputState(DatagramSend send, inject::InputSender injector, PadBackend pads,
               Clock::time_point start);
    // Releases what is still held, then drops the pads.
    ~InputState();
    InputState(const InputState&) = delete;
    InputState& operator=(const InputState&) = delete;

    // One event from the client.
    void handle(const strevalix::InputEvent& ev, Clock::time_point now);
    // One rich-input record.
    void handle_rich(const strevalix::RichInput& in, Clock::time_point now);
    // The rest of a pass: the pads' feedback, their report refresh, the
    // rumble refresh.
    void finish_pass(Clock::time_point now);
    // Sends the rumble datagram of a pad and remembers its strengths.
    void send_rumble(std::uint16_t pad, std::uint16_t low, std::uint16_t high);
    // Plays the release of every held button and key.
    void release_held();

    const HeldInput& held() const { return held_; }
    const PadBackend& pads() const { return pads_; }

  private:
    struct Rumble {
        std::uint16_t low = 0;
        std::uint16_t high = 0;
        bool seen = false;
    };

    DatagramSend send_;
    inject::InputSender injector_;
    HeldInput held_;
    std::array<Rumble, strevalix::kMaxPads> rumble_{};
    Clock::time_point last_refresh_;
    PadBackend pads_;  // declared last: dropped first
};

// The thread body; returns once the input-event channel is closed.
void input_thread(InputThreadStart start);

// Starts "strevalix1-input"; the session joins it at teardown. Fails with
// "spawn input thread" when no thread can be started.
Result<NamedThread> start_input_thread(InputThreadStart start);

}  // namespace strevalix_host::strevalix1
