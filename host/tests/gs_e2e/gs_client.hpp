// A Moonlight-style client for the end-to-end tests, written from the
// protocol alone: RTSP over libcurl (one connection per request), the video
// stream reassembled by frame and FEC block (lost data packets rebuilt from
// the Cauchy parity rows over GF(2^8)), the audio stream decrypted with
// OpenSSL and decoded with libopus. It shares no code with the host.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace gse2e {

using Bytes = std::vector<std::uint8_t>;

// --- RTSP ---

struct RtspReply {
    int curl_code = -1;
    long status = 0;
    std::string headers;
    std::string body;
    // The value of header `name` (first match, case-insensitive), or "".
    std::string header(const std::string& name) const;
};

// The sealed RTSP of a client whose launch answered "rtspenc://" (it sent
// corever=1): the launch key and the number of its last request, one more
// for each request, as the client library counts.
struct RtspSealing {
    std::array<std::uint8_t, 16> key{};
    std::uint32_t sequence = 0;
};

// One RTSP request on a connection of its own to 127.0.0.1:48010. `stream`
// is the request's URI (SETUP names the stream in it); methods after SETUP
// carry `session`. Plain through libcurl; with `sealing`, written as the
// client library writes it, sealed under the key, and the reply opened
// under it (curl_code 0 once a reply opened, -1 otherwise). `source`: the
// local address the connection comes from (empty: the system's choice).
RtspReply rtsp(const std::string& method, const std::string& stream, long cseq,
               const std::string& session = "", const std::string& body = "",
               RtspSealing* sealing = nullptr, const std::string& source = "");

// A request as the client library writes it: the request line, CSeq,
// X-GS-ClientVersion and Host, the method's own headers, then the body.
std::string rtsp_request_text(const std::string& method, const std::string& uri, long cseq,
                              const std::string& session = "", const std::string& body = "");

// What the host sends back for `bytes` on a connection of its own to
// 127.0.0.1:48010, read until it closes (or 20 s pass).
struct RawExchange {
    std::string bytes;
    bool closed = false;
};
RawExchange rtsp_raw(const std::string& bytes, const std::string& source = "");

// --- UDP ---

// A UDP socket on an ephemeral port of a loopback address (`source`) that
// pings a host port with the payload the stream's SETUP reply gave
// ("X-SS-Ping-Payload").
class UdpClient {
  public:
    UdpClient(std::uint16_t host_port, std::string ping_payload,
              const std::string& source = "127.0.0.1");
    ~UdpClient();
    UdpClient(const UdpClient&) = delete;
    UdpClient& operator=(const UdpClient&) = delete;

    void ping() const;
    // Pings at once and then every 500 ms from a thread of its own until
    // destroyed, as the client library does for as long as it plays. With
    // `hold`, the second ping waits until the host has answered (or `hold`
    // has passed): whether the host heard the first ping then shows in
    // pings_before_answer().
    void keep_pinging(std::chrono::milliseconds hold = std::chrono::milliseconds(0));
    // Stops those pings, as a client that has left its stream does.
    void stop_pinging();
    bool pinging() const { return pinger_.joinable(); }
    // The pings sent when the host's first datagram arrived; 0 before.
    std::uint32_t pings_before_answer() const { return answered_after_.load(); }
    // The datagrams that arrive within `wait` (at most `max`).
    std::vector<Bytes> drain(std::chrono::milliseconds wait, std::size_t max) const;
    // The datagrams already queued, without waiting.
    std::vector<Bytes> drain_queued() const;

  private:
    // Notes the host's first datagram, when it has come.
    void note_answer(bool arrived) const;
    bool answered() const;

    int fd_ = -1;
    std::uint16_t host_port_;
    std::string payload_;
    mutable std::atomic<std::uint32_t> pings_ = 0;
    mutable std::atomic<std::uint32_t> answered_after_ = 0;
    std::jthread pinger_;
};

// --- video ---

// The fields of one received video packet.
struct VideoPacket {
    std::uint16_t seq = 0;
    std::uint32_t frame = 0;
    std::uint8_t flags = 0;
    unsigned block = 0, blocks = 1;
    unsigned shard = 0, data_shards = 0, percent = 0;
    Bytes bytes;
};
VideoPacket parse_video(const Bytes& datagram);
// The frame index of a video datagram (at least 32 bytes).
std::uint32_t frame_index(const Bytes& datagram);

// One access unit as the client rebuilt it.
struct VideoFrame {
    std::uint32_t index = 0;
    bool keyframe = false;
    Bytes payload;         // prefix stripped
    unsigned rebuilt = 0;  // data packets restored from parity
};

// The number of the first frame a client takes; earlier ones it drops.
inline constexpr std::uint32_t kFirstFrame = 1;

