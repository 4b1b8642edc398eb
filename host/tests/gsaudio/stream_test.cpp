// The audio stream in process on UDP 48000 with a scripted capturer; the
// client here pings, opens the payloads (OpenSSL), decodes them (libopus) and
// repairs lost packets from the parity.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <opus/opus.h>
#include <opus/opus_multistream.h>

#include "audio/audio_capturer.hpp"
#include "gamestream/audio/audio_packet.hpp"
#include "gamestream/audio/audio_stream.hpp"
#include "log_capture.hpp"
#include "media_ping.hpp"
#include "process.hpp"
#include "rs_solver.hpp"
#include "udp_counters.hpp"

namespace {

using namespace std::chrono_literals;
using namespace strevalix_host;
using gsaudio::Bytes;

constexpr std::int32_t kKeyId = -2;

gsaudio::Key stream_key() {
    gsaudio::Key k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0x30 + i);
    return k;
}

// Tones, one per channel, in 5 ms chunks; silent: nothing for 300 ms, then an
// empty chunk. drain ends the silence.
class ScriptedCapturer : public audio::AudioCapturer {
  public:
    explicit ScriptedCapturer(std::uint32_t channels) : channels_(channels) {}
    Result<audio::Chunk> next_chunk() override {
        if (silent.load()) {
            std::this_thread::sleep_for(300ms);
            return audio::Chunk{};
        }
        audio::Chunk c(240 * channels_);
        for (std::size_t f = 0; f < 240; ++f, ++frame_) {
            for (std::uint32_t ch = 0; ch < channels_; ++ch) {
                c[f * channels_ + ch] =
                    0.3f * std::sin(2.0f * 3.14159265f * (300.0f + 200.0f * ch) *
                                    static_cast<float>(frame_) / 48000.0f);
            }
        }
        std::this_thread::sleep_for(1ms);
        return c;
    }
    std::uint32_t channels() const override { return channels_; }
    void drain() override {
        ++drains;
        silent.store(false);
    }
    std::atomic<bool> silent{false};
    std::atomic<int> drains{0};

  private:
    std::uint32_t channels_;
    std::uint64_t frame_ = 0;
};

class Client {
  public:
    explicit Client(const char* ip = "127.0.0.1") : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &a.sin_addr);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        timeval tv{0, 200'000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Client() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // A ping of the launch, as the client library sends one every 500 ms.
    void ping() { send(sxtest::ping_datagram(++ping_seq_)); }
    void send(const std::vector<std::uint8_t>& datagram) {
        sxtest::send_to_port(fd_, gsaudio::kAudioPort, datagram);
    }
    std::optional<Bytes> recv() {
        Bytes buf(2048);
        const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        if (n < 0) return std::nullopt;
        buf.resize(static_cast<std::size_t>(n));
        return buf;
    }
    // Pings until the stream answers; then the datagrams up to data packet
    // LAST_SEQ (all of them, in arrival order).
    std::vector<Bytes> collect(std::uint16_t last_seq) {
        std::vector<Bytes> out;
        const auto end = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < end) {
            if (out.empty()) ping();
            auto d = recv();
            if (!d) continue;
            out.push_back(*d);
            if ((*d)[1] == 97 && seq(*d) == last_seq) break;
        }
        return out;
    }
    static std::uint16_t seq(const Bytes& d) {
        return static_cast<std::uint16_t>(d[2] << 8 | d[3]);
    }
    static std::uint32_t ts(const Bytes& d) {
        return std::uint32_t{d[4]} << 24 | std::uint32_t{d[5]} << 16 | std::uint32_t{d[6]} << 8 |
               d[7];
    }

  private:
    int fd_;
    std::uint32_t ping_seq_ = 0;
};

Bytes payload(const Bytes& d, std::size_t header) {
    return Bytes(d.begin() + header, d.end());
}

Bytes cbc_open(const Bytes& c, std::uint16_t seq) {
    const auto iv = gsaudio::audio_iv(static_cast<std::uint32_t>(kKeyId), seq);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    Bytes out(c.size() + 16);
    int len = 0, tail = 0;
    EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, stream_key().data(), iv.data());
    EVP_DecryptUpdate(ctx.get(), out.data(), &len, c.data(), static_cast<int>(c.size()));
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &tail) != 1) return {};
    out.resize(static_cast<std::size_t>(len + tail));
    return out;
}

