/*
 * Runs the client side of an EI session on top of Connection. handshake() must reach Connected
 * first; after that read() or drain() takes decoded messages one by one, and handle() sends each
 * to the handler for its interface. The handlers keep the seat, device and sub-object tables in
 * step with the connection's object table and append events for the caller. Outgoing requests are
 * only queued, including the replies to pings, so the caller has to flush after reading as well as
 * after sending.
 */
#include "inject/ei/client.hpp"

#include <poll.h>

#include <algorithm>

#include "inject/ei/log_target.hpp"
#include "strevalix/log.hpp"

namespace strevalix_host::inject::ei {
namespace {

// Indexed by the Capability value, so the order must match that enum; capability_of and
// interface_of both cast between index and enumerator.
constexpr std::array<Interface, kCapabilityCount> kCapabilityInterfaces = {
    Interface::Pointer, Interface::PointerAbsolute, Interface::Scroll,
    Interface::Button,  Interface::Keyboard,        Interface::Touchscreen,
};

// Every interface the client announces in the handshake (all but the
// handshake itself).
constexpr Interface kAnnounced[] = {
    Interface::Connection, Interface::Callback, Interface::Pingpong,        Interface::Seat,
    Interface::Device,     Interface::Pointer,  Interface::PointerAbsolute, Interface::Scroll,
    Interface::Button,     Interface::Keyboard, Interface::Touchscreen,
};

}  // namespace

// Gives nullopt for interfaces that are not device capabilities, such as Seat or Callback. The
// handlers use this to filter the names a server offers.
std::optional<Capability> capability_of(Interface iface) {
    for (std::size_t i = 0; i < kCapabilityCount; ++i) {
        if (kCapabilityInterfaces[i] == iface) return static_cast<Capability>(i);
    }
    return std::nullopt;
}

Interface interface_of(Capability cap) {
    return kCapabilityInterfaces[static_cast<std::size_t>(cap)];
}

std::string_view capability_name(Capability cap) {
    switch (cap) {
        case Capability::Pointer:
            return "Pointer";
        case Capability::PointerAbsolute:
            return "PointerAbsolute";
        case Capability::Scroll:
            return "Scroll";
        case Capability::Button:
            return "Button";
        case Capability::Keyboard:
            return "Keyboard";
        case Capability::Touchscreen:
            return "Touch";
    }
    return "?";
}

Result<EiClient> EiClient::create(UniqueFd socket) {
    auto conn = Connection::create(std::move(socket));
    if (!conn) return err(std::move(conn.error()));
    return EiClient(std::move(*conn));
}

// Parsing stops as soon as connection_ is set. Messages that arrived in the same receive stay in
// the decoder, so the caller must call drain() after Connected; waiting for the socket to become
// readable could leave them unseen.
Result<EiClient::HandshakeOutcome> EiClient::handshake(std::string_view name,
                                                       Clock::time_point deadline) {
    std::vector<ClientEvent> ignored;
    while (!connection_) {
        if (auto r = conn_.flush(); !r) return err(std::move(r.error()));
        const auto now = Clock::now();
        if (now >= deadline) return HandshakeOutcome::TimedOut;
        // Rounded up so that a remainder of 0.3 ms waits 1 ms; rounding down would give a zero
        // timeout and a busy loop until the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        // POLLOUT is requested only while output is waiting. A socket is writable most of the
        // time, so asking for it always would wake the poll at once.
        pollfd pfd{conn_.fd(), static_cast<short>(POLLIN | (conn_.output_pending() ? POLLOUT : 0)),
                   0};
        // The cap keeps the value within int for a distant deadline; a longer wait just takes
        // several rounds.
        const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 60'000)));
        // A timeout or an interrupted poll goes back to the top, where the deadline is checked
        // again.
        if (ready <= 0) continue;
        auto status = conn_.read();
        if (!status) return err(std::move(status.error()));
        if (*status == Connection::ReadStatus::Eof) return err("unexpected EOF reading ei socket");
        // Happens when the wake-up was for POLLOUT alone; the flush at the top of the loop then
        // sends the waiting bytes.
        if (*status == Connection::ReadStatus::WouldBlock) continue;
        while (!connection_) {
            auto m = conn_.next_message();
            if (!m) return err(std::move(m.error()));
            if (!*m) break;
            if ((*m)->iface != Interface::Handshake) {
                return errf("{} event before the connection", interface_name((*m)->iface));
            }
            // Comparing the flag before and after the handler makes the block below run once, on
            // the very event that brought the server's version.
            const bool first = !version_seen_;
            if (auto r = handle_handshake(**m); !r) return err(std::move(r.error()));
            if (first && version_seen_) {
                using request::kContextType, request::kFinish, request::kHandshakeVersion,
                    request::kInterfaceVersion, request::kName;
                const auto h = kHandshakeObject;
                // The version answer goes first and finish last, after everything that describes
                // the client. Each step runs only if the one before was queued, so r keeps the
                // first error. The bytes leave at the flush on the next round.
                auto r = conn_.request(h, Interface::Handshake, kHandshakeVersion,
                                       {Value::u32(kSpokenVersion)});
                if (r) {
                    r = conn_.request(h, Interface::Handshake, kContextType,
                                      {Value::u32(kContextSender)});
                }
                if (r) r = conn_.request(h, Interface::Handshake, kName, {Value::str(name)});
                for (auto iface : kAnnounced) {
                    if (!r) break;
                    r = conn_.request(
                        h, Interface::Handshake, kInterfaceVersion,
                        {Value::str(interface_name(iface)), Value::u32(kSpokenVersion)});
                }
                if (r) r = conn_.request(h, Interface::Handshake, kFinish, {});
                if (!r) return err(std::move(r.error()));
            }
        }
    }
    // Sends what is still queued, as far as the socket accepts it; a remainder is left for the
    // caller's flush().
    if (auto r = conn_.flush(); !r) return err(std::move(r.error()));
    return HandshakeOutcome::Connected;
}

Result<> EiClient::handle_handshake(Message& m) {
    switch (m.opcode) {
        case event::kHandshakeVersion:
            // A repeat is refused because the whole announcement hangs on the first version event.
            if (version_seen_) return err("a second handshake_version event");
            if (m.args[0].u32() == 0) return err("handshake version 0");
            version_seen_ = true;
            return {};
        case event::kInterfaceVersion:
            return {};
        case event::kConnection: {
            if (!version_seen_) return err("connection before the handshake version");
            // The new object must be registered before connection_ is set, as that ends the
            // handshake loops. The handshake object is dropped afterwards, so its id no longer
            // resolves.
            auto r = add_new_object(m.args[1].bits, Interface::Connection, m.args[2].u32());
            if (!r) return r;
            connection_ = m.args[1].bits;
            conn_.remove_object(kHandshakeObject);
            return {};
        }
        default:
            return {};
    }
}

// True also covers a receive that found nothing to read, so OUT may be unchanged. At end of stream
// nothing is drained, because each earlier call already converted its complete messages.
Result<bool> EiClient::read(std::vector<ClientEvent>& out) {
    auto status = conn_.read();
    if (!status) return err(std::move(status.error()));
    if (*status == Connection::ReadStatus::Eof) return false;
    if (auto r = drain(out); !r) return err(std::move(r.error()));
    return true;
}

// Each message is handled before the next is decoded, since decoding looks up object ids that the
// previous message may have added or removed. On an error OUT keeps the events converted so far.
Result<> EiClient::drain(std::vector<ClientEvent>& out) {
    for (;;) {
        auto m = conn_.next_message();
        if (!m) return err(std::move(m.error()));
        if (!*m) return {};
        if (auto r = handle(**m, out); !r) return err(std::move(r.error()));
    }
}

// Common gate for objects the server creates: the version must lie between 1 and the announced
// one, and the id must be free. Callers update their own tables only after it succeeds.
Result<> EiClient::add_new_object(std::uint64_t id, Interface iface, std::uint32_t version) {
    if (version == 0 || version > kSpokenVersion) {
        return errf("{} object {} offered at version {} (version {} was announced)",
                    interface_name(iface), id, version, kSpokenVersion);
    }
    return conn_.add_object(id, iface);
}

Result<> EiClient::handle(Message& m, std::vector<ClientEvent>& out) {
    switch (m.iface) {
        case Interface::Handshake:
            return handle_handshake(m);
        case Interface::Connection:
            return handle_connection(m);
        case Interface::Callback:
            // Any event on a callback is taken as its end, so the object is forgotten.
            conn_.remove_object(m.object);
            return {};
        case Interface::Pingpong:
            return {};
        case Interface::Seat:
            return handle_seat(m, out);
        case Interface::Device:
            return handle_device(m, out);
        // What remains is a device's sub-object, such as a pointer or keyboard.
        default:
            return handle_capability(m, out);
    }
}

Result<> EiClient::handle_connection(Message& m) {
    switch (m.opcode) {
        case event::kSeat: {
            auto r = add_new_object(m.args[0].bits, Interface::Seat, m.args[1].u32());
            // Starts the mask at zero for the capability events that follow.
            if (r) seat_masks_[m.args[0].bits] = 0;
            return r;
        }
        case event::kPing: {
            const std::uint64_t id = m.args[0].bits;
            // The ping object is registered only for the length of the reply, which checks its
            // version and that the id is not taken. It is removed even when queuing the reply
            // fails.
            if (auto r = add_new_object(id, Interface::Pingpong, m.args[1].u32()); !r) return r;
            auto r =
                conn_.request(id, Interface::Pingpong, request::kPingpongDone, {Value::u64(0)});
            conn_.remove_object(id);
            return r;
        }
        default:  // disconnected, invalid_object
            return {};
    }
}

Result<> EiClient::handle_seat(Message& m, std::vector<ClientEvent>& out) {
    switch (m.opcode) {
        case event::kSeatDestroyed:
            // No event reports the loss of a seat, and its devices stay in the table until their
            // own destroyed events arrive.
            seat_masks_.erase(m.object);
            conn_.remove_object(m.object);
            return {};
        case event::kCapability: {
            const auto iface = interface_named(m.args[1].text);
            // Only interfaces this client can use add their bits: masks 0x2 and 0x8 give 0xA,
            // while an unknown name leaves the mask alone.
            if (iface && capability_of(*iface)) seat_masks_[m.object] |= m.args[0].bits;
            return {};
        }
        case event::kSeatDone:
            out.push_back(SeatAdded{m.object, seat_masks_[m.object]});
            return {};
        case event::kDevice: {
            const std::uint64_t id = m.args[0].bits;
            // The device is stored now but reported only at its done event, once its description
            // is complete.
            if (auto r = add_new_object(id, Interface::Device, m.args[1].u32()); !r) return r;
            devices_[id] = DeviceInfo{};
            return {};
        }
        default:  // name
            return {};
    }
}

// Sub-objects go first, because their ids are known only from the device entry that is erased
// afterwards. An unknown id is ignored.
void EiClient::remove_device(std::uint64_t id) {
    auto it = devices_.find(id);
    if (it == devices_.end()) return;
    for (auto sub : it->second.objects) {
        if (sub == 0) continue;
        owners_.erase(sub);
        conn_.remove_object(sub);
    }
    devices_.erase(it);
    conn_.remove_object(id);
}

Result<> EiClient::handle_device(Message& m, std::vector<ClientEvent>& out) {
    auto it = devices_.find(m.object);
    if (it == devices_.end()) return errf("event for unknown device {}", m.object);
    DeviceInfo& dev = it->second;
    switch (m.opcode) {
        case event::kDeviceDestroyed:
            // This invalidates both `it` and `dev`, so neither may be used after it.
            remove_device(m.object);
            out.push_back(DeviceRemoved{m.object});
            return {};
        case event::kDeviceName:
            dev.name = m.args[0].text;
            return {};
        case event::kDeviceType:
            dev.type = m.args[0].u32();
            return {};
        case event::kRegion:
            // Regions past the limit are dropped without an error, which bounds the memory a
            // server can claim per device.
            if (dev.regions.size() < kMaxRegions) {
                dev.regions.push_back(Region{m.args[0].u32(), m.args[1].u32(), m.args[2].u32(),
                                             m.args[3].u32(), m.args[4].real});
            }
            return {};
        case event::kDeviceInterface: {
            const auto iface = interface_named(m.args[1].text);
            const auto cap = iface ? capability_of(*iface) : std::nullopt;
            // Unlike an unknown seat capability, this is an error that ends the read, since a
            // server may offer only what the client announced.
            if (!cap) return errf("device interface {} was not announced", m.args[1].text);
            auto& slot = dev.objects[static_cast<std::size_t>(*cap)];
            // There is one slot per capability; a second object would overwrite the first and
            // leave it registered without a device pointing to it.
            if (slot != 0) return errf("device {} offered {} twice", m.object, m.args[1].text);
            const std::uint64_t id = m.args[0].bits;
            if (auto r = add_new_object(id, *iface, m.args[2].u32()); !r) return r;
            // The slot and the reverse entry are set together: the slot serves send(), the reverse
            // entry lets a destroyed sub-object find its device.
            slot = id;
            owners_[id] = m.object;
            return {};
        }
        case event::kDeviceDone:
            // A server may repeat done; the device is added once.
            if (dev.done) {
                SX_DEBUG(kLogTarget, "libei: repeated device done ignored",
                         strevalix::log::kv("device", m.object));
                return {};
            }
            dev.done = true;
            out.push_back(DeviceAdded{m.object});
            return {};
        case event::kResumed:
            // The serial is passed on but not stored, so the caller has to keep it. Pauses and
            // resumes are forwarded without checking that the device is done.
            out.push_back(DeviceResumed{m.object, m.args[0].u32()});
            return {};
        case event::kPaused:
            out.push_back(DevicePaused{m.object});
            return {};
        default:  // dimensions, and the events of receiver contexts
            return {};
    }
}

Result<> EiClient::handle_capability(Message& m, std::vector<ClientEvent>& out) {
    if (m.opcode == event::kDestroyed) {
        if (auto owner = owners_.find(m.object); owner != owners_.end()) {
            if (auto dev = devices_.find(owner->second); dev != devices_.end()) {
                // Clearing the slot makes has() false, so send() refuses the capability while the
                // device itself lives on.
                for (auto& sub : dev->second.objects) {
                    if (sub == m.object) sub = 0;
                }
            }
            owners_.erase(owner);
        }
        conn_.remove_object(m.object);
        return {};
    }
    if (m.iface == Interface::Keyboard && m.opcode == event::kModifiers) {
        out.push_back(ModifiersChanged{m.args[0].u32()});
    }
    return {};  // a keymap's descriptor closes with the message
}

// Shows the state after the whole batch, not at the time of an event: a device added and destroyed
// in one read yields both events, and this returns null for it. The pointer is good only until
// that device is removed.
const DeviceInfo* EiClient::device(std::uint64_t id) const {
    auto it = devices_.find(id);
    return it == devices_.end() ? nullptr : &it->second;
}

// The mask should be built from the bits in SeatAdded, as the server chose their meaning for this
// seat. It is not checked here.
Result<> EiClient::bind(std::uint64_t seat, std::uint64_t capabilities) {
    return conn_.request(seat, Interface::Seat, request::kBind, {Value::u64(capabilities)});
}

Result<> EiClient::start_emulating(std::uint64_t device, std::uint32_t serial,
                                   std::uint32_t sequence) {
    return conn_.request(device, Interface::Device, request::kStartEmulating,
                         {Value::u32(serial), Value::u32(sequence)});
}

Result<> EiClient::frame(std::uint64_t device, std::uint32_t serial, std::uint64_t timestamp) {
    return conn_.request(device, Interface::Device, request::kFrame,
                         {Value::u32(serial), Value::u64(timestamp)});
}

// Requests go to the sub-object's id, not the device's, so the capability must be present.
// `this->` is needed because the parameter hides the method of the same name.
Result<> EiClient::send(std::uint64_t device, Capability cap, std::uint32_t opcode,
                        std::initializer_list<Value> args) {
    const DeviceInfo* dev = this->device(device);
    if (!dev || !dev->has(cap)) return errf("device {} has no {}", device, capability_name(cap));
    return conn_.request(dev->objects[static_cast<std::size_t>(cap)], interface_of(cap), opcode,
                         args);
}

}  // namespace strevalix_host::inject::ei
