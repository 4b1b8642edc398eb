// App art over the real front: library titles from a private HOME (a
// Steam manifest, a Heroic store file, custom entries), images from a
// Python art server on HTTPS (a test CA made by openssl) and HTTP, on the
// loopback and on private and public addresses added to the loopback of this
// test's network namespace.
#include <sys/socket.h>

#include <chrono>
#include <set>
#include <thread>

#include "gamestream/http_front/app_art.hpp"
#include "gamestream/state/apps.hpp"
#include "library/art_fetch.hpp"
#include "library/custom.hpp"
#include "log_capture.hpp"
#include "session_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace nvhttp = strevalix_host::nvhttp;
namespace library = strevalix_host::library;
using strevalix_host::gamestream::library_app_id;

// Addresses the tests add: private, link-local, shared and one standing
// for a public host.
constexpr const char* kPublic = "198.51.100.10";
// These go both onto the loopback and into the server certificate's names. An HTTPS request to one
// of them would therefore pass verification, and a refusal has to come from the address rule.
const std::vector<std::string> kExtraAddresses = {"10.77.0.1", "192.168.77.1", "169.254.77.1",
                                                  "100.64.77.1", kPublic};

// Artwork references; absent when not named.
struct Refs {
    // The empty initializers let a test name only the references it needs. Designated initializers
    // must follow this declaration order, which is not the order of lookup: the header is served
    // before the hero and the logo.
    std::optional<std::string> portrait{}, hero{}, logo{}, header{};
};

// Replaces the whole file. The stream is a temporary that closes at the end of its statement, so
// the text is on disk when this returns.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Needs at least two arguments, because the failure message reads argv[1]. The assertion leaves
// only this helper; a caller that must stop has to check HasFatalFailure itself.
void must_run(const std::vector<std::string>& argv) {
    const auto r = sxtest::run(argv, sxtest::current_env(), std::chrono::seconds(30));
    ASSERT_EQ(r.status, 0) << argv[0] << " " << argv[1] << ": " << r.err;
}

// Each test writes library entries below the private HOME, asks the front for `/appasset`, and
// compares the reply with what the art server logged. The art sources are process-wide state:
// SetUp points them at the test server and TearDown puts the defaults back, so the tests can't
// share a process in parallel.
class Art : public sxtest::Session {
  protected:
    void SetUp() override {
        // Skipping returns before anything is added to the machine's loopback. The test body is
        // then not run, but TearDown still is.
        if (!sxtest::private_namespace())
            GTEST_SKIP() << "runs only in the private network namespace of scripts/netns-run";
        add_addresses();
        Session::SetUp();
        // Catches a fatal failure from the base SetUp and also one recorded inside add_addresses,
        // which can't end this function by itself.
        if (HasFatalFailure()) return;
        make_certificates();
        https_port = sxtest::free_port();
        http_port = sxtest::free_port();
        server.emplace(std::vector<std::string>{
            "/usr/bin/python3", ART_SERVER_PY, std::to_string(https_port),
            std::to_string(http_port), p("srv.pem"), p("srv.key"), p("art.log")});
        // Both ports must accept before a test starts, or a refused connection would look like
        // missing art.
        ASSERT_TRUE(sxtest::wait_listening(https_port) && sxtest::wait_listening(http_port));
        // The two probes of wait_listening, logged once the server takes them.
        ASSERT_TRUE(sxtest::wait_until([&] { return seen_so_far().size() == 2; },
                                       std::chrono::seconds(10)));
        // Deleted only after both probe lines have arrived. A late one would otherwise land in the
        // log of a test that expects an exact list of connections.
        fs::remove(p("art.log"));
        // The trust store holds the test's own CA, without which each HTTPS fetch would fail
        // verification. Three seconds keep the stall tests short, and Steam art, whose URLs are
        // built from a base, is led to the local server.
        library::ArtSources sources;
        sources.trust_store = p("ca.pem");
        sources.timeout = std::chrono::seconds(3);
        sources.steam_art_base = https("127.0.0.1") + "/img/steam";
        library::set_art_sources(sources);
        write(tmp.path() / "bin/heroic", "");
    }
    // A default-constructed value restores the default sources for whatever test runs next.
    void TearDown() override { library::set_art_sources({}); }

