// UhidDevice: one device made through the kernel's UHID facility on its own
// non-blocking handle. Every request written and event read is one whole
// kernel UHID event (kUhidEventSize bytes); dropping the device sends UHID_DESTROY.
#pragma once

#include <linux/uhid.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"
#include "util/unique_fd.hpp"

namespace strevalix_host::inject {

// The size of one event on the wire: the type and the largest request
// (UHID_CREATE2). The C structure has 4 more bytes of alignment padding.
inline constexpr std::size_t kUhidEventSize = 4376;
static_assert(sizeof(uhid_event) >= kUhidEventSize);

inline constexpr const char* kUhidPath = "/dev/uhid";

// The most events one drain() hands on.
inline constexpr std::size_t kUhidEventsPerPass = 32;

// What a UHID_CREATE2 request declares.
struct UhidIdentity {
    std::string name;  // at most 127 bytes are sent
    std::string phys;  // at most 63
    std::string uniq;  // at most 63
    std::uint16_t bus = 0;
    std::uint32_t vendor = 0;
    std::uint32_t product = 0;
    std::uint32_t version = 0;
    std::uint32_t country = 0;
    std::span<const std::uint8_t> descriptor;
};

// Opens a UHID handle: the node, or a stand-in in tests.
using UhidOpener = std::function<Result<UniqueFd>()>;

// Opens /dev/uhid read-write, non-blocking, close-on-exec; a failure reads
// "open /dev/uhid (is {rule} installed + are you in 'input'?)" over the OS error.
Result<UniqueFd> open_uhid_node(std::string_view rule);
// open_uhid_node naming the 60-strevalix.rules uhid rule.
Result<UniqueFd> open_uhid();

class UhidDevice {
  public:
    // Writes UHID_CREATE2 on `fd`; on failure the handle is destroyed and the
    // error reads "write UHID_CREATE2: {OS error}".
    static Result<UhidDevice> create(UniqueFd fd, const UhidIdentity& id);

    UhidDevice(UhidDevice&&) noexcept = default;
    UhidDevice& operator=(UhidDevice&& other) noexcept;
    ~UhidDevice();

    // One UHID_INPUT2 event carrying `report`.
    Result<> write_input(std::span<const std::uint8_t> report);
    // Answers GET_REPORT `id` with `data` (error 0) or with `error` and no data.
    Result<> reply_get_report(std::uint32_t id, std::uint16_t error,
                              std::span<const std::uint8_t> data = {});
    Result<> reply_set_report(std::uint32_t id, std::uint16_t error);

    // Reads up to kUhidEventsPerPass events, fewer when a read fails or
    // comes back short; hands each whole event to `on_event`. What is left
    // waits for the next pass, so a program writing to the device without
    // pause cannot hold its caller.
    void drain(const std::function<void(const uhid_event&)>& on_event);

    int fd() const { return fd_.get(); }

  private:
    explicit UhidDevice(UniqueFd fd) : fd_(std::move(fd)) {}
    void destroy();

    UniqueFd fd_;
};

// Writes the whole event, retrying after interruptions and partial writes.
Result<> write_uhid_event(int fd, const uhid_event& ev);

}  // namespace strevalix_host::inject
