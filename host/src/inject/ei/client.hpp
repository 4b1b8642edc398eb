// The EI client: the handshake as a sender, and the conversion of the
// server's protocol events into seat and device events. Pings are answered
// here; keymap descriptors are closed unread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "error.hpp"
#include "inject/ei/connection.hpp"

namespace strevalix_host::inject::ei {

// The device sub-interfaces the client uses, in this order.
enum class Capability : std::uint8_t {
    Pointer,
    PointerAbsolute,
    Scroll,
    Button,
    Keyboard,
    Touchscreen,
};
inline constexpr std::size_t kCapabilityCount = 6;

std::optional<Capability> capability_of(Interface iface);
Interface interface_of(Capability cap);
// "Pointer", "PointerAbsolute", "Scroll", "Button", "Keyboard", "Touch".
std::string_view capability_name(Capability cap);

struct Region {
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
    float scale = 1;
};

// A device as the server described it before its done event.
struct DeviceInfo {
    std::string name;
    std::uint32_t type = 0;
    std::array<std::uint64_t, kCapabilityCount> objects{};  // 0 = absent
    std::vector<Region> regions;
    bool done = false;  // the server's done event came (it is added once)

    bool has(Capability c) const { return objects[static_cast<std::size_t>(c)] != 0; }
};

// A device keeps at most this many regions; later ones are ignored.
inline constexpr std::size_t kMaxRegions = 16;

struct SeatAdded {
    std::uint64_t seat;
    std::uint64_t capabilities;  // the union of every announced capability mask
};
struct DeviceAdded {
    std::uint64_t device;
};
struct DeviceRemoved {
    std::uint64_t device;
};
struct DevicePaused {
    std::uint64_t device;
};
struct DeviceResumed {
    std::uint64_t device;
    std::uint32_t serial;
};
struct ModifiersChanged {
    std::uint32_t serial;
};
using ClientEvent = std::variant<SeatAdded, DeviceAdded, DeviceRemoved, DevicePaused, DeviceResumed,
                                 ModifiersChanged>;

class EiClient {
  public:
    using Clock = std::chrono::steady_clock;

    static Result<EiClient> create(UniqueFd socket);

    int fd() const { return conn_.fd(); }

    enum class HandshakeOutcome { Connected, TimedOut };
    // Waits for the server's handshake version, announces the sender context
    // type, NAME and every interface at version 1, finishes, and waits for
    // the connection object until DEADLINE.
    [[nodiscard]] Result<HandshakeOutcome> handshake(std::string_view name,
                                                     Clock::time_point deadline);

    // One receive, converted into OUT; false once the server closed the
    // socket.
    [[nodiscard]] Result<bool> read(std::vector<ClientEvent>& out);
    // Converts the events already received in full (those that came with
    // the end of the handshake).
    [[nodiscard]] Result<> drain(std::vector<ClientEvent>& out);

    [[nodiscard]] Result<> flush() { return conn_.flush(); }
    bool output_pending() const { return conn_.output_pending(); }
    bool output_full() const { return conn_.output_full(); }

    const DeviceInfo* device(std::uint64_t id) const;

    [[nodiscard]] Result<> bind(std::uint64_t seat, std::uint64_t capabilities);
    [[nodiscard]] Result<> start_emulating(std::uint64_t device, std::uint32_t serial,
                                           std::uint32_t sequence);
    [[nodiscard]] Result<> frame(std::uint64_t device, std::uint32_t serial,
                                 std::uint64_t timestamp);
    // A request on the device's sub-object for CAP.
    [[nodiscard]] Result<> send(std::uint64_t device, Capability cap, std::uint32_t opcode,
                                std::initializer_list<Value> args);

  private:
    explicit EiClient(Connection conn) : conn_(std::move(conn)) {}

    [[nodiscard]] Result<> handle(Message& m, std::vector<ClientEvent>& out);
    [[nodiscard]] Result<> handle_handshake(Message& m);
    [[nodiscard]] Result<> handle_connection(Message& m);
    [[nodiscard]] Result<> handle_seat(Message& m, std::vector<ClientEvent>& out);
    [[nodiscard]] Result<> handle_device(Message& m, std::vector<ClientEvent>& out);
    [[nodiscard]] Result<> handle_capability(Message& m, std::vector<ClientEvent>& out);
    [[nodiscard]] Result<> add_new_object(std::uint64_t id, Interface iface, std::uint32_t version);
    void remove_device(std::uint64_t id);

    Connection conn_;
    bool version_seen_ = false;
    std::optional<std::uint64_t> connection_;
    std::unordered_map<std::uint64_t, std::uint64_t> seat_masks_;
    std::unordered_map<std::uint64_t, DeviceInfo> devices_;
    std::unordered_map<std::uint64_t, std::uint64_t> owners_;  // sub-object → device
};

}  // namespace strevalix_host::inject::ei