    // On the namespace's loopback interface: a dummy interface needs a
    // kernel module that containers often cannot load, and these addresses
    // are local either way.
    static void add_addresses() {
        // The addresses outlast a single test, and `ip addr add` fails for one that is already
        // present. So the current list is read first and only the missing ones are added.
        const auto shown =
            sxtest::run({"/usr/sbin/ip", "-o", "addr", "show", "dev", "lo"}, sxtest::current_env());
        for (const auto& a : kExtraAddresses) {
            // The leading space and the trailing slash make this match a whole address: one ending
            // in .1 is not taken for one ending in .10.
            if (shown.out.find(" " + a + "/") == std::string::npos)
                must_run({"/usr/sbin/ip", "addr", "add", a + "/32", "dev", "lo"});
        }
    }

    // Makes a CA, a server key with a signing request, and the certificate signed by that CA, in
    // this order because the last step reads the files of the first two. The names start with the
    // loopback ones and then take in each extra address.
    void make_certificates() {
        std::string san = "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1";
        for (const auto& a : kExtraAddresses) san += ",IP:" + a;
        write(tmp.path() / "ext.cnf", san + "\n");
        // `-nodes` leaves the key unencrypted; with a passphrase, openssl would stop to ask for
        // it.
        must_run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                  "ec_paramgen_curve:P-256", "-nodes", "-keyout", p("ca.key"), "-out", p("ca.pem"),
                  "-days", "1", "-subj", "/CN=art test CA"});
        must_run({"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                  "-nodes", "-keyout", p("srv.key"), "-out", p("srv.csr"), "-subj", "/CN=art"});
        // The subject alternative names enter here through `-extfile`; the signing request doesn't
        // contain them.
        must_run({"/usr/bin/openssl", "x509", "-req", "-in", p("srv.csr"), "-CA", p("ca.pem"),
                  "-CAkey", p("ca.key"), "-CAcreateserial", "-days", "1", "-extfile", p("ext.cnf"),
                  "-out", p("srv.pem")});
    }

    std::string p(const char* name) const { return (tmp.path() / name).string(); }
    std::string https(const std::string& host) const {
        return "https://" + host + ":" + std::to_string(https_port);
    }
    std::string http(const std::string& host) const {
        return "http://" + host + ":" + std::to_string(http_port);
    }
    // A log that doesn't exist reads as an empty list, so "nothing was seen" and "no file yet" are
    // the same result.
    std::vector<std::string> seen_so_far() const {
        std::ifstream in(p("art.log"));
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // What the art server saw since the last call.
    std::vector<std::string> seen() {
        // Removing the file works only because the server opens the log anew for its entries; a
        // handle kept open would go on writing to the deleted file.
        auto out = seen_so_far();
        fs::remove(p("art.log"));
        return out;
    }

    // One custom entry with these references; its app id.
    std::string custom_art(const Refs& r) {
        // Filled by position, so the order here must match the members of Artwork.
        const library::Artwork art{r.portrait, r.hero, r.logo, r.header};
        EXPECT_TRUE(
            library::save_custom({{"art", "Art", art, library::LaunchSpec{"command", "true"}}}));
        // The id comes from the entry's key alone. Repeated calls therefore give the same app id
        // while the art behind it changes.
        return std::to_string(library_app_id("custom:art"));
    }
    // One installed Heroic title with these references; its app id.
    std::string heroic_art(const std::string& square, const std::string& cover) {
        fs::create_directories(tmp.path() / "games/h");
        // The two URLs are pasted into the JSON without escaping, so they must not contain quotes
        // or backslashes.
        write(tmp.path() / "home/.config/heroic/store_cache/legendary_library.json",
              R"({"library":[{"is_installed":true,"install":{"install_path":")" +
                  (tmp.path() / "games/h").string() +
                  R"("},"app_name":"H","title":"Heroic",)"
                  R"("art_square":")" +
                  square + R"(","art_cover":")" + cover + R"("}]})");
        return std::to_string(library_app_id("heroic:legendary:H"));
    }
    // Asks as the paired client, so the reply tells about the art and not about the pairing gate.
    sxtest::Reply asset(const std::string& appid) {
        return get("/appasset?appid=" + appid, &paired);
    }

    unsigned short https_port = 0, http_port = 0;
    // Optional because the command line needs the ports and certificate paths that only SetUp
    // knows.
    std::optional<sxtest::Child> server;
};

