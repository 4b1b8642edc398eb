#include "gamestream/audio/audio_stream.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "audio_layout/opus_layout.hpp"
#include "gamestream/audio/audio_packet.hpp"
#include "gamestream/state/peer_lines.hpp"
#include "gamestream/state/ping_watch.hpp"
#include "gamestream/state/stream_flags.hpp"
#include "gamestream/state/stream_ping.hpp"
#include "strevalix/log.hpp"
#include "strevalix1/opus_codec.hpp"
#include "util/env_var.hpp"
#include "util/named_thread.hpp"

namespace strevalix_host::gsaudio {

namespace {

constexpr const char* LOG_TARGET = "strevalix_host::gamestream::audio";
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using strevalix::log::kv;

constexpr auto kPingWait = 10s;
constexpr auto kMaxPaceSleep = 20ms;
constexpr std::size_t kOpusBuffer = 1400;

// The highest constant bit rate whose packets of FRAME_MS fit the Opus
// buffer with their multistream framing (up to 2 bytes a stream). The
// high-quality surround rates do not fit at 10 ms (7.1: 2,560 bytes a
// packet), and a multistream packet that runs out of room leaves its last
// streams, and so their channels, empty.
int fitting_bitrate(int streams, std::uint32_t frame_ms) {
    const auto bytes = static_cast<int>(kOpusBuffer) - 2 * streams;
    return bytes * 8 * 1000 / static_cast<int>(frame_ms);
}
constexpr std::uint64_t kStreamingLogEvery = 400;

struct StreamArgs {
    Key key{};
    std::uint32_t key_id = 0;
    // The launching client's address and the launch's ping payload.
    gamestream::PingCheck ping;
    AudioParams params;
    std::uint64_t generation = 0;
    // The audio port; none: the stream leases it as it starts.
    gamestream::MediaLease media{};
};

class Stream {
  public:
    Stream(std::shared_ptr<AppState> app, StreamArgs args, AudioHooks hooks)
        : app_(std::move(app)), args_(std::move(args)), hooks_(std::move(hooks)) {}

    // The stream from its first ping to the last packet.
    Result<void> run() {
        auto result = run_stream();
        pings_.reset();
        args_.media = {};
        return result;
    }

    bool live() const {
        return app_->audio_running.load() && app_->audio_generation.load() == args_.generation;
    }

  private:
    Result<void> run_stream() {
        if (auto ok = lease_port(); !ok) return ok;
        const auto& lease = args_.media;
        SX_INFO(LOG_TARGET, "audio: awaiting client ping", kv("port", lease.port->port()));
        auto first = lease.port->await(lease.mark, kPingWait, [this] { return live(); });
        if (!first)
            return err(std::move(first.error()).context("audio: no client ping within 10s"));
        if (!*first) return {};  // superseded while waiting
        pings_.emplace(gamestream::StreamPeer{lease.port, lease.mark, **first});
        SX_INFO(LOG_TARGET, "audio: client endpoint learned",
                kv("client", gamestream::endpoint_text(pings_->endpoint())));
        layout_ = opus_layout(args_.params.channels, args_.params.high_quality);
        if (auto r = take_capturer(); !r) return r;
        auto result = stream();
        hand_back();
        return result;
    }

    // The port as PLAY leased it, or leased now.
    Result<void> lease_port() {
        if (args_.media.port) return {};
        auto lease = app_->media_ports.lease(gamestream::MediaKind::audio, args_.ping);
        if (!lease) {
            return err(
                std::move(lease.error())
                    .context(fmt::format("bind audio UDP 0.0.0.0:{}",
                                         app_->media_ports.number(gamestream::MediaKind::audio))));
        }
        args_.media = std::move(*lease);
        return {};
    }

    // A proven ping from another port of the client moves the stream there;
    // false once the client's proven pings have stopped for their deadline.
    bool follow_client() {
        if (pings_->read()) {
            write_peer_line(*app_, {args_.ping.client, launch_sealed(*app_)},
                            strevalix::log::Level::Info, LOG_TARGET, "audio: client endpoint moved",
                            {kv("client", gamestream::endpoint_text(pings_->endpoint()))});
        }
        return !pings_->lapsed();
    }

