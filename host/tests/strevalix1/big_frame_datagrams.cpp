// Writes the sealed datagrams of one big keyframe as the send thread puts
// them on the wire while a loss report has raised the recovery to 50 % and
// the Welcome said 10 %, for a client we did not write to reassemble
// (tests/native_client/sealed-big-frame).
//
//   big_frame_datagrams DIR BYTES
//
// DIR/welcome.bin: the 66-byte Welcome (fresh key and salt);
// DIR/datagrams.bin: every datagram in sending order, each as a 16-bit
// little-endian length and the datagram. The frame holds BYTES bytes,
// byte i = ((i × 2654435761) >> 13) mod 256, timestamp 77, flags 5.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "strevalix/messages.hpp"
#include "strevalix/session.hpp"
#include "strevalix1/control_loop.hpp"
#include "strevalix1/send_thread.hpp"

namespace {

namespace s1 = strevalix_host::strevalix1;
namespace sx = strevalix;
namespace chan = strevalix_host::chan;

// A transport that appends every datagram to a file.
class FileTransport : public sx::Transport {
  public:
    explicit FileTransport(const std::string& path) : out_(path, std::ios::binary) {}
    bool ok() const { return out_.good(); }

    sx::Result<bool> send(sx::Datagram d) override {
        const unsigned char len[2] = {static_cast<unsigned char>(d.size() & 0xFF),
                                      static_cast<unsigned char>(d.size() >> 8)};
        out_.write(reinterpret_cast<const char*>(len), 2);
        out_.write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
        if (!out_) return sx::fail(sx::StrevalixError::io(sx::IoError::from_errno(EIO)));
        return true;
    }
    sx::Result<std::optional<std::vector<std::uint8_t>>> recv() override {
        return std::optional<std::vector<std::uint8_t>>{};
    }

  private:
    std::ofstream out_;
};

int run(const std::string& dir, std::size_t bytes) {
    sx::Welcome w;
    std::random_device rd;
    for (auto& b : w.key) b = static_cast<std::uint8_t>(rd() | 1);
    w.nonce_salt = rd();
    {
        const auto body = w.encode();
        std::ofstream f(dir + "/welcome.bin", std::ios::binary);
        f.write(reinterpret_cast<const char*>(body.data()), body.size());
        if (!f) {
            std::fprintf(stderr, "cannot write %s/welcome.bin\n", dir.c_str());
            return 1;
        }
    }
    auto file = std::make_unique<FileTransport>(dir + "/datagrams.bin");
    if (!file->ok()) {
        std::fprintf(stderr, "cannot write %s/datagrams.bin\n", dir.c_str());
        return 1;
    }
    auto session = sx::Session::create(w.to_config(sx::Role::Host), std::move(file));
    if (!session) {
        std::fprintf(stderr, "session: %s\n", session.error().message());
        return 1;
    }
    auto frames = chan::bounded<s1::FrameMsg>(s1::kFrameQueue);
    auto probes = chan::bounded<sx::ProbeRequest>(s1::kProbeRequestQueue);
    auto results = strevalix_host::async_queue::make<sx::ProbeResult>();
    s1::SendStart start;
    start.session = std::move(*session);
    start.frames = std::move(frames.receiver);
    start.probe_requests = std::move(probes.receiver);
    start.probe_results = std::move(results.sender);
    start.stop = std::make_shared<std::atomic<bool>>(false);
    // What the control loop stores after a report of 35 % loss.
    start.fec = std::make_shared<std::atomic<std::uint8_t>>(s1::adaptive_fec_pct(350'000));
    auto thread = s1::start_send_thread(std::move(start));
    if (!thread) {
        std::fprintf(stderr, "send thread: %s\n", thread.error().message().c_str());
        return 1;
    }
    s1::FrameMsg f;
    f.data.resize(bytes);
    for (std::size_t i = 0; i < bytes; ++i)
        f.data[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
    f.deadline = std::chrono::steady_clock::now();  // back to back: nothing to pace for a file
    f.timestamp_ns = 77;
    f.flags = 5;
    const bool sent = frames.sender.send(std::move(f)) == chan::SendStatus::sent;
    frames.sender.reset();
    thread->join();
    if (!sent) {
        std::fprintf(stderr, "the send thread ended before taking the frame\n");
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s DIR BYTES\n", argv[0]);
        return 2;
    }
    return run(argv[1], std::strtoull(argv[2], nullptr, 10));
}
