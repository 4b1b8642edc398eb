// Hello::decode on arbitrary bodies: it never reads out of bounds, every
// decoded field is in its range, and a decoded Hello re-encodes to a body
// that decodes to the same Hello.
#include <cstddef>
#include <cstdint>
#include <span>

#include "strevalix/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using strevalix::Hello;
    auto hello = Hello::decode(std::span(data, size));
    if (!hello) {
        if (hello.error().kind() != strevalix::StrevalixError::Kind::InvalidArg) __builtin_trap();
        return 0;
    }
    if (hello->compositor >= strevalix::kCompositorCount || hello->gamepad > 6) __builtin_trap();
    if (hello->audio_channels != 2 && hello->audio_channels != 6 && hello->audio_channels != 8) {
        __builtin_trap();
    }
    if (hello->device_name &&
        (hello->device_name->empty() || hello->device_name->size() > Hello::kMaxDeviceName)) {
        __builtin_trap();
    }
    if (hello->launch_id &&
        (hello->launch_id->empty() || hello->launch_id->size() > Hello::kMaxLaunchId)) {
        __builtin_trap();
    }
    auto body = hello->encode();
    if (!body) __builtin_trap();
    auto again = Hello::decode(*body);
    if (!again || !(*again == *hello)) __builtin_trap();
    return 0;
}