TEST(PublicAddress, Table) {
    // The pairs probe the edges of the private ranges: with 172 in front, a second octet of 31 is
    // still private and 32 is not; with 100 in front, 127 is shared space and 128 is public. An
    // IPv4-mapped address is judged by the IPv4 address inside it. Documentation ranges count as
    // public, which is what lets `kPublic` play a public host.
    const std::vector<std::pair<const char*, bool>> cases = {
        {"198.51.100.10", true},
        {"8.8.8.8", true},
        {"172.32.0.1", true},
        {"100.128.0.1", true},
        {"2001:db8::1", true},
        {"::ffff:8.8.8.8", true},
        {"127.0.0.1", false},
        {"127.255.0.9", false},
        {"10.1.2.3", false},
        {"172.16.0.1", false},
        {"172.31.255.255", false},
        {"192.168.1.1", false},
        {"100.64.0.1", false},
        {"100.127.255.255", false},
        {"169.254.1.1", false},
        {"0.0.0.0", false},
        {"::", false},
        {"::1", false},
        {"fe80::1", false},
        {"fc00::1", false},
        {"fd12::1", false},
        {"::ffff:127.0.0.1", false},
        {"::ffff:10.0.0.1", false},
        {"::ffff:169.254.0.1", false},
    };
    for (const auto& [text, want] : cases) {
        EXPECT_EQ(library::public_address(boost::asio::ip::make_address(text)), want) << text;
    }
}

// The art URLs a custom entry may name that are never fetched for the
// clients, by their host: what the operator is warned of.
TEST(PublicAddress, LocalNetworkHostsOfArtUrls) {
    // The host comes back without user info, port, brackets or a trailing dot. Short and numeric
    // IPv4 forms are recognised but returned as written: 3232235777 is 192*2^24 + 168*2^16 + 1*2^8
    // + 1. Names without a dot are local, and suffixes match whole labels, so `mylocal.com` is not
    // under `.local`. Other schemes than http and https give nothing, even with a private host.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"http://192.168.1.20/cover.png", "192.168.1.20"},
        {"HTTPS://User:pw@10.0.0.7:8443/a.png?x=1", "10.0.0.7"},
        {"http://10.1/x.png", "10.1"},              // 10.0.0.1 to the resolver
        {"http://0x7f.1/x.png", "0x7f.1"},          // 127.0.0.1
        {"http://3232235777/x.png", "3232235777"},  // 192.168.1.1
        {"http://[fd12::5]:80/x.png", "fd12::5"},
        {"http://[::ffff:192.168.0.9]/x.png", "::ffff:192.168.0.9"},
        {"http://localhost:8000/x.png", "localhost"},
        {"http://nas/x.png", "nas"},
        {"http://nas.local./x.png", "nas.local"},
        {"http://media.lan/x.png", "media.lan"},
        {"http://box.home.arpa/x.png", "box.home.arpa"},
        {"http://art.internal#frag", "art.internal"},
        {"https://cdn.example.com/x.png", nullptr},
        {"https://8.8.8.8/x.png", nullptr},
        {"https://[2001:db8::1]/x.png", nullptr},
        {"https://mylocal.com/x.png", nullptr},
        {"https://local.example/x.png", nullptr},
        {"data:image/png;base64,aGk=", nullptr},
        {"ftp://192.168.1.1/x.png", nullptr},
        {"not a url", nullptr},
    };
    for (const auto& [url, host] : cases) {
        const auto got = library::local_network_host(url);
        // Null marks a URL that needs no warning. It has its own branch because building a
        // std::string from a null pointer is undefined.
        if (host == nullptr) {
            EXPECT_EQ(got, std::nullopt) << url;
        } else {
            EXPECT_EQ(got, std::optional<std::string>(host)) << url;
        }
    }
}

