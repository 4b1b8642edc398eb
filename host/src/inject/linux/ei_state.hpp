// The state of one EI session: the devices the server offers, what input is
// held through them, and the translation of each InputEvent into requests on
// a resumed device, one frame and one flush per event.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "inject/ei/client.hpp"
#include "inject/ei/log_target.hpp"
#include "strevalix/input.hpp"

namespace strevalix_host::inject::ei {

struct DeviceSlot {
    std::uint64_t device = 0;
    bool resumed = false;    // resumed by the server and not paused since
    bool emulating = false;  // start_emulating sent since the last resume
};

// Frame timestamps: microseconds of CLOCK_MONOTONIC.
std::uint64_t monotonic_micros();

// The absolute position of (x, y) in a W × H reference mapped onto REGION,
// each axis clamped to the region: the right and bottom edges land on the
// region's last physical pixel, inside it.
struct RegionPoint {
    float x, y;
};
RegionPoint map_to_region(std::int32_t x, std::int32_t y, std::uint32_t ref_size,
                          const Region& region);

class EiState {
  public:
    explicit EiState(EiClient& client) : client_(client) {}

    void inject(const strevalix::InputEvent& ev);
    void handle_ei(const ClientEvent& ev);
    // Releases held buttons, then keys, then touches, each through inject.
    void release_all();

    bool any_slot_resumed() const;
    const std::vector<DeviceSlot>& devices() const { return devices_; }

  private:
    // Sends the kind's requests; false when the event is dropped.
    bool emit(const strevalix::InputEvent& ev, const DeviceSlot& slot, const DeviceInfo& dev);
    bool emit_absolute(const strevalix::InputEvent& ev, std::uint64_t device, const DeviceInfo& dev,
                       Capability cap);
    void queue(Result<> r);
    void flush();

    EiClient& client_;
    std::vector<DeviceSlot> devices_;
    std::vector<std::uint32_t> keys_held_;
    std::vector<std::uint32_t> buttons_held_;
    std::vector<std::uint32_t> touches_held_;
    std::uint64_t event_count_ = 0;
    std::uint32_t last_serial_ = 0;
    std::uint32_t sequence_ = 0;
    std::uint32_t kinds_logged_ = 0;
    std::uint64_t not_sent_ = 0;      // requests refused
    std::uint64_t flush_failed_ = 0;  // failed writes
};

// The process-wide "touch without a touchscreen" warning flag.
extern std::atomic<bool> g_touch_warned;

}  // namespace strevalix_host::inject::ei
