// The end-to-end tests' frame: the host in a forked child, a paired
// client, the management API by curl, RTSP set-up and UDP gathering.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <future>
#include <numeric>
#include <regex>

#include "../mgmt/routes/pairing_client.hpp"
#include "env_guard.hpp"
#include "gs_client.hpp"
#include "host_child.hpp"
#include "host_process.hpp"
#include "process.hpp"

namespace gse2e_test {

using namespace std::chrono_literals;
using gse2e::Bytes;

constexpr const char* kUnified = "unified host: GameStream/Moonlight compat + native strevalix/1";
constexpr const char* kBase = "rtsp://127.0.0.1:48010";
const std::array<std::uint8_t, 16> kKey = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                                           0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};
constexpr std::int32_t kKeyId = -7;

const char* const kAnnounce =
    "v=0\r\n"
    "a=x-nv-video[0].clientViewportWd:640 \r\n"
    "a=x-nv-video[0].clientViewportHt:360 \r\n"
    "a=x-nv-video[0].maxFPS:30 \r\n"
    "a=x-nv-video[0].packetSize:1024 \r\n"
    "a=x-nv-vqos[0].bitStreamFormat:0 \r\n"
    "a=x-nv-vqos[0].fec.minRequiredFecPackets:2 \r\n"
    "a=x-nv-audio.surround.numChannels:2 \r\n"
    "a=x-nv-aqos.packetDuration:5 \r\n"
    // Audio encryption asked for.
    "a=x-nv-general.featureFlags:32 \r\n";

struct MgmtReply {
    std::string code;
    std::string body;
};

// A request to the management API with the bearer token, by curl.
inline MgmtReply mgmt(const std::string& method, const std::string& path,
                      const std::string& json = "") {
    std::vector<std::string> argv = {"/usr/bin/curl",
                                     "-ksS",
                                     "--noproxy",
                                     "*",
                                     "--max-time",
                                     "20",
                                     "-X",
                                     method,
                                     "-H",
                                     std::string("Authorization: Bearer ") + gse2e::kMgmtToken,
                                     "-w",
                                     "\n%{http_code}"};
    if (!json.empty()) {
        argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data", json});
    }
    argv.push_back("https://127.0.0.1:47990/api/v1" + path);
    const auto r = sxtest::run(argv, sxtest::current_env());
    const auto cut = r.out.rfind('\n');
    if (cut == std::string::npos) return {"", r.out + r.err};
    return {r.out.substr(cut + 1), r.out.substr(0, cut)};
}

inline std::string hex(const std::array<std::uint8_t, 16>& key) {
    std::string out;
    for (const auto b : key) out += fmt::format("{:02x}", b);
    return out;
}

inline std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Pings `udp` (unless it pings on its own) until datagrams come, then
// gathers until `enough` says so or `limit` passes; `got` holds what came
// before.
inline std::vector<Bytes> gather(const gse2e::UdpClient& udp,
                                 const std::function<bool(const std::vector<Bytes>&)>& enough,
                                 std::chrono::milliseconds limit = 30s,
                                 std::vector<Bytes> got = {}) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline && !enough(got)) {
        if (got.empty() && !udp.pinging()) udp.ping();
        auto more = udp.drain(100ms, 4096);
        got.insert(got.end(), std::make_move_iterator(more.begin()),
                   std::make_move_iterator(more.end()));
    }
    return got;
}

// The time from `since` until the first whole frame on `udp`, looked for
// after every few milliseconds of datagrams, and the datagrams that brought
// it; pings every 100 ms until datagrams come, unless `udp` pings on its own.
struct FirstPicture {
    std::optional<std::chrono::steady_clock::duration> after;
    std::vector<Bytes> datagrams;
};
inline FirstPicture first_picture(const gse2e::UdpClient& udp,
                                  std::chrono::steady_clock::time_point since,
                                  std::chrono::milliseconds limit = 30s) {
    FirstPicture out;
    std::chrono::steady_clock::time_point pinged{};
    for (auto now = std::chrono::steady_clock::now(); now < since + limit;
         now = std::chrono::steady_clock::now()) {
        if (out.datagrams.empty() && !udp.pinging() && now - pinged >= 100ms) {
            udp.ping();
            pinged = now;
        }
        auto more = udp.drain(2ms, 4096);
        if (more.empty()) continue;
        out.datagrams.insert(out.datagrams.end(), std::make_move_iterator(more.begin()),
                             std::make_move_iterator(more.end()));
        if (!gse2e::reassemble(out.datagrams, {}).frames.empty()) {
            out.after = std::chrono::steady_clock::now() - since;
            break;
        }
    }
    return out;
}

inline std::set<std::uint32_t> frames_of(const std::vector<Bytes>& datagrams) {
    std::set<std::uint32_t> out;
    for (const auto& d : datagrams) {
        if (d.size() >= 32) out.insert(gse2e::frame_index(d));
    }
    return out;
}