TEST(DataUrl, Table) {
    using nvhttp::AppImage;
    // An absent media type becomes image/jpeg, and parameters after the type are dropped. Text
    // that isn't base64 is handed on with its percent escapes intact. Base64 is strict: missing
    // padding, a space, or nonzero leftover bits before the padding, as in `QR==`, make the URL
    // unusable. So do an empty payload, a missing comma and an upper-case scheme.
    const std::vector<std::pair<std::string, std::optional<AppImage>>> cases = {
        {"data:;base64,aGk=", AppImage{"image/jpeg", "hi"}},
        {"data:image/png;base64,aGk=", AppImage{"image/png", "hi"}},
        {"data:image/png;charset=x;base64,aGk=", AppImage{"image/png", "hi"}},
        {"data:text/plain,hello%20x", AppImage{"text/plain", "hello%20x"}},
        {"data:,plain", AppImage{"image/jpeg", "plain"}},
        {"data:image/png;base64,aGk", std::nullopt},
        {"data:image/png;base64,QR==", std::nullopt},
        {"data:image/png;base64,aG k=", std::nullopt},
        {"data:image/png;base64,", std::nullopt},
        {"data:text/plain,", std::nullopt},
        {"data:image/png;base64", std::nullopt},
        {"DATA:,x", std::nullopt},
    };
    for (const auto& [url, want] : cases) EXPECT_EQ(nvhttp::data_url_image(url), want) << url;
}

TEST_F(Art, QueryGateAndAppsWithoutArt) {
    const std::string id = custom_art({.portrait = "data:image/png;base64,aGk="});
    sxtest::LogCapture logs;
    const auto plain = get_plain("/appasset?appid=" + id);
    EXPECT_EQ(plain.code, "403");
    EXPECT_TRUE(plain.body.empty());
    // The id is malformed too, so a 400 here would mean that the query was parsed before the
    // client was checked.
    EXPECT_EQ(get("/appasset?appid=abc", &stranger).code, "403") << "the gate comes first";
    // One line for each of the two refused requests above; the paired requests below come after
    // this count.
    EXPECT_EQ(logs.count("appasset rejected — client is not paired"), 2u);
    struct Case {
        std::string query;
        const char* code;
    };
    // 4294967295 is the largest 32-bit id, so it parses and is merely unknown (404), while one
    // more overflows (400). A bare plus sign in a query decodes to a space and spoils the number;
    // `%2B` decodes to a real plus, which the parser accepts.
    const std::vector<Case> cases = {
        {"appid=abc", "400"},        {"appid=-1", "400"},
        {"appid=4294967296", "400"}, {"", "400"},
        {"other=1", "400"},          {"appid=+" + id, "400"},
        {"appid=%2B" + id, "200"},   {"appid=" + id, "200"},
        {"appid=1", "404"},          {"appid=4294967295", "404"},
    };
    for (const auto& c : cases) {
        const auto r = get("/appasset?" + c.query, &paired);
        EXPECT_EQ(r.code, c.code) << c.query;
        if (std::string(c.code) != "200") {
            EXPECT_TRUE(r.body.empty()) << c.query;
        }
    }
}

