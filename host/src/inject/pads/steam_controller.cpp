/*
 * Chooses how a virtual Steam Deck reaches the host and opens it. open_transport goes down the
 * ladder from USB gadget through USB/IP to UHID and returns the first Deck that opens. The two USB
 * rungs can be switched by environment variables, the gadget one also by the os-release text,
 * while UHID is the last resort and has no switch. Environment, clock and device openers come from
 * the DeckLadder passed in, so a caller can replace each of them. The lizard mode write belongs to
 * the UHID path alone and happens once per flag.
 */
#include "inject/pads/steam_controller.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "inject/pads/steam_gadget.hpp"
#include "inject/pads/steam_usbip.hpp"
#include "strevalix/log.hpp"
#include "util/env_var.hpp"
#include "util/read_utf8_file.hpp"
#include "util/text.hpp"

namespace strevalix_host::inject {

namespace {

using strevalix::log::kv;

// Shared by every ladder that keeps the default pointer, so opening a second pad does not write
// the parameter again.
std::atomic<bool> g_lizard_tried{false};

constexpr std::array<std::uint8_t, 27> kUhidDescriptor{
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,
    0x95, 0x40, 0x09, 0x01, 0x81, 0x02, 0x09, 0x01, 0x95, 0x40, 0xB1, 0x02, 0xC0};

// A Unicode value of the variable, or nothing.
std::optional<std::string> unicode_env(const DeckLadder& ladder, const char* name) {
    auto v = ladder.env(name);
    // Text that is not valid UTF-8 counts as unset: the gadget choice then falls back to
    // os-release, and the USB/IP rung stays on.
    if (!v || !text::is_valid_utf8(*v)) return std::nullopt;
    return v;
}

Result<> write_whole(const std::string& path, std::string_view bytes) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return err(Error(std::strerror(errno)).context(fmt::format("open {}", path)));
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return err(Error(std::strerror(errno)).context(fmt::format("write {}", path)));
        // A short write only advances the view, and the loop sends the rest; an interrupted call
        // is repeated with the view unchanged.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<UhidDeck> open_uhid_deck(std::uint8_t index, const DeckLadder& ladder) {
    // Done before the UHID device exists, so a successful write is already in force when the
    // driver first sees the Deck.
    try_clear_lizard_mode(ladder);
    auto fd = ladder.uhid();
    if (!fd) return err(std::move(fd.error()));
    // uhid_mode_pulse measures its opening pulse from this instant, so the time spent creating the
    // device counts towards the pulse.
    const auto created_at = ladder.clock();
    UhidIdentity id;
    id.name = fmt::format("Strevalix Steam Deck {}", index);
    id.phys = fmt::format("strevalix/steam/{}", index);
    id.uniq = fmt::format("strevalix-steam-{}", index);
    id.bus = 3;
    id.vendor = 0x28DE;
    id.product = 0x1205;
    id.version = 0x0100;
    id.country = 0;
    id.descriptor = kUhidDescriptor;
    auto dev = UhidDevice::create(std::move(*fd), id);
    if (!dev) return err(std::move(dev.error()).context("UHID_CREATE2 Steam Deck"));
    SX_INFO(kSteamTarget, "virtual Steam Deck created (UHID hid-steam — not Steam-Input-promoted)",
            kv("index", index));
    return UhidDeck{std::move(*dev), created_at, std::nullopt, 0};
}

}  // namespace

DeckLadder::DeckLadder()
    : env(env_var),
      lizard_tried(&g_lizard_tried),
      gadget([](std::uint8_t index) { return open_gadget_deck(index); }),
      usbip([](std::uint8_t index) { return open_usbip_deck(index); }),
      uhid([] { return open_uhid_node("the uhid udev rule"); }) {}

std::span<const std::uint8_t> deck_uhid_descriptor() {
    return kUhidDescriptor;
}

bool is_steamos(std::string_view os_release) {
    while (!os_release.empty()) {
        const auto nl = os_release.find('\n');
        std::string_view line = os_release.substr(0, nl);
        // With CRLF line ends the line would read "ID=steamos\r" and fail the exact comparison
        // below.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line == "ID=steamos") return true;
        if (line.starts_with("ID_LIKE=") && line.find("steamos") != std::string_view::npos) {
            return true;
        }
        // A last line without a newline has to end the loop here: npos + 1 wraps to 0, so nothing
        // would be removed and the same line would be read forever.
        if (nl == std::string_view::npos) break;
        os_release.remove_prefix(nl + 1);
    }
    return false;
}

bool gadget_wanted(const DeckLadder& ladder) {
    // A readable value settles the matter both ways: "0" turns the rung off even on SteamOS, and
    // os-release is not read.
    if (auto v = unicode_env(ladder, "STREVALIX_STEAM_GADGET")) {
        return *v == "1" || text::ascii_lower(*v) == "true";
    }
    // An os-release file that cannot be read counts as not SteamOS.
    auto text = read_utf8_file(ladder.os_release);
    return text && is_steamos(*text);
}

bool usbip_wanted(const DeckLadder& ladder) {
    auto v = unicode_env(ladder, "STREVALIX_STEAM_USBIP");
    return !(v && (*v == "0" || *v == "false"));
}

void try_clear_lizard_mode(const DeckLadder& ladder) {
    // The exchange lets just one of several concurrent callers through. The flag is set before the
    // write, so a failed attempt is not repeated either.
    if (ladder.lizard_tried->exchange(true)) return;
    if (auto r = write_whole(ladder.lizard_mode, "N"); !r) {
        SX_DEBUG(kSteamTarget,
                 "could not clear hid_steam lizard_mode (no root?) — using the gamepad_mode "
                 "pulse + guard",
                 kv("error", r.error().message()));
        return;
    }
    SX_INFO(kSteamTarget, "cleared hid_steam lizard_mode (Steam Deck gamepad events always flow)");
}

Result<DeckTransport> open_transport(std::uint8_t index, const DeckLadder& ladder) {
    if (gadget_wanted(ladder)) {
        auto g = ladder.gadget(index);
        if (g) {
            SX_INFO(kSteamTarget,
                    "virtual Steam Deck created (USB gadget — Steam Input recognizes it)",
                    kv("index", index));
            return DeckTransport(std::move(*g));
        }
        SX_WARN(kSteamTarget, "USB-gadget Deck unavailable — trying usbip",
                kv("error", g.error().message()));
    }
    if (usbip_wanted(ladder)) {
        auto u = ladder.usbip(index);
        if (u) return DeckTransport(std::move(*u));
        SX_WARN(kSteamTarget, "usbip Deck unavailable — falling back to UHID",
                kv("error", u.error().message()));
    }
    // Reached when both USB rungs were switched off or failed; their errors are only in the log,
    // so the caller sees this rung's error alone.
    auto d = open_uhid_deck(index, ladder);
    if (!d) return err(std::move(d.error()));
    return DeckTransport(std::move(*d));
}

}  // namespace strevalix_host::inject