// The synthetic picture: a uniform background with one band of white rows
// (height / 20 of them). True when the decoded luma shows that, or the
// background is too bright to tell the band apart. Against a bright
// background the coded band's edge rows may fall below the threshold, a
// few more than the three its count allows otherwise; which backgrounds a
// test's pictures have depends on how many the source made before.
inline bool shows_band(const gse2e::Picture& p, std::string& why) {
    std::vector<double> rows;
    for (int y = 0; y < p.height; ++y) {
        const auto* row = p.luma.data() + static_cast<std::ptrdiff_t>(y) * p.width;
        rows.push_back(std::accumulate(row, row + p.width, 0.0) / p.width);
    }
    auto sorted = rows;
    std::sort(sorted.begin(), sorted.end());
    const double background = sorted[sorted.size() / 2];
    if (background > 190) return true;
    std::vector<int> bright;
    for (int y = 0; y < p.height; ++y) {
        if (rows[static_cast<std::size_t>(y)] > background + 30)
            bright.push_back(y);
        else if (std::abs(rows[static_cast<std::size_t>(y)] - background) > 8) {
            why = fmt::format("row {} is {} against a background of {}", y,
                              rows[static_cast<std::size_t>(y)], background);
            return false;
        }
    }
    const int want = p.height / 20;
    if (bright.empty() || std::abs(static_cast<int>(bright.size()) - want) > want / 3 ||
        bright.back() - bright.front() + 1 != static_cast<int>(bright.size())) {
        why = fmt::format("{} bright rows from {}, want one band of {}", bright.size(),
                          bright.empty() ? -1 : bright.front(), want);
        return false;
    }
    return true;
}

class GsEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override { start({}); }
    void start(const std::map<std::string, std::string>& env) {
        // Forked before this test starts any thread.
        host = std::make_unique<sxtest::HostProcess>(
            [this, env] { return gse2e::serve_child(cfg(), env); }, tmp.path() / "host.log");
        await_host();
    }
    // Once the host says it runs: a client certificate, and the HTTP port
    // answering.
    void await_host() {
        ASSERT_TRUE(host->wait_for(kUnified)) << host->log();
        const auto made =
            sxtest::run({"/usr/bin/openssl", "req", "-x509", "-nodes", "-days", "2", "-subj",
                         "/CN=e2e", "-newkey", "rsa:2048", "-keyout",
                         (tmp.path() / "c.key").string(), "-out", (tmp.path() / "c.crt").string()},
                        sxtest::current_env());
        ASSERT_EQ(made.status, 0) << made.err;
        client = std::make_unique<sxtest::PairingClient>("e2e", tmp.path() / "c.crt",
                                                         tmp.path() / "c.key");
        ASSERT_TRUE(sxtest::wait_until(
            [&] { return client->fetch("/serverinfo?uniqueid=e2e", false).http_status == 200; },
            30s, 50ms))
            << host->log();
    }
    void TearDown() override {
        if (host && host->running()) {
            host->signal(SIGTERM);
            const auto status = host->wait_exit(30s);
            EXPECT_EQ(status, std::optional<int>(0)) << host->log();
        }
    }
    std::filesystem::path cfg() const { return tmp.path() / "cfg"; }

    // Pairs with the PIN handed over by the management API.
    void pair() {
        auto verdict = std::async(std::launch::async, [&] { return client->pair("4271"); });
        bool handed = false;
        for (int i = 0; i < 200 && !handed; ++i) {
            handed = mgmt("POST", "/pair/pin", R"({"pin":"4271"})").code == "204";
            if (!handed) std::this_thread::sleep_for(100ms);
        }
        EXPECT_TRUE(handed) << host->log();
        ASSERT_EQ(verdict.get(), 1) << host->log();
        ASSERT_TRUE(client->host_checked());
    }

    // Another paired client, at `ip` (a loopback address of this namespace)
    // with a certificate of its own, that launches with `with_key`: every
    // request and ping from here on is that client's.
    void pair_another_client(const std::string& ip, const std::array<std::uint8_t, 16>& with_key) {
        const auto crt = tmp.path() / (ip + ".crt"), pem = tmp.path() / (ip + ".key");
        const auto made = sxtest::run(
            {"/usr/bin/openssl", "req", "-x509", "-nodes", "-days", "2", "-subj", "/CN=e2e-" + ip,
             "-newkey", "rsa:2048", "-keyout", pem.string(), "-out", crt.string()},
            sxtest::current_env());
        ASSERT_EQ(made.status, 0) << made.err;
        client = std::make_unique<sxtest::PairingClient>("e2e-" + ip, crt, pem);
        client->source_address = ip;
        ASSERT_NO_FATAL_FAILURE(pair());
        source = ip;
        key = with_key;
        sealing = gse2e::RtspSealing{with_key, 0};
    }

    // With `corever`, as the client library asks: the session URL is
    // "rtspenc://" and RTSP is sealed from here on.
    void launch(unsigned appid = 1, bool corever = false) {
        const auto reply = client->fetch("/launch?uniqueid=e2e&appid=" + std::to_string(appid) +
                                             "&mode=640x360x30&rikey=" + hex(key) + "&rikeyid=" +
                                             std::to_string(kKeyId) + (corever ? "&corever=1" : ""),
                                         true);
        ASSERT_EQ(reply.http_status, 200);
        expect_session_url(reply.body, corever);
    }
    void expect_session_url(const std::string& body, bool corever) {
        const std::string url = corever ? "<sessionUrl0>rtspenc://" : "<sessionUrl0>rtsp://";
        ASSERT_NE(body.find(url), std::string::npos) << body;
        sealed_rtsp = corever;
    }

    // The request goes sealed while the launch said "rtspenc://", to the
    // URL the launch named, as the client library sends it.
    gse2e::RtspReply rtsp(const std::string& method, const std::string& uri,
                          const std::string& body = "") {
        if (!sealed_rtsp) return gse2e::rtsp(method, uri, ++cseq, session, body, nullptr, source);
        const std::string sealed_uri = uri.starts_with("rtsp://") ? "rtspenc" + uri.substr(4) : uri;
        return gse2e::rtsp(method, sealed_uri, ++cseq, session, body, &sealing, source);
    }

    // OPTIONS, DESCRIBE, SETUP of the three streams (in one connection each,
    // in the client library's order: audio, video, control), ANNOUNCE when
    // `announce`. As the client library, the client pings the audio port
    // from a new socket (audio_udp) right after the audio SETUP, and every
    // 500 ms from then on (holding its second ping for `audio_hold`, see
    // UdpClient::keep_pinging).
    void setup(bool announce, const std::string& announce_body = kAnnounce) {
        const auto options = rtsp("OPTIONS", kBase);
        ASSERT_EQ(options.curl_code, 0) << host->log();
        EXPECT_EQ(options.status, 200);
        EXPECT_EQ(options.header("Public"), "OPTIONS DESCRIBE SETUP ANNOUNCE PLAY TEARDOWN");
        const auto describe = rtsp("DESCRIBE", kBase);
        EXPECT_EQ(describe.status, 200);
        EXPECT_EQ(describe.body.size(), 377u);
        EXPECT_NE(describe.body.find("a=rtpmap:98 AV1/90000\r\n"), std::string::npos);
        const auto flag = describe.body.find("a=x-ss-general.encryptionRequested:");
        ASSERT_NE(flag, std::string::npos) << describe.body;
        sealed_control = describe.body[flag + 35] == '1';
        const std::pair<const char*, const char*> streams[] = {
            {"audio/0/0", "48000"}, {"video/0/0", "47998"}, {"control/13/0", "47999"}};
        for (const auto& [name, port] : streams) {
            const auto r = rtsp("SETUP", std::string(kBase) + "/streamid=" + name);
            EXPECT_EQ(r.status, 200) << name;
            EXPECT_EQ(r.header("Transport"), std::string("server_port=") + port);
            if (std::string(port) == "47999") connect_data = gse2e::connect_data(r);
            const std::string id = r.header("Session");
            session = id.substr(0, id.find(';'));
            if (std::string_view(name).starts_with("video"))
                video_ping = r.header("X-SS-Ping-Payload");
            if (std::string_view(name).starts_with("audio")) {
                audio_ping = r.header("X-SS-Ping-Payload");
                audio_udp = std::make_unique<gse2e::UdpClient>(48000, audio_ping, source);
                audio_udp->keep_pinging(audio_hold);
            }
        }
        EXPECT_FALSE(session.empty());
        for (const auto* ping : {&video_ping, &audio_ping}) {
            EXPECT_EQ(ping->size(), 16u) << *ping;
            EXPECT_EQ(ping->find_first_not_of("0123456789abcdefABCDEF"), std::string::npos)
                << *ping;
        }
        if (announce) {
            const auto a = rtsp("ANNOUNCE", std::string(kBase) + "/streamid=video", announce_body);
            EXPECT_EQ(a.status, 200) << host->log();
        }
    }

    sxtest::TempDir tmp;
    std::unique_ptr<sxtest::HostProcess> host;
    std::unique_ptr<sxtest::PairingClient> client;
    long cseq = 0;
    std::string session;
    // The ping payloads of the video and audio SETUP replies.
    std::string video_ping, audio_ping;
    // What the control SETUP handed out for the ENet CONNECT.
    std::uint32_t connect_data = 0;
    // The control stream is sealed (DESCRIBE's encryptionRequested).
    bool sealed_control = false;
    // RTSP is sealed under the launch key; the request count goes on across
    // launches, as the client library's does.
    bool sealed_rtsp = false;
    gse2e::RtspSealing sealing{kKey, 0};
    // The key the client launches with, and the address its requests and
    // pings come from.
    std::array<std::uint8_t, 16> key = kKey;
    std::string source = "127.0.0.1";
    // The socket the client pings the audio port from, from its audio SETUP.
    std::unique_ptr<gse2e::UdpClient> audio_udp;
    std::chrono::milliseconds audio_hold{0};
};

}  // namespace gse2e_test