    Result<void> take_capturer() {
        auto& slot = app_->kept_audio_capturer;
        std::lock_guard lock(slot.mutex);
        std::shared_ptr<audio::AudioCapturer> kept = std::move(slot.value);
        slot.value.reset();
        if (kept && kept->channels() == layout_.channels) {
            kept->drain();
            capturer_ = std::move(kept);
            return {};
        }
        if (kept) {
            SX_INFO(LOG_TARGET, "audio capturer channel count changed — reopening",
                    kv("have", kept->channels()), kv("want", layout_.channels));
            kept.reset();
        }
        const auto open = hooks_.open_capture
                              ? hooks_.open_capture
                              : decltype(hooks_.open_capture)(audio::open_audio_capture);
        auto opened = open(layout_.channels);
        if (!opened) return err(std::move(opened.error()).context("open audio capture"));
        capturer_ = std::move(*opened);
        return {};
    }

    void hand_back() {
        std::lock_guard lock(app_->kept_audio_capturer.mutex);
        app_->kept_audio_capturer.value = std::move(capturer_);
    }

    Result<void> stream() {
        // A refused bit rate or constant-bit-rate setting ends the stream
        // instead of being passed over: together they keep every packet
        // within the Opus buffer, and a multistream packet that runs out of
        // room silences its last channels. libopus refuses them only for
        // values the layout table never holds.
        auto encoder =
            strevalix1::AudioEncoder::create(layout_.channels, args_.params.high_quality);
        if (!encoder) {
            return err(std::move(encoder.error())
                           .context(layout_.multistream() ? "create Opus multistream encoder"
                                                          : "create Opus encoder"));
        }
        frame_ms_ = args_.params.packet_duration_ms >= 10 ? 10 : 5;
        int bitrate = layout_.bitrate;
        if (const int fits = fitting_bitrate(layout_.streams, frame_ms_); bitrate > fits) {
            bitrate = fits;
            if (auto r = encoder->set_bitrate(bitrate); !r) {
                return err(std::move(r.error()).context("set Opus bit rate"));
            }
        }
        fec_ = layout_.channels >= 3;
        origin_ = Clock::now();
        const auto gain_text = env_var("STREVALIX_AUDIO_GAIN");
        gain_ = parse_gain(gain_text ? std::optional<std::string_view>(*gain_text) : std::nullopt);
        SX_INFO(LOG_TARGET, "audio: encoder configured", kv("channels", layout_.channels),
                kv("streams", layout_.streams), kv("coupled", layout_.coupled),
                kv("bitrate", bitrate), kv("frame_ms", frame_ms_), kv("fec", fec_));
        return audio_body(*encoder);
    }

    Result<void> audio_body(strevalix1::AudioEncoder& encoder) {
        const std::size_t block = std::size_t{48} * frame_ms_ * layout_.channels;
        std::vector<float> acc;
        acc.reserve(4 * block);
        while (live()) {
            if (!follow_client()) {
                SX_INFO(LOG_TARGET, "audio: client pings stopped — stopping", kv("sent", sent_));
                return {};
            }
            auto chunk = capturer_->next_chunk();
            if (!chunk) return err(std::move(chunk.error()).context("capture audio chunk"));
            acc.insert(acc.end(), chunk->begin(), chunk->end());
            std::size_t used = 0;
            for (; acc.size() - used >= block; used += block) {
                const std::span<float> samples(acc.data() + used, block);
                auto sent = send_one(encoder, samples);
                if (!sent) return err(std::move(sent.error()));
                if (!*sent) {
                    SX_INFO(LOG_TARGET, "audio: client unreachable — stopping", kv("sent", sent_));
                    return {};
                }
            }
            acc.erase(acc.begin(), acc.begin() + static_cast<std::ptrdiff_t>(used));
        }
        return {};
    }

