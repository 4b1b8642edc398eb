/*
 * Plays the microphone audio of all sessions into one virtual source from a single thread. A
 * session's sender tags each Opus packet with its client and puts it on a bounded queue; the
 * service thread takes packets off, decodes each with that client's decoder and pushes the samples
 * to the source. The source opens with the first packet that needs it and, once open, stays until
 * the thread ends. Only that thread touches the player, so it has no locks.
 */
#include "strevalix1/mic_service.hpp"

#include <atomic>
#include <bit>
#include <map>
#include <optional>
#include <system_error>

#include "audio/linux/pw_mic_source.hpp"
#include "strevalix/log.hpp"
#include "strevalix1/log_target.hpp"
#include "strevalix1/opus_codec.hpp"
#include "util/named_thread.hpp"

namespace strevalix_host::strevalix1 {

namespace {

using strevalix::log::kv;
using namespace std::chrono_literals;

constexpr auto kOpenSpacing = 2s;

std::atomic<std::uint64_t> g_next_client{1};

struct ClientDecoder {
    // Weak, so the decoder does not keep its client alive: the entry can go once the session's
    // sender and its queued packets have dropped theirs.
    std::weak_ptr<const MicClient> client;
    MicDecoder decoder;
};

class MicPlayer {
  public:
    explicit MicPlayer(MicOps ops) : ops_(std::move(ops)), buffer_(2 * MicDecoder::kMaxFrames) {}

    void play(const MicPacket& packet) {
        forget_ended_clients();
        MicDecoder* decoder = ready_for(packet.client);
        if (!decoder) return;
        auto frames = decoder->decode(packet.opus, buffer_);
        if (!frames) {
            ++failures_;
            if (std::has_single_bit(failures_)) {
                SX_WARN(kTarget, "mic opus decode failed — dropping frame",
                        kv("error", frames.error().message()), kv("fails", failures_));
            }
            return;
        }
        // Two channels make two floats per frame: 960 frames give 1,920 floats.
        const std::size_t floats = std::min<std::size_t>(2 * std::size_t(*frames), buffer_.size());
        mic_->push_chunk(audio::Chunk(buffer_.begin(), buffer_.begin() + floats));
    }

  private:
    // The source and this client's decoder, opened when missing; none while
    // a failed open is less than 2 s old, or when the open fails.
    MicDecoder* ready_for(const std::shared_ptr<const MicClient>& client) {
        auto it = decoders_.find(client->id);
        if (mic_ && it != decoders_.end()) return &it->second.decoder;
        // The wait is shared by all clients, since one failure time covers both the source and the
        // decoders; a client that already has its decoder returned before this. The age is cut to
        // whole seconds, so 1,999 ms counts as 1 s and is still too early, while 2,000 ms passes.
        if (last_failed_ && std::chrono::duration_cast<std::chrono::seconds>(
                                ops_.now() - *last_failed_) < kOpenSpacing) {
            return nullptr;
        }
        // Held locally until the decoder exists too: if that fails, the new source is destroyed on
        // return and the next try starts afresh.
        std::unique_ptr<audio::VirtualMic> opened;
        if (!mic_) {
            auto mic = ops_.open();
            if (!mic) return failed(std::move(mic.error()));
            opened = std::move(*mic);
        }
        auto decoder = MicDecoder::create();
        if (!decoder) return failed(std::move(decoder.error()).context("opus decoder"));
        if (opened) {
            SX_INFO(kTarget, "strevalix/1 virtual mic ready (host-lifetime)");
            mic_ = std::move(opened);
        }
        last_failed_.reset();
        auto [pos, _] =
            decoders_.insert_or_assign(client->id, ClientDecoder{client, std::move(*decoder)});
        return &pos->second.decoder;
    }

    MicDecoder* failed(Error e) {
        SX_ERROR(kTarget, "virtual mic unavailable — will retry", kv("error", e.message()));
        last_failed_ = ops_.now();
        return nullptr;
    }

    void forget_ended_clients() {
        std::erase_if(decoders_, [](const auto& entry) { return entry.second.client.expired(); });
    }

    MicOps ops_;
    std::unique_ptr<audio::VirtualMic> mic_;
    std::map<std::uint64_t, ClientDecoder> decoders_;
    std::optional<std::chrono::steady_clock::time_point> last_failed_;
    std::uint64_t failures_ = 0;
    std::vector<float> buffer_;
};

}  // namespace

bool MicSessionSender::try_send(std::span<const std::uint8_t> opus) const {
    if (!tx_) return false;
    return tx_.try_send(MicPacket{client_, {opus.begin(), opus.end()}}) == chan::SendStatus::sent;
}

MicSessionSender MicInput::for_session() const {
    return MicSessionSender(tx_, std::make_shared<const MicClient>(MicClient{g_next_client++}));
}

MicOps MicOps::platform() {
    MicOps ops;
    ops.open = []() -> Result<std::unique_ptr<audio::VirtualMic>> {
        auto mic = audio::PwMicSource::open(2);
        if (!mic) return err(std::move(mic.error()));
        return std::unique_ptr<audio::VirtualMic>(std::move(*mic));
    };
    ops.now = [] { return std::chrono::steady_clock::now(); };
    return ops;
}

void mic_service_thread(chan::Receiver<MicPacket> packets, MicOps ops) {
    MicPlayer player(std::move(ops));
    for (;;) {
        auto packet = packets.recv();
        if (!packet) {
            SX_DEBUG(kTarget, "mic service stopped (host shutting down)");
            return;
        }
        // ready_for reads client->id, so a packet without a client must not get there. An empty
        // payload would open the source for nothing.
        if (packet->opus.empty() || !packet->client) continue;
        player.play(*packet);
    }
}

Result<MicInput> MicService::start(MicOps ops) {
    auto [tx, rx] = chan::bounded<MicPacket>(kMicQueue);
    try {
        NamedThread thread("strevalix1-mic",
                           [rx = std::move(rx), ops = std::move(ops)](std::stop_token) mutable {
                               mic_service_thread(std::move(rx), std::move(ops));
                           });
        // Nothing joins the thread; it ends when recv() yields no packet, so its life hangs on the
        // senders kept in MicInput and the sessions.
        thread.detach();
    } catch (const std::system_error& e) {
        return err(Error(e.what()).context("spawn strevalix1-mic thread"));
    }
    return MicInput(std::move(tx));
}

}  // namespace strevalix_host::strevalix1
