// The virtual Steam Deck controller's transports (USB vendor 0x28DE, product
// 0x1205) and the ladder that picks one for a pad: a USB device on a real bus
// (raw gadget, then USB/IP), which the host's Steam client promotes, else a
// UHID device served by the kernel's hid-steam driver.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "error.hpp"
#include "inject/pads/pad_feedback.hpp"
#include "inject/pads/steam_proto.hpp"
#include "inject/pads/uhid_device.hpp"

namespace strevalix_host::inject {

inline constexpr std::string_view kSteamTarget = "strevalix_host::inject::steam_controller";

// A Deck made through UHID. The manager writes its reports as UHID input
// events and reads its feedback from the UHID event stream.
struct UhidDeck {
    UhidDevice dev;
    PadClock::time_point created_at;  // right after /dev/uhid was opened
    std::optional<PadClock::time_point> mode_held_since;
    std::uint32_t seq = 0;
};

// The device side of a USB Deck (its own threads); destroying it removes the
// device from the host.
class DeckDevice {
  public:
    virtual ~DeckDevice() = default;
};

// A Deck on a USB bus: its device side sends the shared report on its own
// schedule and leaves rumble commands in the feedback slot.
struct SharedDeck {
    enum class Kind : std::uint8_t { Gadget, Usbip };
    Kind kind = Kind::Gadget;
    std::shared_ptr<SharedReport> report = std::make_shared<SharedReport>();
    std::shared_ptr<FeedbackSlot> feedback = std::make_shared<FeedbackSlot>();
    // Declared last: torn down before the shared objects are released.
    std::unique_ptr<DeckDevice> device;
    std::uint32_t seq = 0;
};

using DeckTransport = std::variant<UhidDeck, SharedDeck>;

// Where the ladder finds its inputs; tests point them at stand-ins.
struct DeckLadder {
    using Rung = std::function<Result<SharedDeck>(std::uint8_t index)>;

    std::function<std::optional<std::string>(const char*)> env;  // session environment
    std::string os_release = "/etc/os-release";
    std::string lizard_mode = "/sys/module/hid_steam/parameters/lizard_mode";
    // Set once lizard mode was tried; process-wide unless a test gives its own.
    std::atomic<bool>* lizard_tried;
    Rung gadget;
    Rung usbip;
    UhidOpener uhid;
    std::function<PadClock::time_point()> clock = [] { return PadClock::now(); };

    DeckLadder();
};

// The UHID report descriptor: 64 vendor input bytes and 64 feature bytes.
std::span<const std::uint8_t> deck_uhid_descriptor();

// Whether the gadget rung runs: STREVALIX_STEAM_GADGET exactly "1" or "true"
// in any case; without it, an os-release line ID=steamos or an ID_LIKE= line
// naming steamos.
bool gadget_wanted(const DeckLadder& ladder);
bool is_steamos(std::string_view os_release);
// Whether the USB/IP rung runs: only STREVALIX_STEAM_USBIP "0" or "false"
// turn it off.
bool usbip_wanted(const DeckLadder& ladder);

// Tries the rungs in order for pad slot `index`; only the UHID rung's failure
// is returned (the others are logged as warnings).
Result<DeckTransport> open_transport(std::uint8_t index, const DeckLadder& ladder = {});

// Writes "N" to hid-steam's lizard_mode once per process (once per flag).
void try_clear_lizard_mode(const DeckLadder& ladder);

}  // namespace strevalix_host::inject
