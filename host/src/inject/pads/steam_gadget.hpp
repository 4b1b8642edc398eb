// The virtual Steam Deck controller as a USB device made with the kernel's
// raw-gadget interface on dummy_hcd: the host's own USB stack enumerates it
// and the host's Steam client promotes it. A control thread answers endpoint
// 0 (the standard requests and the controller's HID feature requests); a
// stream thread sends the shared 64-byte report to the interrupt endpoint
// every 8 ms once the host has configured the device.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "inject/pads/raw_gadget.hpp"
#include "inject/pads/steam_controller.hpp"
#include "util/named_thread.hpp"

namespace strevalix_host::inject {

inline constexpr std::string_view kGadgetTarget = "strevalix_host::inject::steam_gadget";

// What a gadget takes from its surroundings; tests give stand-ins.
struct GadgetHooks {
    using Body = std::function<void(std::stop_token)>;

    // Runs `modprobe <module>` and waits for it; the outcome does not matter.
    std::function<void(const std::string& module)> modprobe;
    // Opens /dev/raw-gadget.
    raw_gadget::Opener open;
    // Starts a named thread; throws std::system_error when it cannot.
    std::function<NamedThread(std::string name, Body body)> spawn;
    // Sleeps for `d` on the monotonic clock, resumed after a signal while
    // `running` holds.
    std::function<void(std::chrono::milliseconds d, const std::atomic<bool>& running)> sleep;

    GadgetHooks();
};

// How long destroying a gadget may take whatever the host does: its threads
// are woken out of their blocking calls until they end; one still running
// then is left to end on its own.
inline constexpr std::chrono::milliseconds kGadgetStopBound{200};

class SteamDeckGadget : public DeckDevice {
  public:
    // Makes the device for pad slot `index`; the manager writes `report` and
    // takes rumble from `feedback`.
    static Result<std::unique_ptr<SteamDeckGadget>> create(std::uint8_t index,
                                                           std::shared_ptr<SharedReport> report,
                                                           std::shared_ptr<FeedbackSlot> feedback,
                                                           const GadgetHooks& hooks = {});
    SteamDeckGadget(const SteamDeckGadget&) = delete;
    SteamDeckGadget& operator=(const SteamDeckGadget&) = delete;
    // Stops both threads (within kGadgetStopBound) and lets the device go:
    // closing it removes the USB device from the host.
    ~SteamDeckGadget() override;

    struct Link;

  private:
    SteamDeckGadget() = default;

    std::vector<NamedThread> threads_;  // control, then stream
    std::shared_ptr<SharedReport> report_;
    std::shared_ptr<FeedbackSlot> feedback_;
    std::shared_ptr<Link> link_;
};

// The gadget rung of the transport ladder: a Gadget Deck with fresh shared
// report and feedback slot.
Result<SharedDeck> open_gadget_deck(std::uint8_t index, const GadgetHooks& hooks = {});

// The endpoint-0 OUT data stage: asks for `n` bytes and returns the call's
// result with the bytes that arrived (none when it is below 1).
std::pair<int, std::vector<std::uint8_t>> ep0_read(raw_gadget::RawGadgetIo& dev, std::size_t n);

}  // namespace strevalix_host::inject