// Frames per channel in an Opus packet of CHANNELS, decoded with the layout
// a client uses; the decoded samples go to PCM.
int decode(const Bytes& opus, int channels, bool hq, std::vector<float>& pcm) {
    const int streams = channels == 2 ? 1 : hq ? channels : channels == 6 ? 4 : 5;
    const int coupled = channels == 2 ? 1 : hq ? 0 : channels == 6 ? 2 : 3;
    const unsigned char map[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    int e = 0;
    OpusMSDecoder* d = opus_multistream_decoder_create(48000, channels, streams, coupled, map, &e);
    pcm.assign(static_cast<std::size_t>(960 * channels), 0.0f);
    const int n = opus_multistream_decode_float(
        d, opus.data(), static_cast<opus_int32>(opus.size()), pcm.data(), 960, 0);
    opus_multistream_decoder_destroy(d);
    pcm.resize(n > 0 ? static_cast<std::size_t>(n * channels) : 0);
    return n;
}

class AudioStream : public ::testing::Test {
  protected:
    // The launch ends with the test: its port closes now, not when the
    // streams' threads, which end after they report it, let go of the app.
    void TearDown() override {
        stop();
        app_->media_ports.release();
    }

    void play(AudioParams params) {
        app_->audio_running.store(true);
        gsaudio::AudioHooks hooks;
        hooks.open_capture =
            [this](std::uint32_t channels) -> Result<std::unique_ptr<audio::AudioCapturer>> {
            ++opened_;
            auto c = std::make_unique<ScriptedCapturer>(channels);
            last_ = c.get();
            return c;
        };
        rtsp::AudioStart stream{app_,   stream_key(),
                                kKeyId, boost::asio::ip::make_address("127.0.0.1"),
                                params, sxtest::kPingPayload};
        ended_.push_back(gsaudio::start(std::move(stream), hooks));
    }
    void stop() {
        app_->audio_running.store(false);
        for (auto& e : ended_) EXPECT_EQ(e.wait_for(10s), std::future_status::ready);
        ended_.clear();
    }

    sxtest::LogCapture logs_;
    std::shared_ptr<AppState> app_ = std::make_shared<AppState>();
    std::vector<std::shared_future<void>> ended_;
    std::atomic<int> opened_{0};
    std::atomic<ScriptedCapturer*> last_{nullptr};
};

TEST_F(AudioStream, StereoFramesTimestampsAndPayloads) {
    struct Case {
        std::uint8_t duration;
        bool encrypt;
        std::uint32_t step;
    };
    for (const Case c :
         {Case{5, true, 5}, Case{10, true, 10}, Case{20, false, 10}, Case{5, false, 5}}) {
        SCOPED_TRACE(testing::Message() << int{c.duration} << " ms, encrypt " << c.encrypt);
        play(AudioParams{2, true, c.duration, c.encrypt});
        Client client;
        const auto got = client.collect(9);
        stop();
        ASSERT_FALSE(got.empty());
        std::uint16_t want = 0;
        for (const auto& d : got) {
            ASSERT_EQ(d[0], 0x80);
            ASSERT_EQ(d[1], 97) << "stereo carries no parity";
            EXPECT_EQ(Client::seq(d), want);
            EXPECT_EQ(Client::ts(d), want * c.step);
            const Bytes body = payload(d, gsaudio::kRtpHeader);
            const Bytes opus = c.encrypt ? cbc_open(body, want) : body;
            if (c.encrypt) {
                EXPECT_EQ(body.size() % 16, 0u);
            }
            std::vector<float> pcm;
            EXPECT_EQ(decode(opus, 2, false, pcm), static_cast<int>(48 * c.step));
            ++want;
        }
        EXPECT_EQ(want, 10);
    }
    EXPECT_TRUE(logs_.saw("bitrate=128000"));
}

// Surround: parity after sequences 3, 7, 11 as base + 4 and + 5; a client
// rebuilds a lost packet from it and decodes every channel.
TEST_F(AudioStream, SurroundParityRepairsALostPacket) {
    for (bool encrypt : {true, false}) {
        SCOPED_TRACE(encrypt ? "encrypted" : "plain");
        play(AudioParams{6, false, 5, encrypt});
        Client client;
        const auto got = client.collect(12);
        stop();
        std::vector<std::pair<int, int>> order;  // (payload type, sequence)
        std::map<int, Bytes> data;
        std::map<int, Bytes> fec;  // by sequence
        for (const auto& d : got) {
            order.emplace_back(d[1], Client::seq(d));
            if (d[1] == 97) data[Client::seq(d)] = payload(d, gsaudio::kRtpHeader);
            if (d[1] == 127) fec[Client::seq(d)] = d;
        }
        const std::vector<std::pair<int, int>> head{{97, 0},  {97, 1},  {97, 2}, {97, 3},
                                                    {127, 4}, {127, 5}, {97, 4}, {97, 5}};
        ASSERT_GE(order.size(), head.size());
        EXPECT_EQ(std::vector(order.begin(), order.begin() + 8), head);
        for (int base : {0, 4, 8}) {
            for (int shard = 0; shard < 2; ++shard) {
                ASSERT_TRUE(fec.count(base + 4 + shard)) << base;
                const Bytes& f = fec[base + 4 + shard];
                EXPECT_EQ(f[12], shard);
                EXPECT_EQ(f[13], 97);
                EXPECT_EQ(f[14] << 8 | f[15], base);
                EXPECT_EQ(Client::ts(Bytes(f.begin() + 12, f.end())), 0u + base * 5u);
                EXPECT_EQ(Client::ts(f), 0u);
            }
        }
        std::array<Bytes, 4> block{data[4], data[5], data[6], data[7]};
        const Bytes lost = block[2];
        block[2].assign(lost.size(), 0);
        const Bytes repaired =
            gsaudio_test::rebuild(block, 2, 1, payload(fec[9], gsaudio::kFecHeader));
        ASSERT_EQ(repaired, lost);
        std::vector<float> pcm;
        ASSERT_EQ(decode(encrypt ? cbc_open(repaired, 6) : repaired, 6, false, pcm), 240);
    }
    EXPECT_TRUE(logs_.saw("streams=4"));
    EXPECT_TRUE(logs_.saw("coupled=2"));
}

TEST_F(AudioStream, HighQualitySurroundHasOneStreamPerChannel) {
    play(AudioParams{8, true, 10, true});
    Client client;
    const auto got = client.collect(3);
    stop();
    int decoded = 0;
    for (const auto& d : got) {
        if (d[1] != 97) continue;
        std::vector<float> pcm;
        EXPECT_EQ(decode(cbc_open(payload(d, gsaudio::kRtpHeader), Client::seq(d)), 8, true, pcm),
                  480);
        ++decoded;
    }
    EXPECT_EQ(decoded, 4);
    // 2,048,000 bit/s would need 2,560 bytes a packet: the rate is lowered to
    // what fits the 1,400-byte packet with its framing.
    EXPECT_TRUE(logs_.saw("channels=8 streams=8 coupled=0 bitrate=1107200 frame_ms=10 fec=true"));
}

// Datagrams from the client's address without the launch's payload, and
// the payload from another address, neither start nor move the stream; a
// ping of the launch from a new port moves it there.
TEST_F(AudioStream, OnlyAProvenPingTeachesOrMovesTheEndpoint) {
    play(AudioParams{2, false, 5, false});
    ASSERT_TRUE(
        sxtest::wait_until([&] { return logs_.saw("audio: awaiting client ping"); }, 10s, 10ms));
    Client forger, stranger("127.0.0.2");
    for (const auto& forged : sxtest::forged_pings()) forger.send(forged.bytes);
    stranger.ping();
    EXPECT_FALSE(forger.recv());
    EXPECT_FALSE(stranger.recv());
    Client client;
    const auto got = client.collect(2);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(Client::seq(got.front()), 0);

    for (const auto& forged : sxtest::forged_pings()) forger.send(forged.bytes);
    stranger.ping();
    Client moved;
    std::optional<Bytes> first_moved;
    for (int i = 0; i < 100 && !first_moved; ++i) {
        moved.ping();
        first_moved = moved.recv();
    }
    ASSERT_TRUE(first_moved) << "a proven ping did not move the stream";
    // What the forged datagrams could have moved went before that packet.
    EXPECT_FALSE(forger.recv());
    EXPECT_FALSE(stranger.recv());
    while (client.recv()) {
    }
    EXPECT_TRUE(moved.recv());
    EXPECT_FALSE(client.recv()) << "the old endpoint still gets audio";
    EXPECT_TRUE(logs_.saw("audio: client endpoint moved"));
}

TEST_F(AudioStream, NoPingEndsTheStream) {
    play(AudioParams{});
    ASSERT_EQ(ended_.back().wait_for(15s), std::future_status::ready);
    EXPECT_FALSE(app_->audio_running.load());
    EXPECT_TRUE(logs_.saw("audio stream failed"));
    EXPECT_TRUE(logs_.saw("audio: no client ping within 10s: "));
    EXPECT_EQ(opened_.load(), 0);
}

// The client's port closes. The stream's socket is never connected, so the
// kernel reports the ICMP answers on no send: the stream goes on, and a
// ping from the client's new port, well within the pings' deadline, picks
// it up; at the stop the capturer is handed back.
TEST_F(AudioStream, AClosedClientPortEndsNothingWithinThePingDeadline) {
    play(AudioParams{2, false, 5, true});
    std::uint64_t closed_at = 0;
    {
        Client client;
        ASSERT_FALSE(client.collect(3).empty());
        closed_at = sxtest::udp_counter("NoPorts");
    }
    // Twenty packets later, sent to the closed port (each one answered by
    // the kernel's port-unreachable), well within the pings' deadline.
    ASSERT_TRUE(sxtest::wait_until([&] { return sxtest::udp_counter("NoPorts") >= closed_at + 20; },
                                   10s, 5ms));
    EXPECT_EQ(ended_.back().wait_for(0s), std::future_status::timeout);
    EXPECT_TRUE(app_->audio_running.load());
    Client again;
    std::optional<Bytes> resumed;
    for (int i = 0; i < 100 && !resumed; ++i) {
        again.ping();
        resumed = again.recv();
    }
    EXPECT_TRUE(resumed) << "the stream ended at the closed port";
    EXPECT_FALSE(logs_.saw("audio: client unreachable"));
    stop();
    std::lock_guard lock(app_->kept_audio_capturer.mutex);
    EXPECT_EQ(app_->kept_audio_capturer.value.get(), last_.load());
}

// A client whose proven pings stop, while pings that prove nothing still
// come from its port, has its stream ended once the deadline passes (flag
// lowered, capturer handed back); a PLAY after streams at once.
TEST_F(AudioStream, EndsOnceTheClientsProvenPingsStop) {
    play(AudioParams{2, false, 5, false});
    Client client;
    ASSERT_FALSE(client.collect(3).empty());
    const auto forged = sxtest::forged_pings();
    for (std::size_t i = 0; ended_.back().wait_for(100ms) != std::future_status::ready; ++i) {
        ASSERT_LT(i, 300u) << "the stream outlived its client's pings";
        client.send(forged[i % forged.size()].bytes);
    }
    EXPECT_FALSE(app_->audio_running.load());
    EXPECT_EQ(logs_.count("audio: client pings stopped — stopping"), 1u);
    EXPECT_FALSE(logs_.saw("audio stream failed"));
    {
        std::lock_guard lock(app_->kept_audio_capturer.mutex);
        EXPECT_EQ(app_->kept_audio_capturer.value.get(), last_.load());
    }
    play(AudioParams{2, false, 5, false});
    Client again;
    EXPECT_FALSE(again.collect(2).empty()) << "no audio after the new PLAY";
    EXPECT_EQ(opened_.load(), 1);
}

TEST_F(AudioStream, KeptCapturerReusedOnlyAtTheSameChannelCount) {
    auto kept = std::make_shared<ScriptedCapturer>(2);
    app_->kept_audio_capturer.value = kept;
    play(AudioParams{2, false, 5, false});
    Client client;
    ASSERT_FALSE(client.collect(1).empty());
    stop();
    EXPECT_EQ(opened_.load(), 0);
    EXPECT_EQ(kept->drains.load(), 1);
    EXPECT_EQ(app_->kept_audio_capturer.value, kept);

    play(AudioParams{8, false, 10, false});
    Client again;
    ASSERT_FALSE(again.collect(1).empty());
    stop();
    EXPECT_EQ(opened_.load(), 1);
    EXPECT_TRUE(logs_.saw("audio capturer channel count changed — reopening"));
    EXPECT_TRUE(logs_.saw("have=2 want=8"));
    EXPECT_EQ(app_->kept_audio_capturer.value.get(), last_.load());
}

// TEARDOWN then PLAY at once: the old stream sits in a silent capture wait
// holding the port; the new one takes the port over and the audio resumes.
TEST_F(AudioStream, PlayRightAfterTeardownResumes) {
    play(AudioParams{2, false, 5, false});
    Client client;
    ASSERT_FALSE(client.collect(2).empty());
    last_.load()->silent.store(true);
    std::this_thread::sleep_for(50ms);
    app_->audio_running.store(false);
    play(AudioParams{2, false, 5, false});
    ASSERT_EQ(ended_.front().wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(app_->audio_running.load()) << "the old stream lowered the new one's flag";
    std::optional<Bytes> first;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!first && std::chrono::steady_clock::now() < end) {
        client.ping();
        while (auto d = client.recv()) {
            if (Client::seq(*d) == 0) first = d;
            if (first) break;
        }
    }
    ASSERT_TRUE(first) << "no audio after the new PLAY";
    EXPECT_EQ(opened_.load(), 1);
    EXPECT_EQ(logs_.count("audio stream stopped"), 1u);
}

}  // namespace
