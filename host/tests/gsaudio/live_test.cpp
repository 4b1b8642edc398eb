// The audio stream with its real capture of a private PipeWire graph: pw-play
// sends one tone per channel into the default sink, and a client written
// here pings UDP 48000, rebuilds one packet of every parity block from the
// parity as if it had been lost, opens the payloads (AES-128-CBC, OpenSSL),
// decodes them (libopus) and hears each channel's tone in its own channel.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <opus/opus_multistream.h>

#include "../audio/live_support.hpp"
#include "../audio/session_vars.hpp"
#include "../native_media/tone.hpp"
#include "gamestream/audio/audio_stream.hpp"
#include "media_ping.hpp"
#include "private_pipewire.hpp"
#include "rs_solver.hpp"

namespace {

using namespace std::chrono_literals;
using namespace strevalix_host;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// The client's view of the wire: RTP header, parity header, payload types.
constexpr std::size_t kRtp = 12;
constexpr std::size_t kParityHeader = 24;
constexpr std::uint8_t kData = 97;
constexpr std::uint8_t kParity = 127;
constexpr std::int32_t kKeyId = 0x01020304;

std::array<std::uint8_t, 16> test_key() {
    std::array<std::uint8_t, 16> k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xA0 ^ (i * 7));
    return k;
}

std::uint16_t seq_of(const Bytes& d) {
    return static_cast<std::uint16_t>(d[2] << 8 | d[3]);
}

std::uint32_t u32_at(const Bytes& d, std::size_t at) {
    return std::uint32_t{d[at]} << 24 | std::uint32_t{d[at + 1]} << 16 |
           std::uint32_t{d[at + 2]} << 8 | d[at + 3];
}

// AES-128-CBC with PKCS#7 padding; the IV is the key id plus the sequence
// number, big-endian, followed by twelve zero bytes.
std::optional<Bytes> cbc_open(const Bytes& sealed, std::uint16_t seq) {
    std::array<std::uint8_t, 16> iv{};
    const std::uint32_t v = static_cast<std::uint32_t>(kKeyId) + seq;
    for (int i = 0; i < 4; ++i)
        iv[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    const auto key = test_key();
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    Bytes out(sealed.size() + 16);
    int len = 0, tail = 0;
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) != 1 ||
        EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(),
                          static_cast<int>(sealed.size())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &tail) != 1) {
        return std::nullopt;
    }
    out.resize(static_cast<std::size_t>(len + tail));
    return out;
}

class UdpClient {
  public:
    UdpClient() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        int big = 1 << 22;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        timeval tv{0, 200'000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    UdpClient(const UdpClient&) = delete;
    UdpClient& operator=(const UdpClient&) = delete;
    ~UdpClient() { ::close(fd_); }

    // A ping of the launch, as the client library sends one every 500 ms.
    void ping() const { sxtest::send_to_port(fd_, 48000, sxtest::ping_datagram(1)); }
    std::optional<Bytes> recv() const {
        Bytes buf(2048);
        const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        if (n < 0) return std::nullopt;
        buf.resize(static_cast<std::size_t>(n));
        return buf;
    }

  private:
    int fd_;
};

struct Case {
    std::uint32_t channels;
    bool high_quality;
    std::uint8_t frame_ms;
    bool encrypt;
    int streams, coupled;  // the layout the client decodes with
};

// Puts datagrams back in order, repairs one data packet of each parity
// block from a parity packet and hands the Opus packets out in sequence.
class Receiver {
  public:
    explicit Receiver(const Case& c) : c_(c) {}

    // Takes one datagram; fails the test on a malformed one.
    void take(const Bytes& d) {
        if (d.size() < kRtp || d[0] != 0x80) {
            ADD_FAILURE() << "not an RTP datagram of " << d.size() << " bytes";
            return;
        }
        const std::uint16_t seq = seq_of(d);
        if (d[1] == kData) {
            if (u32_at(d, 4) != std::uint32_t{seq} * c_.frame_ms) ++bad_timestamps;
            data_[seq] = Bytes(d.begin() + kRtp, d.end());
            newest_ = std::max<int>(newest_, seq);
        } else if (d[1] == kParity && c_.channels > 2 && d.size() > kParityHeader) {
            const std::uint16_t base = static_cast<std::uint16_t>(d[14] << 8 | d[15]);
            if (d[13] != kData || d[12] > 1 || base % 4 != 0) ++bad_parity_headers;
            parity_[{base, d[12]}] = Bytes(d.begin() + kParityHeader, d.end());
        } else {
            ADD_FAILURE() << "payload type " << int{d[1]} << " for " << c_.channels << " channels";
        }
    }