TEST_F(Art, CandidatesInOrderWithTheirMediaTypes) {
    struct Case {
        const char* name;
        Refs art;
        const char* code;
        std::string type, body;
    };
    // The public address is used because custom entries are fetched from nowhere else; a 404 below
    // is then about the content and not the address.
    const std::string h = https(kPublic);
    // The cases fix the order portrait, header, hero, logo, where an unusable candidate passes the
    // turn to the next. In "bad data skipped" the portrait lacks padding and the header has stray
    // bits, so the hero's text is served. A media type with control characters is different: its
    // candidate has been chosen, but the type can't go into a response header, so the reply is a
    // 500 and not the next image.
    const std::vector<Case> cases = {
        {"data before remote",
         {.portrait = "data:;base64,aGk=", .header = h + "/img/header"},
         "200",
         "image/jpeg",
         "hi"},
        {"portrait 404, hero image",
         {.portrait = h + "/missing", .hero = h + "/img/hero", .logo = h + "/img/logo"},
         "200",
         "image/png",
         "image:hero"},
        {"header before hero and logo",
         {.hero = h + "/img/hero", .logo = h + "/img/logo", .header = h + "/img/header"},
         "200",
         "image/png",
         "image:header"},
        {"bad data skipped",
         {.portrait = "data:image/png;base64,aGk",
          .hero = "data:text/plain,hello",
          .header = "data:image/gif;base64,QR=="},
         "200",
         "text/plain",
         "hello"},
        {"other schemes skipped",
         {.portrait = "file:///etc/hostname", .logo = "data:,z", .header = "ftp://x/y"},
         "200",
         "image/jpeg",
         "z"},
        {"no Content-Type", {.portrait = h + "/untyped"}, "200", "image/jpeg", "untyped"},
        {"plain http", {.portrait = http(kPublic) + "/img/p"}, "200", "image/png", "image:p"},
        {"empty body skipped", {.portrait = h + "/empty"}, "404", "", ""},
        {"nothing usable", {.portrait = "data:,", .logo = h + "/missing"}, "404", "", ""},
        {"control byte in the media type",
         {.portrait = "data:image/png\x01;base64,aGk="},
         "500",
         "",
         ""},
        {"line break in the media type",
         {.portrait = "data:image/png\r\nX-A: 1,aGk="},
         "500",
         "",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = asset(custom_art(c.art));
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.content_type, c.type);
        EXPECT_EQ(r.body, c.body);
    }
}

TEST_F(Art, BodiesCutAndStallsSkipped) {
    const std::string h = https(kPublic);
    auto r = asset(custom_art({.portrait = h + "/big"}));
    EXPECT_EQ(r.code, "200");
    // The limit is 8 * 1024 * 1024 bytes, and a body that reaches it is served cut instead of
    // being skipped. Fatal on a mismatch, because the loop below indexes into the body.
    ASSERT_EQ(r.body.size(), 8388608u);
    // The bytes repeat with period 251, a prime, so a lost or doubled block of a power-of-two size
    // would shift the pattern. Offset 250 holds 250, offset 251 holds 0 again, and the last one,
    // 8388607, holds 187.
    for (std::size_t i : {std::size_t{0}, std::size_t{250}, std::size_t{251}, r.body.size() - 1})
        EXPECT_EQ(static_cast<unsigned char>(r.body[i]), i % 251) << i;

    // A shortened time-out here; the whole-request limit holds for stalled
    // bodies and redirects alike.
    r = asset(custom_art({.portrait = h + "/stall",
                          .hero = h + "/redirect?to=" + h + "/stall",
                          .header = h + "/img/after"}));
    // The stalled portrait is given up after the fixture's three seconds and the request as a
    // whole still succeeds.
    EXPECT_EQ(r.code, "200");
    EXPECT_EQ(r.body, "image:after");
}

TEST_F(Art, StallUnderTheDefaultTimeOut) {
    // Starts from the fixture's sources so that the trust store stays; only the time-out goes back
    // to its default.
    library::ArtSources sources = library::art_sources();
    sources.timeout = library::ArtSources{}.timeout;
    library::set_art_sources(sources);
    const auto started = std::chrono::steady_clock::now();
    const auto r =
        asset(custom_art({.portrait = https(kPublic) + "/stall", .header = "data:,next"}));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.body, "next");
    // Only a lower bound, so a slow machine can't fail it.
    EXPECT_GE(took, std::chrono::seconds(10));
}

