// The EI event decoder over arbitrary server bytes, fed in chunks of varying
// size with some descriptors waiting: it either yields events that match
// their signatures or refuses the input, never reads past what it holds and
// never holds more than one message plus one chunk.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "inject/ei/wire.hpp"

namespace {

using namespace strevalix_host;
using namespace strevalix_host::inject::ei;

// Ids 0..11 are objects of each interface in turn.
std::optional<Interface> lookup(std::uint64_t id) {
    if (id < kInterfaceCount) return static_cast<Interface>(id);
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t fds = data[0] % 4;
    const std::size_t chunk = 1 + data[1] % 64;
    data += 2;
    size -= 2;
    Decoder d;
    for (std::size_t i = 0; i < fds; ++i) {
        if (!d.add_fd(UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)))) __builtin_trap();
    }
    std::size_t pos = 0;
    while (pos < size) {
        const std::size_t n = std::min(chunk, size - pos);
        d.append({data + pos, n});
        pos += n;
        for (;;) {
            auto m = d.next(lookup);
            if (!m) return 0;  // refused: the connection would end here
            if (!*m) break;
            const auto& msg = **m;
            if (msg.argc != msg.spec().signature.size()) __builtin_trap();
            for (std::size_t i = 0; i < msg.argc; ++i) {
                if (msg.spec().signature[i] == 'h' && !msg.args[i].fd) __builtin_trap();
                if (msg.args[i].text.size() >= kMaxMessageSize) __builtin_trap();
            }
        }
        if (d.buffered() > kMaxMessageSize + chunk) __builtin_trap();
    }
    return 0;
}