    // The next data packet in sequence once its parity block is complete
    // (in stereo at once); nullopt while it is not ready. A packet that
    // never came is handed out without its payload.
    struct Packet {
        std::uint16_t seq;
        std::optional<Bytes> payload;
    };
    std::optional<Packet> next() {
        const int base = next_ & ~3;
        const bool block_complete =
            newest_ >= base + 4 || (parity_.contains({base, 0}) && parity_.contains({base, 1}));
        if (c_.channels > 2 && !block_complete) return std::nullopt;
        if (c_.channels > 2 && next_ == base) repair(base);
        const auto seq = static_cast<std::uint16_t>(next_);
        auto it = data_.find(next_);
        if (it == data_.end()) {
            if (newest_ <= next_ + 8) return std::nullopt;
            ++missing;
            ++next_;
            return Packet{seq, std::nullopt};
        }
        Packet out{seq, std::move(it->second)};
        data_.erase(it);
        if (next_ == base + 3) {
            parity_.erase({base, 0});
            parity_.erase({base, 1});
        }
        ++next_;
        return out;
    }

    int repaired = 0, repairs_wrong = 0, missing = 0, bad_timestamps = 0, bad_parity_headers = 0;

  private:
    // Drops one data packet of the block at BASE (a different one each
    // block) and rebuilds it from one of the two parity packets.
    void repair(int base) {
        const int lost = (base / 4) % 4;
        const std::uint8_t row = static_cast<std::uint8_t>((base / 16) % 2);
        auto parity = parity_.find({base, row});
        if (parity == parity_.end()) return;
        std::array<Bytes, 4> block;
        for (int i = 0; i < 4; ++i) {
            auto it = data_.find(base + i);
            if (it == data_.end() || it->second.size() != parity->second.size()) return;
            block[static_cast<std::size_t>(i)] = it->second;
        }
        const Bytes real = block[static_cast<std::size_t>(lost)];
        block[static_cast<std::size_t>(lost)].assign(real.size(), 0);
        Bytes rebuilt = gsaudio_test::rebuild(block, lost, row, parity->second);
        if (rebuilt != real) ++repairs_wrong;
        ++repaired;
        data_[base + lost] = std::move(rebuilt);
    }

