// Session configuration, display modes and roles shared by both ends.
#pragma once

#include <cstddef>
#include <cstdint>

namespace strevalix {

// Overwrites bytes through volatile writes the compiler may not remove.
void secure_wipe(void* p, std::size_t n) noexcept;

// Which end of a media session the local process is.
enum class Role : std::uint32_t {
    Host = 0,    // packetizes, seals and sends frames
    Client = 1,  // receives, opens and reassembles them
};

// Configuration of one media session. Fixed C-compatible layout; the key and
// the nonce salt are wiped when the record is destroyed (and from the source
// of a move).
struct Config {
    std::uint8_t key[16] = {};
    std::size_t shard_payload = 0;
    std::size_t max_frame_bytes = 0;
    std::uint32_t nonce_salt = 0;
    std::uint32_t reserved = 0;
    std::uint16_t max_data_per_block = 0;
    std::uint8_t recovery_pct = 0;
    std::uint8_t gf16 = 0;
    Role role = Role::Host;
    std::uint32_t stream_tag = 1;
    std::uint8_t encrypt = 0;

    Config() = default;
    Config(const Config&) = default;
    Config& operator=(const Config&) = default;
    Config(Config&& o) noexcept : Config(static_cast<const Config&>(o)) { o.wipe(); }
    Config& operator=(Config&& o) noexcept {
        if (this != &o) {
            *this = static_cast<const Config&>(o);
            o.wipe();
        }
        return *this;
    }
    ~Config() { wipe(); }

    // Zeroes the key and the salt; every other field is left as it is.
    void wipe() noexcept {
        secure_wipe(key, sizeof key);
        secure_wipe(&nonce_salt, sizeof nonce_salt);
    }
};

// A display mode.
struct Mode {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t refresh_hz = 0;
    bool operator==(const Mode&) const = default;
};

}  // namespace strevalix
