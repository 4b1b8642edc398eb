// Test support for the development pipeline: options, a decoder we did not
// write (ffprobe), log field lookup and a transport that tampers with the
// datagrams of the loopback.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.hpp"
#include "spike/options.hpp"
#include "strevalix/packet.hpp"
#include "strevalix/transport.hpp"

namespace sxtest {

inline strevalix_host::SpikeOptions synthetic_options(const std::filesystem::path& out,
                                                      strevalix_host::Codec codec) {
    strevalix_host::SpikeOptions o;
    o.out = out.string();
    o.bitrate = 2'000'000;
    o.width = 96;
    o.height = 64;
    o.fps = 10;
    o.seconds = 2;
    o.loopback = true;
    o.source = strevalix_host::SpikeSource::Synthetic;
    o.codec = codec;
    return o;
}

// ffprobe's view of the first video stream of a file, decoding every frame:
// codec_name, width, height, nb_read_frames.
inline std::map<std::string, std::string> probe(const std::filesystem::path& file) {
    auto r = run({"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                  "-show_entries", "stream=codec_name,width,height,nb_read_frames", "-of",
                  "default=noprint_wrappers=1", file.string()},
                 current_env());
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::string, std::string> fields;
    for (const auto& line : lines(r.out)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return fields;
}

// Captured log lines without their timestamps and line feeds.
inline std::vector<std::string> plain_lines(const std::vector<std::string>& captured) {
    std::vector<std::string> out;
    for (auto l : captured) {
        if (const auto z = l.find("Z "); z != std::string::npos) l.erase(0, z + 2);
        while (!l.empty() && l.back() == '\n') l.pop_back();
        out.push_back(std::move(l));
    }
    return out;
}

// The value of `key=` in a log line (up to the next space).
inline std::optional<std::string> field(const std::string& line, const std::string& key) {
    const auto at = line.find(" " + key + "=");
    if (at == std::string::npos) return std::nullopt;
    const auto begin = at + key.size() + 2;
    const auto end = line.find(' ', begin);
    return line.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

inline std::uint64_t file_size(const std::filesystem::path& p) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(p, ec);
    return ec ? 0 : n;
}

// Hands every datagram to `edit` before sending it on; a datagram for which
// `edit` returns false is dropped (and reported sent).
class TamperTransport : public strevalix::Transport {
  public:
    using Edit = std::function<bool(std::vector<std::uint8_t>&)>;
    TamperTransport(std::unique_ptr<strevalix::Transport> inner, Edit edit)
        : inner_(std::move(inner)), edit_(std::move(edit)) {}

    strevalix::Result<bool> send(strevalix::Datagram d) override {
        std::vector<std::uint8_t> copy(d.begin(), d.end());
        if (!edit_(copy)) return true;
        return inner_->send(copy);
    }
    strevalix::Result<std::optional<std::vector<std::uint8_t>>> recv() override {
        return inner_->recv();
    }

  private:
    std::unique_ptr<strevalix::Transport> inner_;
    Edit edit_;
};

inline strevalix::PacketHeader header_of(const std::vector<std::uint8_t>& d) {
    EXPECT_GE(d.size(), strevalix::PACKET_HEADER_LEN);
    return strevalix::PacketHeader::read(d.data());
}

}  // namespace sxtest
