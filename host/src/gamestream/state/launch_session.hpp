// The stream a GameStream client asked for with /launch.
#pragma once

#include <string.h>

#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "error.hpp"

namespace strevalix_host {

struct LaunchSession {
    // AES-128 key of the session's sealed control messages and audio.
    std::array<std::uint8_t, 16> rikey{};
    // Key id the audio stream seeds its IVs with, its 32 bits as they are.
    std::int32_t rikeyid = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fps = 0;
    // Catalogue id of the app to start.
    std::uint32_t appid = 0;
    // The address the client launched from; RTSP and the streams compare
    // their peers with it.
    std::optional<boost::asio::ip::address> client_ip;
    // Lower-case hex SHA-256 of the certificate the client launched with;
    // empty when it sent none.
    std::string client_fingerprint;
    // Drawn for each launch and handed out by SETUP: the 16 hexadecimal
    // digits a video or audio ping carries, and the value the client sends
    // with its ENet CONNECT. Nobody but the launching client learns them.
    std::array<char, 16> ping_payload{};
    std::uint32_t connect_data = 0;
    // The client speaks sealed RTSP (it sent corever 1 or higher): its
    // session URL is "rtspenc://" and the RTSP server answers only requests
    // sealed under `rikey`.
    bool sealed_rtsp = false;
    bool operator==(const LaunchSession&) const = default;
    // Every copy of the key is wiped when it goes.
    ~LaunchSession() { ::explicit_bzero(rikey.data(), rikey.size()); }
};

// Draws the session's ping payload and connect data from the system's
// random source.
Result<void> draw_stream_secrets(LaunchSession& session);

}  // namespace strevalix_host
