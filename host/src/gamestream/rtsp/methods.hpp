// The answers to the RTSP methods a Moonlight client sends to set a stream
// up after /launch: OPTIONS, DESCRIBE, SETUP, ANNOUNCE, PLAY and TEARDOWN.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "gamestream/rtsp/message.hpp"
#include "gamestream/state/app_state.hpp"
#include "gamestream/state/apps.hpp"
#include "gamestream/state/audio_params.hpp"
#include "gamestream/state/media_ports.hpp"
#include "gamestream/state/stream_config.hpp"
#include "gamestream/state/stream_ping.hpp"

namespace strevalix_host::rtsp {

inline constexpr std::string_view SESSION = "BCCEFADEDDEA;timeout = 90";
inline constexpr std::uint16_t VIDEO_PORT = 47998;
inline constexpr std::uint16_t CONTROL_PORT = 47999;
inline constexpr std::uint16_t AUDIO_PORT = 48000;

// What a video stream is started with. The stream runs while
// `app->video_running` is set and clears it when it ends.
struct VideoStart {
    std::shared_ptr<AppState> app;
    StreamConfig config;
    std::uint32_t appid = 0;
    // The catalogue's entry for `appid`, when it has one.
    std::optional<gamestream::AppEntry> entry;
    boost::asio::ip::address client_ip;
    // Drawn when PLAY raised the flag; the stream lowers the flag only while
    // no later PLAY started another.
    std::uint64_t generation = 0;
    // The launch's ping payload: only pings that carry it teach or move the
    // stream's endpoint.
    gamestream::PingPayload ping_payload{};
    // The video port, leased to the stream before PLAY answers; none when
    // it could not be bound (the stream tries again and reports it).
    gamestream::MediaLease media{};
};

// What an audio stream is started with. The stream runs while
// `app->audio_running` is set and clears it when it ends.
struct AudioStart {
    std::shared_ptr<AppState> app;
    std::array<std::uint8_t, 16> rikey{};
    std::int32_t rikeyid = 0;
    boost::asio::ip::address client_ip;
    AudioParams params;
    gamestream::PingPayload ping_payload{};
    // From raise_audio; 0: the stream draws one.
    std::uint64_t generation = 0;
    // The audio port, as for VideoStart.
    gamestream::MediaLease media{};
};

// How PLAY starts the streams. Each starter returns at once; the stream
// runs on a thread of its own.
struct Starters {
    std::function<void(VideoStart)> video;
    std::function<void(AudioStart)> audio;
};

// The SDP description DESCRIBE answers every client with.
std::string_view sdp_description();

// The reply bytes to one request; never fails.
std::string handle_request(const Request& req, const std::shared_ptr<AppState>& app,
                           const std::optional<boost::asio::ip::tcp::endpoint>& peer,
                           const Starters& starters);

}  // namespace strevalix_host::rtsp
