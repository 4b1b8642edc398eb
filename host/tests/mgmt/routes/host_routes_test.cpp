// The host, status and compositor routes, and which certificates open
// which routes without the token.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "config.hpp"
#include "mgmt/host_routes.hpp"
#include "routes_fixture.hpp"
#include "vdisplay/compositor.hpp"
#include "vdisplay/session_scan.hpp"
#include "vdisplay/support.hpp"
#include "version.hpp"

namespace sxtest {
namespace {

namespace fs = std::filesystem;
namespace mgmt = strevalix_host::mgmt;
using nlohmann::json;
using strevalix_host::vdisplay::Compositor;

// Compares the host, status and compositor answers with exact JSON, and checks which client
// certificates are accepted in place of the token. Tests on the RoutesTest fixtures call start()
// and go through HTTP, while the two plain TESTs hand made-up input straight to the handler
// functions. The status test edits the shared application state between requests, and the
// compositor test edits environment variables, PATH contents and the KWin probe, so an answer kept
// from an earlier request would fail them.
constexpr const char* BAD =
    R"x({"error":"missing or invalid credentials (a paired client cert, or a bearer token)"})x";

// Converts the certificate file to DER with openssl, since the paired list holds DER bytes. The
// output is named after the input's stem, so two certificates with the same stem would share one
// file in dir.
strevalix_host::CertDer der_of(const ClientCert& cert, const fs::path& dir) {
    const auto der = dir / (cert.cert.stem().string() + ".der");
    const auto r = run({"/usr/bin/openssl", "x509", "-in", cert.cert.string(), "-outform", "DER",
                        "-out", der.string()},
                       current_env());
    EXPECT_EQ(r.status, 0) << r.err;
    std::ifstream in(der, std::ios::binary);
    // istreambuf_iterator reads raw bytes and skips no whitespace, which matters for binary data;
    // the empty braces are the end-of-stream iterator.
    return strevalix_host::CertDer(std::istreambuf_iterator<char>(in), {});
}

// Holds borrowed pointers, so the strings and certificates must outlive the rows. A null cert
// means that the request carries no client certificate.
struct CertRow {
    const char* method;
    const char* path;
    const ClientCert* cert;
    unsigned status;
};

// A paired native certificate opens four GET routes. The allowance depends on method and path
// together: GET on the status route is 200, HEAD on the same path is 401. POST on the host route
// is also 401, so the credentials are judged before the method.
TEST_F(RoutesTest, PairedNativeCertificateReadsOnlyTheOpenGetRoutes) {
    start();
    // The other certificate is paired for GameStream only: that grants nothing here.
    app().paired_certs.reset({{der_of(untrusted, dir.path())}, false});
    // Kept in a named variable because a row below stores its c_str(); a temporary string would
    // leave that pointer dangling.
    const std::string fp_path = "/api/v1/native/clients/" + trusted.fingerprint;
    const std::vector<CertRow> rows = {
        {"GET", "/api/v1/host", &trusted, 200},
        {"GET", "/api/v1/status", &trusted, 200},
        {"GET", "/api/v1/compositors", &trusted, 200},
        {"GET", "/api/v1/native/clients", &trusted, 200},
        {"HEAD", "/api/v1/status", &trusted, 401},
        {"POST", "/api/v1/host", &trusted, 401},
        {"DELETE", fp_path.c_str(), &trusted, 401},
        {"GET", "/api/v1/native/pair", &trusted, 401},
        {"GET", "/api/v1/native/pending", &trusted, 401},
        {"POST", "/api/v1/native/pair/arm", &trusted, 401},
        {"GET", "/api/v1/host", &untrusted, 401},
        {"GET", "/api/v1/status", &untrusted, 401},
        {"GET", "/api/v1/native/clients", &untrusted, 401},
        {"GET", "/api/v1/compositors", nullptr, 401},
    };
    for (const auto& row : rows) {
        // HEAD has no body to check, and the document has no POST on /host.
        const bool documented =
            row.method != std::string("HEAD") &&
            !(row.method == std::string("POST") && row.path == std::string("/api/v1/host"));
        // The second argument is false for the two kinds of request that cannot be held against
        // the API document. The comparisons above wrap one side in std::string, as == on two char
        // pointers would compare addresses.
        const Curl c = call({.method = row.method, .path = row.path, .cert = row.cert}, documented);
        EXPECT_EQ(c.status, row.status) << row.method << " " << row.path;
        // A certificate paired elsewhere, a missing one and a route closed to certificates all get
        // the same text, so the answer does not tell which reason applied.
        if (row.status == 401 && std::string(row.method) != "HEAD") {
            EXPECT_EQ(c.body, BAD) << row.method << " " << row.path;
        }
    }
    // The deletion was refused: the client is still paired.
    EXPECT_TRUE(native->is_paired(trusted.fingerprint));
    // The token sees the GameStream pairing in the count.
    EXPECT_EQ(json::parse(get("/api/v1/status").body)["paired_clients"], 1);
}

// Started without the native store, there is nothing to look the certificate up in. The same
// certificate that opens these three paths in the test above must then get 401.
TEST_F(RoutesTest, WithoutANativeStoreNoCertificateOpensAnything) {
    start(false);
    for (const char* path : {"/api/v1/host", "/api/v1/status", "/api/v1/native/clients"}) {
        const Curl c = call({.path = path, .cert = &trusted});
        EXPECT_EQ(c.status, 401u) << path;
        EXPECT_EQ(c.body, BAD) << path;
    }
}

TEST_F(RoutesTest, HostInfoReportsIdentityVersionsCodecsAndPorts) {
    start();
    const Curl c = get("/api/v1/host");
    ASSERT_EQ(c.status, 200u);
    EXPECT_EQ(c.headers.at("content-type"), "application/json");
    // Comparing the whole text also fixes the order of the keys. The version is taken from the
    // constant, so a version change does not break the test, while the other values are spelled
    // out.
    EXPECT_EQ(c.body,
              std::string(R"({"hostname":"test-host","uniqueid":"0123","local_ip":"127.0.0.1",)") +
                  R"("version":")" + strevalix_host::VERSION +
                  R"(","abi_version":2,"app_version":"7.1.431.-1","gfe_version":"3.23.0.74",)"
                  R"("codecs":["h264","h265","av1"],"ports":{"mgmt":47990,"http":47989,)"
                  R"("https":47984,"rtsp":48010,"video":47998,"control":47999,"audio":48000}})");
}