    Case c_;
    std::map<int, Bytes> data_;
    std::map<std::pair<int, int>, Bytes> parity_;
    int next_ = 0;
    int newest_ = -1;
};

std::string positions_for(std::uint32_t channels, char sep) {
    std::string out;
    for (const auto& p : audiotest::expected_positions(channels)) {
        if (!out.empty()) out += sep;
        out += p;
    }
    return out;
}

class LiveAudioStream : public ::testing::TestWithParam<Case> {};

TEST_P(LiveAudioStream, TonesArriveInTheirChannels) {
    const Case c = GetParam();
    sxtest::PrivatePipeWire pw;
    if (!pw.available()) GTEST_SKIP() << pw.skip_reason();
    audiotest::SessionVars vars;
    vars.use_runtime_dir(pw.runtime_dir().string());
    ASSERT_TRUE(pw.add_null_sink("test-sink", positions_for(c.channels, ' ')));

    std::vector<double> freqs;
    for (std::uint32_t ch = 0; ch < c.channels; ++ch) freqs.push_back(440.0 + 220.0 * ch);
    audiotest::Wav wav;
    wav.channels = c.channels;
    wav.rate = 48000;
    wav.samples = mediatest::tones(freqs, 0, 48000 * 40);
    const std::string file = (pw.dir() / "tones.wav").string();
    ASSERT_TRUE(audiotest::write_wav(file, wav));

    auto app = std::make_shared<AppState>();
    app->audio_running.store(true);
    rtsp::AudioStart start{
        app,
        test_key(),
        kKeyId,
        boost::asio::ip::make_address("127.0.0.1"),
        AudioParams{static_cast<std::uint8_t>(c.channels), c.high_quality, c.frame_ms, c.encrypt},
        sxtest::kPingPayload};
    // Ends the stream on every way out, and closes the capture it hands
    // back while the graph still runs.
    struct EndOnExit {
        std::shared_ptr<AppState> app;
        std::shared_future<void> ended;
        ~EndOnExit() {
            app->audio_running.store(false);
            EXPECT_EQ(ended.wait_for(15s), std::future_status::ready);
            {
                std::lock_guard lock(app->kept_audio_capturer.mutex);
                app->kept_audio_capturer.value.reset();
            }
            // The port closes now, not when the stream's thread, which ends
            // after it reports it, lets go of the app.
            app->media_ports.release();
        }
    } end_on_exit{app, gsaudio::start(std::move(start))};

    UdpClient client;
    pw.spawn("pw-play", {"pw-play", "--target", "test-sink", "--channel-map",
                         positions_for(c.channels, ','), file});

    int e = 0;
    const unsigned char mapping[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    std::unique_ptr<OpusMSDecoder, decltype(&opus_multistream_decoder_destroy)> dec(
        opus_multistream_decoder_create(48000, static_cast<int>(c.channels), c.streams, c.coupled,
                                        mapping, &e),
        opus_multistream_decoder_destroy);
    ASSERT_EQ(e, OPUS_OK);

    Receiver rx(c);
    const std::size_t frames = std::size_t{48} * c.frame_ms;
    const std::size_t stretch = std::size_t{2} * 48000 * c.channels;
    std::vector<float> pcm(5760 * c.channels);
    int decoded = 0, unopened = 0, wrong_frames = 0;
    // Decodes what is ready into SOUND, which starts once every channel
    // carries sound (the graph links the player's ports one by one).
    auto decode_ready = [&](std::vector<float>& sound) {
        while (auto packet = rx.next()) {
            std::optional<Bytes> opus = packet->payload;
            if (opus && c.encrypt) {
                opus = cbc_open(*opus, packet->seq);
                if (!opus) ++unopened;
            }
            // A packet that never came or did not open is concealed.
            const int n = opus_multistream_decode_float(dec.get(), opus ? opus->data() : nullptr,
                                                        opus ? static_cast<int>(opus->size()) : 0,
                                                        pcm.data(), static_cast<int>(frames), 0);
            ++decoded;
            if (n != static_cast<int>(frames)) {
                ++wrong_frames;
                continue;
            }
            const auto block = std::span(pcm).first(frames * c.channels);
            bool all = true;
            for (std::uint32_t ch = 0; ch < c.channels && sound.empty(); ++ch) {
                double sum = 0;
                for (std::size_t i = ch; i < block.size(); i += c.channels) {
                    sum += block[i] * block[i];
                }
                all = all && sum / static_cast<double>(frames) > 0.01;
            }
            if (!sound.empty() || all) sound.insert(sound.end(), block.begin(), block.end());
        }
    };

    // Stretches of two seconds until every channel has carried its own tone
    // in one of them (a loaded graph was seen to lose a channel's link for
    // a stretch); a channel never holds another channel's tone.
    std::vector<bool> own(c.channels, false);
    std::vector<int> wrong(c.channels, -1);
    std::vector<float> sound;
    bool answered = false;
    const auto deadline = Clock::now() + 45s;
    Clock::time_point pinged{};
    while (std::ranges::count(own, false) > 0 && Clock::now() < deadline) {
        // As the client library: a ping every 500 ms for as long as it
        // plays, or the stream ends.
        if (Clock::now() - pinged >= 500ms) {
            client.ping();
            pinged = Clock::now();
        }
        auto d = client.recv();
        if (!d) continue;
        answered = true;
        rx.take(*d);
        decode_ready(sound);
        if (sound.size() < stretch) continue;
        for (std::uint32_t ch = 0; ch < c.channels; ++ch) {
            const int heard =
                mediatest::dominant_tone(std::span(sound).first(stretch), c.channels, ch, freqs);
            if (heard == static_cast<int>(ch)) own[ch] = true;
            if (heard >= 0 && heard != static_cast<int>(ch)) wrong[ch] = heard;
        }
        sound.clear();
    }
    ASSERT_TRUE(answered) << "no datagram answered the ping";
    for (std::uint32_t ch = 0; ch < c.channels; ++ch) {
        EXPECT_TRUE(own[ch]) << "channel " << ch << " never carried its tone";
        EXPECT_EQ(wrong[ch], -1) << "channel " << ch << " carried tone " << wrong[ch];
    }
    EXPECT_EQ(unopened, 0);
    EXPECT_EQ(wrong_frames, 0);
    EXPECT_EQ(rx.bad_timestamps, 0);
    EXPECT_EQ(rx.bad_parity_headers, 0);
    // Loopback under load may drop the odd datagram, never many.
    EXPECT_LE(rx.missing * 50, decoded) << rx.missing << " of " << decoded << " packets missing";
    if (c.channels > 2) {
        EXPECT_GE(rx.repaired * 8, decoded / 4 - 1) << "too few blocks carried parity";
        EXPECT_EQ(rx.repairs_wrong, 0) << "of " << rx.repaired << " rebuilt packets";
    } else {
        EXPECT_EQ(rx.repaired, 0);
    }
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    const Case& c = info.param;
    return std::to_string(c.channels) + "ch" + (c.high_quality ? "Hq" : "") +
           std::to_string(c.frame_ms) + "ms" + (c.encrypt ? "Sealed" : "Plain");
}

// Stereo is one coupled stream; 5.1 four streams, two coupled; 7.1 five
// streams, three coupled, or in high quality one stream per channel.
INSTANTIATE_TEST_SUITE_P(
    Layouts, LiveAudioStream,
    ::testing::Values(Case{2, false, 5, true, 1, 1}, Case{6, false, 5, true, 4, 2},
                      Case{6, false, 10, false, 4, 2}, Case{8, true, 5, true, 8, 0},
                      Case{8, false, 10, false, 5, 3}, Case{8, true, 10, false, 8, 0},
                      Case{6, true, 10, true, 6, 0}),
    case_name);

}  // namespace