    // False when the client no longer takes datagrams.
    bool send_datagram(const Bytes& d) {
        const sockaddr_in& to = pings_->endpoint();
        return ::sendto(args_.media.port->fd(), d.data(), d.size(), 0,
                        reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0;
    }

    // False when the client no longer takes datagrams.
    Result<bool> send_one(strevalix1::AudioEncoder& encoder, std::span<float> samples) {
        apply_gain(samples, gain_);
        std::array<std::uint8_t, kOpusBuffer> opus{};
        auto n = encoder.encode(samples, opus);
        if (!n) {
            return err(std::move(n.error()).context(
                layout_.multistream() ? "opus multistream encode" : "opus encode"));
        }
        const std::span<const std::uint8_t> packet(opus.data(), *n);
        Bytes payload = args_.params.encrypt
                            ? cbc_seal(packet, args_.key, audio_iv(args_.key_id, seq_))
                            : Bytes(packet.begin(), packet.end());
        if (!send_datagram(data_packet(seq_, timestamp_, payload))) return false;
        if (fec_ && !protect(std::move(payload))) return false;
        timestamp_ += frame_ms_;
        if (++sent_ % kStreamingLogEvery == 0) {
            SX_INFO(LOG_TARGET, "audio: streaming", kv("sent", sent_));
        }
        pace();
        ++seq_;
        return true;
    }

    // Adds a payload to the open block; sends the parity of a full one.
    bool protect(Bytes payload) {
        if (seq_ % kBlockData == 0) {
            block_count_ = 0;
            base_seq_ = seq_;
            base_ts_ = timestamp_;
        }
        block_[block_count_++] = std::move(payload);
        if (block_count_ < kBlockData) return true;
        block_count_ = 0;
        const auto size = block_[0].size();
        if (!std::ranges::all_of(block_, [&](const Bytes& b) { return b.size() == size; })) {
            if (!warned_unequal_) {
                SX_WARN(LOG_TARGET, "audio: unequal packet sizes — FEC block skipped");
                warned_unequal_ = true;
            }
            return true;
        }
        const auto parity = rs_parity(block_);
        for (std::uint8_t i = 0; i < kBlockParity; ++i) {
            if (!send_datagram(fec_packet(i, base_seq_, base_ts_, parity[i]))) return false;
        }
        return true;
    }

    void pace() {
        const auto deadline =
            origin_ + std::chrono::milliseconds(frame_ms_) * static_cast<std::int64_t>(sent_);
        const auto now = Clock::now();
        if (deadline > now) std::this_thread::sleep_until(std::min(deadline, now + kMaxPaceSleep));
    }

    std::shared_ptr<AppState> app_;
    StreamArgs args_;
    AudioHooks hooks_;
    std::optional<gamestream::PingWatch> pings_;
    OpusLayout layout_ = OPUS_STEREO;
    std::shared_ptr<audio::AudioCapturer> capturer_;
    std::uint32_t frame_ms_ = 5;
    bool fec_ = false;
    Clock::time_point origin_{};
    float gain_ = 1.0f;
    std::uint16_t seq_ = 0;
    std::uint32_t timestamp_ = 0;
    std::uint64_t sent_ = 0;
    std::array<Bytes, kBlockData> block_{};
    std::size_t block_count_ = 0;
    std::uint16_t base_seq_ = 0;
    std::uint32_t base_ts_ = 0;
    bool warned_unequal_ = false;
};

std::shared_future<void> ready() {
    std::promise<void> p;
    p.set_value();
    return p.get_future().share();
}

}  // namespace

std::string debug_form(const AudioParams& p) {
    return fmt::format(
        "AudioParams {{ channels: {}, high_quality: {}, packet_duration_ms: {}, encrypt: {} }}",
        p.channels, p.high_quality, p.packet_duration_ms, p.encrypt);
}

std::shared_future<void> start(rtsp::AudioStart stream, AudioHooks hooks) {
    std::shared_ptr<AppState> app = std::move(stream.app);
    const std::uint64_t generation =
        stream.generation ? stream.generation : draw_audio_generation(*app);
    const AudioParams params = stream.params;
    StreamArgs args{stream.rikey,
                    static_cast<std::uint32_t>(stream.rikeyid),
                    gamestream::PingCheck{stream.client_ip, stream.ping_payload},
                    params,
                    generation,
                    std::move(stream.media)};
    // Bound before this returns, so the client's first ping is heard; when
    // it cannot be, the stream tries again and says why it failed.
    if (!args.media.port) {
        if (auto lease = app->media_ports.lease(gamestream::MediaKind::audio, args.ping)) {
            args.media = std::move(*lease);
        }
    }
    std::promise<void> ended;
    auto future = ended.get_future().share();
    try {
        NamedThread thread(
            "strevalix-audio", [app, body = Stream(app, std::move(args), std::move(hooks)), params,
                                ended = std::move(ended), generation](std::stop_token) mutable {
                SX_INFO(LOG_TARGET, "audio stream starting", kv("params", debug_form(params)));
                {
                    // The stream's hold on its port, its encoder and its
                    // capturer go before its end is reported.
                    Stream stream = std::move(body);
                    if (auto r = stream.run(); !r) {
                        SX_ERROR(LOG_TARGET, "audio stream failed",
                                 kv("error", r.error().message()));
                    }
                }
                lower_audio_if_newest(*app, generation);
                SX_INFO(LOG_TARGET, "audio stream stopped");
                // So is OpenSSL's state of this thread, which would
                // otherwise be freed only as the thread exits.
                OPENSSL_thread_stop();
                ended.set_value();
            });
        thread.detach();
    } catch (const std::system_error& e) {
        SX_ERROR(LOG_TARGET, "audio thread could not start", kv("error", e.what()));
        lower_audio_if_newest(*app, generation);
        return ready();
    }
    return future;
}

}  // namespace strevalix_host::gsaudio