// What the reassembly made of a run of packets.
struct Reassembly {
    std::vector<VideoFrame> frames;   // complete frames, in index order
    std::set<std::uint32_t> lost;     // frames that could not be rebuilt
    std::vector<std::string> faults;  // malformed packets or inconsistent frames
    std::size_t dropped_early = 0;    // packets of frames before kFirstFrame
};

// Groups the packets by frame and block, dropping frames numbered before
// kFirstFrame as the client library does; erases the first data packet of
// every block of the frames in `erase` (when the block has parity) and
// rebuilds it, checking the rebuilt bytes against the erased ones.
Reassembly reassemble(const std::vector<Bytes>& datagrams, const std::set<std::uint32_t>& erase);

// The parity count of a block as Moonlight derives it from its percentage.
unsigned parity_count(unsigned data_shards, unsigned percent);

// Decodes H.264 access units in order with libavcodec; per decoded picture
// its size and luma plane (tightly packed).
struct Picture {
    int width = 0, height = 0;
    std::vector<std::uint8_t> luma;
};
std::vector<Picture> decode_h264(const std::vector<VideoFrame>& frames, std::string& error);

// Whether `payload` is one BGRx picture of the synthetic pattern at
// `width` x `height`: every byte of the picture one value, but for a band of
// height / 20 white rows that starts on a multiple of six rows. `why` says
// what differs.
bool is_synthetic_picture(const Bytes& payload, unsigned width, unsigned height, std::string& why);

// --- audio ---

struct AudioPacket {
    std::uint8_t payload_type = 0;
    std::uint16_t seq = 0;
    std::uint32_t timestamp = 0;
    Bytes payload;
};
std::optional<AudioPacket> parse_audio(const Bytes& datagram);

// AES-128-CBC with the launch key, IV from key id + sequence number; the
// Opus packet, or nothing when the padding does not check out.
std::optional<Bytes> decrypt_audio(const std::array<std::uint8_t, 16>& key, std::uint32_t key_id,
                                   const AudioPacket& packet);

// The ciphertext of data packet `lost` of a four-packet audio block rebuilt
// from the first parity shard and the other three ciphertexts (the RS(4, 2)
// code over GF(2^8) GameStream clients use for surround audio).
Bytes rebuild_audio(const std::array<Bytes, 4>& ciphertexts, int lost, const Bytes& parity0);

// Decodes Opus packets at 48 kHz: stereo with a plain decoder, more channels
// with a multistream decoder of `streams`, `coupled` and `mapping`; the
// interleaved samples.
struct OpusLayout {
    int channels = 2, streams = 1, coupled = 1;
    std::vector<unsigned char> mapping = {0, 1};
};
std::vector<float> decode_opus(const std::vector<Bytes>& packets, const OpusLayout& layout,
                               std::string& error);

// The dominant frequency of one channel of interleaved samples, by counting
// rising zero crossings, and its RMS.
struct ToneFacts {
    double hz = 0;
    double rms = 0;
};
ToneFacts tone_of(const std::vector<float>& interleaved, int channels, int channel);

// --- control (ENet) ---

// The sealed wrapper of a control message as Moonlight builds it: AES-128-GCM
// under the launch key, IV = sequence (little-endian), six zero bytes, 'C',
// 'C'; tag before ciphertext; no additional data.
Bytes seal_control(const std::array<std::uint8_t, 16>& key, std::uint32_t seq,
                   const Bytes& plaintext);

// The control SETUP reply's "X-SS-Connect-Data", read as the client library
// reads it (strtoul with base 0); 0 when absent.
std::uint32_t connect_data(const RtspReply& setup);

// An ENet connection to the control port 47999 on loopback.
class ControlClient {
  public:
    explicit ControlClient(const std::array<std::uint8_t, 16>& key);
    ~ControlClient();
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    // Connects with DATA in the CONNECT, as the client library sends the
    // control SETUP's X-SS-Connect-Data.
    bool connect(std::chrono::milliseconds limit, std::uint32_t data);
    // Sends `plaintext` sealed, reliably on channel 0, and flushes.
    void send(const Bytes& plaintext);
    // Sends `bytes` as they are (an unsealed message), on CHANNEL (0 or 1).
    void send_raw(const Bytes& bytes, std::uint8_t channel = 0);
    // Services the connection for `wait`; the packets received.
    std::vector<Bytes> service(std::chrono::milliseconds wait);
    // Leaves as the client library does; true when the host acknowledged
    // the DISCONNECT.
    bool disconnect();
    // The local UDP port of the connection.
    std::uint16_t local_port() const;

  private:
    std::array<std::uint8_t, 16> key_;
    std::uint32_t seq_ = 0;
    void* host_ = nullptr;
    void* peer_ = nullptr;
};

}  // namespace gse2e