// Calls the handler without a server. The management port comes from MgmtState and the other ports
// from the host data inside AppState, so different made-up numbers (12345, 1 and 2) show a mix-up
// between them.
TEST(HostInfo, AddressesInTheirUsualFormAndTheManagementPortAsBound) {
    struct Row {
        strevalix_host::IpAddress ip;
        const char* text;
    };
    strevalix_host::IpAddress v6;
    v6.v6 = true;
    // The text form drops leading zeros and shortens the run of zero groups: 0xfd, 0x12 gives
    // "fd12", the zeros become "::", and the last byte gives "1".
    const std::uint8_t bytes[16] = {0xfd, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
    std::copy(std::begin(bytes), std::end(bytes), v6.bytes);
    const Row rows[] = {
        {strevalix_host::IpAddress::v4(192, 168, 1, 20), "192.168.1.20"},
        {v6, "fd12::1"},
    };
    for (const auto& row : rows) {
        // A fresh state for each row, so nothing carries over from the previous address.
        mgmt::MgmtState state;
        state.app = std::make_shared<strevalix_host::AppState>();
        state.app->host.local_ip = row.ip;
        state.app->host.http_port = 1;
        state.app->host.https_port = 2;
        state.mgmt_port = 12345;
        const auto r = mgmt::get_host_info(state);
        EXPECT_EQ(r.status, 200u);
        const json body = json::parse(r.body);
        EXPECT_EQ(body["local_ip"], row.text);
        EXPECT_EQ(body["ports"]["mgmt"], 12345);
        EXPECT_EQ(body["ports"]["http"], 1);
        EXPECT_EQ(body["ports"]["https"], 2);
    }
}

// Goes from an idle host to a partly running and then a changed one, with the server up
// throughout. Each answer must reflect the values at the time of its request.
TEST_F(RoutesTest, StatusReadsEveryMemberOfTheSharedState) {
    start();
    const auto der = der_of(untrusted, dir.path());
    // The same certificate paired twice counts twice.
    app().paired_certs.reset({{der, der}, false});
    // Before any launch, session and stream are present as null rather than left out.
    EXPECT_EQ(get("/api/v1/status").body,
              R"({"video_streaming":false,"audio_streaming":false,"pin_pending":false,)"
              R"("paired_clients":2,"session":null,"stream":null})");

    // A negotiated stream whose video has not started.
    {
        // Each mutex is taken in a block of its own and released before the request, so the test
        // never holds both and cannot block the handler.
        std::lock_guard lock(app().launch_session.mutex);
        strevalix_host::LaunchSession s;
        // The launch asks for 2560x1440 at 120 and the stream below is 1920x1080 at 60. The values
        // differ so that a handler reading one in place of the other would be noticed.
        s.width = 2560;
        s.height = 1440;
        s.fps = 120;
        app().launch_session.value = s;
    }
    {
        std::lock_guard lock(app().negotiated_stream.mutex);
        app().negotiated_stream.value = strevalix_host::StreamConfig{
            .width = 1920,
            .height = 1080,
            .fps = 60,
            .packet_size = 1392,
            .bitrate_kbps = 20000,
            .codec = strevalix_host::ApiCodec::H265,
            .min_fec = 2,
        };
    }
    // The video flag stays false on purpose: the stream must be reported as soon as it is
    // negotiated, not when the video starts.
    app().audio_running = true;
    // The counter is set by hand; no handshake is waiting. The answer turns it into a boolean, and
    // the value 3 further down must also read as true, not as a number.
    app().pin_gate.waiting = 1;
    EXPECT_EQ(get("/api/v1/status").body,
              R"({"video_streaming":false,"audio_streaming":true,"pin_pending":true,)"
              R"("paired_clients":2,"session":{"width":2560,"height":1440,"fps":120},)"
              R"("stream":{"width":1920,"height":1080,"fps":60,"bitrate_kbps":20000,)"
              R"("packet_size":1392,"min_fec":2,"codec":"h265"}})");

    app().video_running = true;
    app().pin_gate.waiting = 3;
    {
        std::lock_guard lock(app().launch_session.mutex);
        app().launch_session.value.reset();
    }
    {
        std::lock_guard lock(app().negotiated_stream.mutex);
        // The arrow is valid because the stream was set above and is not reset. Session and stream
        // are independent: clearing the launch leaves the stream in the answer.
        app().negotiated_stream.value->codec = strevalix_host::ApiCodec::Av1;
    }
    const json s = json::parse(get("/api/v1/status").body);
    EXPECT_EQ(s["video_streaming"], true);
    EXPECT_EQ(s["pin_pending"], true);
    EXPECT_TRUE(s["session"].is_null());
    EXPECT_EQ(s["stream"]["codec"], "av1");

    // Paired native clients are not GameStream pairings.
    ASSERT_TRUE(native->add("tablet", fingerprint_of('b')).has_value());
    // Adding a native client leaves the count at 2, the two GameStream entries from the start of
    // the test.
    EXPECT_EQ(json::parse(get("/api/v1/status").body)["paired_clients"], 2);
}

// Compositor detection as it runs on this machine, steered like the
// detection tests steer it: session variables, a stand-in gamescope on
// PATH, the KWin probe (the real one finds no socket here).
class CompositorRoutesTest : public RoutesTest {
  protected:
    // The two ASSERTs guard the premise of the tests: a configured compositor or a live session
    // would decide the result before the variables set here could. A fatal failure in SetUp keeps
    // the test body from running.
    void SetUp() override {
        RoutesTest::SetUp();
        ASSERT_FALSE(strevalix_host::CFG->compositor.has_value())
            << "STREVALIX_COMPOSITOR is set for this test";
        ASSERT_FALSE(strevalix_host::vdisplay::detect_active_session().kind.has_value())
            << "a compositor runs in this process namespace; run under private-run";
        vars.set("PATH", bin.path().string());
        vars.unset("WAYLAND_SOCKET");
        // Points at a socket that does not exist, so a connection attempt fails. WAYLAND_SOCKET is
        // removed because the Wayland client library would prefer it to the display name.
        vars.set("WAYLAND_DISPLAY", (bin.path() / "no-wayland-0").string());
        strevalix_host::vdisplay::install_kwin_probe(nullptr);
    }
    void TearDown() override {
        RoutesTest::TearDown();
        strevalix_host::vdisplay::install_kwin_probe(nullptr);
    }
    TempDir bin;
    vdtest::SessionVars vars;
};

// One environment and the answer expected for it. Availability and default are separate facts: a
// desktop whose compositor does not answer is still the default, and gamescope can be available
// without being the default.
struct CompositorCase {
    const char* what;
    std::optional<std::string> desktop;
    std::optional<std::string> swaysock;
    std::optional<int> gamescope_exit;  // nullopt: not installed
    bool kwin_probe_ok;
    // available, default per entry, in the answer's order: kwin, gamescope,
    // mutter, wlroots.
    std::array<std::pair<bool, bool>, 4> want;
};

std::string compositor_body(const std::array<std::pair<bool, bool>, 4>& want) {
    // The rows end after the label's comma, so the two flags can be appended. The last one needs
    // the x delimiter, because its label contains a closing parenthesis followed by a quote, which
    // would end a plain raw string.
    const char* rows[] = {R"({"id":"kwin","label":"KWin / KDE Plasma",)",
                          R"({"id":"gamescope","label":"gamescope",)",
                          R"({"id":"mutter","label":"Mutter / GNOME",)",
                          R"x({"id":"wlroots","label":"wlroots (Sway / Hyprland)",)x"};
    std::string out = "[";
    for (std::size_t i = 0; i < 4; ++i) {
        if (i) out += ",";
        out += rows[i];
        out += std::string(R"("available":)") + (want[i].first ? "true" : "false") +
               R"(,"default":)" + (want[i].second ? "true" : "false") + "}";
    }
    return out + "]";
}

// One server handles the whole table, so a detection result kept from one case would give the
// wrong answer in the next.
TEST_F(CompositorRoutesTest, EveryRequestDetectsAfresh) {
    start();
    // With sway, gamescope's exit code 0 makes it available while wlroots is the default. In the
    // second KDE case gamescope is present but exits with 1, so it counts as unavailable. An
    // unknown desktop such as "Unity" yields no default at all.
    const std::vector<CompositorCase> cases = {
        {"sway session with gamescope installed",
         "sway",
         "/run/user/0/sway-ipc.sock",
         0,
         false,
         {{{false, false}, {true, false}, {false, false}, {true, true}}}},
        {"KDE desktop whose KWin does not answer",
         "KDE",
         std::nullopt,
         std::nullopt,
         false,
         {{{false, true}, {false, false}, {false, false}, {false, false}}}},
        {"KDE desktop with KWin ready",
         "KDE",
         std::nullopt,
         1,
         true,
         {{{true, true}, {false, false}, {false, false}, {false, false}}}},
        {"GNOME desktop",
         "ubuntu:GNOME",
         std::nullopt,
         std::nullopt,
         false,
         {{{false, false}, {false, false}, {true, true}, {false, false}}}},
        {"nothing resolvable, gamescope installed",
         std::nullopt,
         std::nullopt,
         0,
         false,
         {{{false, false}, {true, false}, {false, false}, {false, false}}}},
        {"nothing at all",
         "Unity",
         std::nullopt,
         std::nullopt,
         false,
         {{{false, false}, {false, false}, {false, false}, {false, false}}}},
    };
    const auto args = bin.path() / "args";
    for (const auto& c : cases) {
        // Clears what the previous case left. Without removing args, an old file could pass for
        // proof that the probe ran; remove() does not mind a missing file.
        fs::remove(bin.path() / "gamescope");
        fs::remove(args);
        if (c.gamescope_exit) {
            vdtest::write_file((bin.path() / "gamescope").string(),
                               "#!/bin/sh\necho \"$@\" > \"" + args.string() + "\"\nexit " +
                                   std::to_string(*c.gamescope_exit) + "\n",
                               0755);
        }
        vars.set("XDG_CURRENT_DESKTOP", c.desktop);
        vars.set("SWAYSOCK", c.swaysock);
        // The unary plus turns the lambda into a function pointer; without it the conditional
        // would have no common type for the lambda and nullptr.
        strevalix_host::vdisplay::install_kwin_probe(
            c.kwin_probe_ok ? +[]() -> strevalix_host::Result<void> { return {}; } : nullptr);
        const Curl got = call({.path = "/api/v1/compositors", .cert = &trusted});
        EXPECT_EQ(got.status, 200u) << c.what;
        EXPECT_EQ(got.body, compositor_body(c.want)) << c.what;
        if (c.gamescope_exit) {
            // echo ends its line with a newline, so the recorded text shows that gamescope was run
            // with the single argument --version.
            EXPECT_EQ(vdtest::read_file(args.string()), "--version\n")
                << c.what << ": the probe ran for this request";
        }
    }
}

// Works without detection: the usable list and the chosen compositor are plain arguments. With
// Kwin and Gamescope usable and Mutter chosen, entry 2 is the default although it is not
// available.
TEST(CompositorEntries, AResolvedCompositorIsTheDefaultEvenWhenNotUsable) {
    const std::vector<Compositor> usable = {Compositor::Kwin, Compositor::Gamescope};
    const json both = json::parse(mgmt::compositor_entries(usable, Compositor::Kwin).dump());
    const json elsewhere = json::parse(mgmt::compositor_entries(usable, Compositor::Mutter).dump());
    const json none = json::parse(mgmt::compositor_entries({}, std::nullopt).dump());
    const std::vector<std::string> order = {"kwin", "gamescope", "mutter", "wlroots"};
    // All four entries are listed in a fixed order in each answer. Indices 0 and 1 are the usable
    // ones, so i < 2 stands for availability, also when the chosen compositor is not among them.
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(both[i]["id"], order[i]);
        EXPECT_EQ(both[i]["available"], i < 2);
        EXPECT_EQ(both[i]["default"], i == 0);
        EXPECT_EQ(elsewhere[i]["default"], i == 2);
        EXPECT_EQ(elsewhere[i]["available"], i < 2);
        EXPECT_EQ(none[i]["available"], false);
        EXPECT_EQ(none[i]["default"], false);
    }
}

}  // namespace
}  // namespace sxtest
