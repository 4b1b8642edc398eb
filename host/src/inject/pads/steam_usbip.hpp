// The Steam Deck controller as a USB device over USB/IP: the host serves
// the simulated controller on the loopback interface (its own thread,
// "sx-deck-usbip") and attaches it to the kernel's vhci_hcd, either by
// writing a connected socket to vhci_hcd's `attach` file (in process) or by
// running the `usbip` tool. Only our own importer is served: in process the
// connection from our client socket, with the tool a connection owned by
// our uid or root; the listener closes once the device is imported.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "inject/pads/steam_controller.hpp"
#include "inject/pads/vhci.hpp"
#include "usbip_sim/server_thread.hpp"
#include "util/unique_fd.hpp"

namespace strevalix_host::inject {

inline constexpr std::string_view kUsbipTarget = "strevalix_host::inject::steam_usbip";
// The tool's default port. The host never listens there (any local user
// could hold it first): the CLI attach names its own ephemeral port.
inline constexpr std::uint16_t kUsbipCliPort = 3240;

// What the attach needs from the system; tests replace the parts that
// would load modules or run programs.
struct UsbipSystem {
    std::function<std::optional<std::string>(const char*)> env;
    VhciSysfs vhci;
    // Runs `modprobe <module>` and waits; the result does not matter.
    std::function<void(const std::string& module)> modprobe;
    // The `usbip` program for the CLI attach.
    std::string usbip_program = "usbip";
    std::chrono::milliseconds cli_timeout{6000};
    std::chrono::milliseconds port_timeout{2000};
    // How long the in-process server may take to answer the import request.
    std::chrono::seconds handshake_timeout{1};

    UsbipSystem();
};

// The device side of a Deck on vhci_hcd. Teardown: detach the port (a
// failure is logged at DEBUG), close the kept socket, stop and join the
// server thread.
class SteamDeckUsbip : public DeckDevice {
  public:
    SteamDeckUsbip(std::uint16_t vhci_port, std::uint16_t server_port, UniqueFd socket,
                   usbip::ServerThread server, VhciSysfs vhci)
        : vhci_port_(vhci_port),
          server_port_(server_port),
          socket_(std::move(socket)),
          server_(std::move(server)),
          vhci_(std::move(vhci)) {}
    ~SteamDeckUsbip() override;

    std::uint16_t vhci_port() const { return vhci_port_; }
    // The loopback port the server listened on until the import.
    std::uint16_t server_port() const { return server_port_; }
    bool has_socket() const { return static_cast<bool>(socket_); }

  private:
    std::uint16_t vhci_port_;
    std::uint16_t server_port_;
    UniqueFd socket_;
    usbip::ServerThread server_;
    VhciSysfs vhci_;
};

// The USB/IP rung: modprobe vhci_hcd, then the attach STREVALIX_USBIP_ATTACH
// asks for ("cli", "inproc", else in process first, then the tool).
Result<SharedDeck> open_usbip_deck(std::uint8_t index, const UsbipSystem& sys = {});
Result<SharedDeck> open_in_process(std::uint8_t index, const UsbipSystem& sys);
Result<SharedDeck> open_via_cli(std::uint8_t index, const UsbipSystem& sys);

}  // namespace strevalix_host::inject