TEST_F(Art, OperatorEntriesReachOnlyPublicAddresses) {
    const std::vector<std::string> refused = {
        https("127.0.0.1"),    https("[::1]"),
        https("localhost"),    https("10.77.0.1"),
        https("192.168.77.1"), https("169.254.77.1"),
        https("100.64.77.1"),  https("[::ffff:127.0.0.1]"),
        http("127.0.0.1"),
    };
    // Empties the log, so that the first check in the loop counts its own request alone.
    seen();
    for (const auto& base : refused) {
        const auto r = asset(custom_art({.portrait = base + "/img/x"}));
        EXPECT_EQ(r.code, "404") << base;
        // The 404 by itself could also come from a failed handshake or a missing image. Since the
        // server logs each accept, an empty log shows that no connection was opened at all.
        EXPECT_EQ(seen(), std::vector<std::string>{}) << base << ": the server saw no connection";
    }
    auto r = asset(custom_art({.portrait = https(kPublic) + "/img/x"}));
    EXPECT_EQ(r.body, "image:x");
    // The exact list also shows that one connection and one request were enough. IPv4 peers appear
    // in the mapped form of an IPv6 socket.
    EXPECT_EQ(seen(), (std::vector<std::string>{std::string("accept ::ffff:") + kPublic,
                                                std::string("GET ::ffff:") + kPublic + " /img/x"}));

    // A redirect from the public host to the loopback is refused there.
    const std::string hop = "/redirect?to=" + https("127.0.0.1") + "/img/x";
    r = asset(custom_art({.portrait = https(kPublic) + hop, .header = "data:,fallback"}));
    EXPECT_EQ(r.body, "fallback");
    const auto log = seen();
    // Only the first hop is logged: the loopback target has no accept line, so the address rule is
    // applied again to a redirect's target before connecting. The header then supplies the reply.
    EXPECT_EQ(log, (std::vector<std::string>{std::string("accept ::ffff:") + kPublic,
                                             std::string("GET ::ffff:") + kPublic + " " + hop}));
    // A redirect between public addresses is followed, also to plain HTTP.
    r = asset(
        custom_art({.portrait = https(kPublic) + "/redirect?to=" + http(kPublic) + "/img/moved"}));
    EXPECT_EQ(r.body, "image:moved");
}

TEST_F(Art, LauncherArtFromAnyAddress) {
    // The same loopback address is refused for a custom entry; art named by a launcher's own files
    // has no such limit.
    const std::string h = https("127.0.0.1");
    auto r = asset(heroic_art(h + "/missing", h + "/img/cover"));
    EXPECT_EQ(r.code, "200");
    EXPECT_EQ(r.body, "image:cover");
    // Takes the Heroic title away, so the library lookup that follows rests on the Steam manifest.
    fs::remove_all(tmp.path() / "home/.config/heroic");

    write(tmp.path() / "home/.local/share/Steam/steamapps/appmanifest_570.acf",
          "\"AppState\"\n{\n\t\"appid\"\t\t\"570\"\n\t\"name\"\t\t\"Dota 2\"\n}\n");
    r = asset(std::to_string(library_app_id("steam:570")));
    EXPECT_EQ(r.code, "200");
    // The manifest names no art. The URL is built from `steam_art_base` and the app number, and
    // the server echoes the path after `/img/`.
    EXPECT_EQ(r.body, "image:steam/570/library_600x900.jpg");
}

TEST_F(Art, TooManyRedirectsSkip) {
    // Six hops: one more than followed.
    std::string url = https(kPublic) + "/img/end";
    // Each pass wraps the URL so far as the `to` value of another redirect. The escaping nests, so
    // `:` becomes `%3A` and then `%253A`, and each hop undoes one layer. Without it, inner query
    // characters could be read as part of the outer URL.
    for (int i = 0; i < 6; ++i) {
        std::string encoded;
        for (const char ch : url) {
            // The cast matters: isalnum is undefined for negative values other than EOF, which a
            // plain char can hold.
            if (std::isalnum(static_cast<unsigned char>(ch))) {
                encoded += ch;
            } else {
                // Room for the percent sign, two hex digits and the terminating zero.
                char buf[4];
                std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(ch));
                encoded += buf;
            }
        }
        url = https(kPublic) + "/redirect?to=" + encoded;
    }
    // The image at the end of the chain exists and no other candidate is named, so the 404 comes
    // from the hop limit.
    EXPECT_EQ(asset(custom_art({.portrait = url})).code, "404");
}

}  // namespace
