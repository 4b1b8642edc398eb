/*
 * Tests host identity, the choice of LAN address, the DNS codec and the mDNS responder against
 * real files, sockets and network interfaces. The identity tests share a fixture whose settings
 * point into a temporary directory, and they rewrite those files between calls to detect(). The
 * network tests add and remove addresses, routes and interfaces with shell commands, so they need
 * the rights to do so and a network namespace of their own. The mDNS part goes from plain message
 * functions up to a running responder, watched through separate sockets and an outside browser
 * process.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "discovery/dns.hpp"
#include "discovery/mdns.hpp"
#include "env_guard.hpp"
#include "gamestream/identity/host.hpp"
#include "log_capture.hpp"
#include "process.hpp"
#include "state_files.hpp"

using namespace strevalix_host;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, so a test that must tell missing from
// empty has to check for existence as well.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
// Replaces the whole content. The temporary stream is closed at the end of the statement, so the
// next line already sees the data.
void write(const fs::path& p, const std::string& s) {
    std::ofstream(p, std::ios::binary) << s;
}

// Gives zero only when the command succeeded. Steps joined by && stop at the first failure, while
// those joined by a semicolon run regardless, which suits cleanup.
int sh(const std::string& cmd) {
    return std::system(cmd.c_str());
}

}  // namespace

// Gives each test its own configuration directory, host name file and UUID file. The cfg directory
// is only named here, not created, so a first detection has to make it.
class HostDetect : public ::testing::Test {
  protected:
    void SetUp() override {
        env.set("STREVALIX_CONFIG_DIR", (tmp.path() / "cfg").string());
        settings.hostname_file = tmp.path() / "hostname";
        settings.uuid_file = tmp.path() / "uuid";
        // An address reserved for documentation, so it belongs to no real host.
        settings.probe_target = "192.0.2.10";
        write(settings.hostname_file, "box\n");
        write(settings.uuid_file, "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\n");
    }
    sxtest::TempDir tmp;
    sxtest::EnvGuard env;
    DetectSettings settings;
};

TEST_F(HostDetect, NamesAndIds) {
    auto h = Host::detect(settings);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->hostname, "box");
    // The id is the UUID without dashes and line end: 36 characters become 32.
    EXPECT_EQ(h->uniqueid, "0f1e2d3c4b5a69788796a5b4c3d2e1f0");
    EXPECT_EQ(read(tmp.path() / "cfg/uniqueid"), "0f1e2d3c4b5a69788796a5b4c3d2e1f0");
    EXPECT_EQ(h->http_port, 47989);
    EXPECT_EQ(h->https_port, 47984);

    // The id is read back, not remade, even when the kernel gives another.
    write(settings.uuid_file, "11111111-2222-3333-4444-555555555555");
    EXPECT_EQ(Host::detect(settings)->uniqueid, "0f1e2d3c4b5a69788796a5b4c3d2e1f0");

    // A hand-written id is taken trimmed and left as it is.
    write(tmp.path() / "cfg/uniqueid", "  abc \n");
    EXPECT_EQ(Host::detect(settings)->uniqueid, "abc");
    EXPECT_EQ(read(tmp.path() / "cfg/uniqueid"), "  abc \n");

    // Blank, or not UTF-8: replaced from the kernel UUID, no line end.
    for (const char* bad : {"", " \n\t", "\xff\xfe"}) {
        // The UUID file still holds the second value written above, so a fresh id is recognisable:
        // it is all from that file and not the id of the first detection.
        write(tmp.path() / "cfg/uniqueid", bad);
        EXPECT_EQ(Host::detect(settings)->uniqueid, "11111111222233334444555555555555");
        EXPECT_EQ(read(tmp.path() / "cfg/uniqueid"), "11111111222233334444555555555555");
    }

    // No kernel UUID: pid-based id ending in the fixed half.
    fs::remove(tmp.path() / "cfg/uniqueid");
    fs::remove(settings.uuid_file);
    auto id = Host::detect(settings)->uniqueid;
    // The leading digits change from run to run, so only the length and the tail can be compared.
    EXPECT_EQ(id.size(), 32u);
    EXPECT_TRUE(id.ends_with("000000000000bb75")) << id;

    // Host name fallbacks: blank, or not text.
    write(settings.hostname_file, "\n");
    EXPECT_EQ(Host::detect(settings)->hostname, "strevalix-host");
    // The byte FF cannot occur in UTF-8. The readable part before it is not kept; the whole name
    // gives way to the fallback.
    write(settings.hostname_file, "box\xff\n");
    EXPECT_EQ(Host::detect(settings)->hostname, "strevalix-host");
    fs::remove(settings.hostname_file);
    EXPECT_EQ(Host::detect(settings)->hostname, "strevalix-host");
}

TEST_F(HostDetect, UnwritableIdFailsOnlyWithoutAUsableFile) {
    // A regular file where the configuration directory should be.
    write(tmp.path() / "blocker", "x");
    // With a file as the parent, creating anything below it fails even for root, whom permission
    // bits would not stop.
    env.set("STREVALIX_CONFIG_DIR", (tmp.path() / "blocker").string());
    auto h = Host::detect(settings);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().chain().front(), "write " + (tmp.path() / "blocker/uniqueid").string());

    // A directory in the id file's place is an error naming it; one in the
    // host name's place is a fallback.
    env.set("STREVALIX_CONFIG_DIR", (tmp.path() / "cfg").string());
    // This also creates cfg itself, which no successful detection has made yet in this test.
    fs::create_directories(tmp.path() / "cfg/uniqueid");
    fs::remove(settings.hostname_file);
    fs::create_directories(settings.hostname_file);
    h = Host::detect(settings);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message(),
              (tmp.path() / "cfg/uniqueid").string() + " is not a regular file");
    // The directory is empty, so a plain remove works. What stays is the directory in the host
    // name's place, which must not make detection fail.
    fs::remove(tmp.path() / "cfg/uniqueid");
    h = Host::detect(settings);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->hostname, "strevalix-host");
}

TEST_F(HostDetect, AStoredIdIsKeptWhateverHappensToTheFile) {
    const fs::path file = tmp.path() / "cfg/uniqueid";
    const std::string id = Host::detect(settings).value().uniqueid;
    // A read error: detection fails naming the file and the id stays.
    {
        // The fault lasts for this block only, so the read after it sees the real content.
        const sxtest::ReadFault fault(file, EIO);
        auto h = Host::detect(settings);
        ASSERT_FALSE(h);
        EXPECT_EQ(h.error().message(), "read " + file.string() + ": Input/output error");
    }
    EXPECT_EQ(read(file), id);
    // The kernel now offers a different UUID, so an id that had been remade would not equal the
    // stored one.
    write(settings.uuid_file, "99999999-2222-3333-4444-555555555555");
    EXPECT_EQ(Host::detect(settings).value().uniqueid, id);

    // Things that are not an id file fail promptly and are left alone.
    const sxtest::Watchdog watchdog(60);
    for (sxtest::Hostile h : sxtest::ALL_HOSTILE) {
        make_hostile(file, h);
        auto r = Host::detect(settings);
        ASSERT_FALSE(r) << hostile_name(h);
        EXPECT_TRUE(r.error().message().starts_with(file.string())) << r.error().message();
    }
    // The last form put there must still have its full size, 1 << 30 bytes or 1 GiB: detection
    // neither replaced nor shortened it.
    EXPECT_EQ(fs::file_size(file), std::uintmax_t(1) << 30);
}

TEST_F(HostDetect, AWriterKilledMidWriteLeavesNoPartialId) {
    const fs::path file = tmp.path() / "cfg/uniqueid";
    fs::create_directories(file.parent_path());
    // The kernel ends the writer at its first byte past a zero file-size
    // limit (SIGXFSZ): a kill in the middle of the write.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Set in the child, so the parent's own limit is untouched. If no write hits the limit,
        // the child exits normally and the signal check below fails.
        const rlimit none{0, 0};
        ::setrlimit(RLIMIT_FSIZE, &none);
        (void)Host::detect(settings);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    // A zero limit still allows an empty file to be created, so writing straight to the final name
    // would leave one behind.
    EXPECT_FALSE(fs::exists(file)) << "left: \"" << read(file) << "\"";

    // Killed at random moments while replacing a blank id: the file is the
    // blank one or a whole new id, never a part.
    write(settings.uuid_file, "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\n");
    // Puts a blank id in place first, so the check finds a valid state even when a writer dies
    // before it has done anything.
    ASSERT_FALSE(replace_file(file, " ", {FileMode::Default, true}));
    sxtest::kill_during_writes(
        [&](unsigned) {
            (void)replace_file(file, " ", {FileMode::Default, true});
            (void)Host::detect(settings);
        },
        [&] {
            // A missing or empty file reads as an empty string and fails here too, so the name
            // must at no moment be without content.
            const std::string now = read(file);
            EXPECT_TRUE(now == " " || now == "0f1e2d3c4b5a69788796a5b4c3d2e1f0")
                << "\"" << now << "\"";
        });
}

TEST(LanAddress, LoopbackWithoutRouteAndInterfaceAddressWithOne) {
    // This binary runs in its own network namespace: only lo, no default route.
    EXPECT_EQ(probe_lan_address("192.0.2.10"), IpAddress::loopback_v4());
    EXPECT_EQ(probe_lan_address("not a host name"), IpAddress::loopback_v4());
    // The src of the default route names the address the kernel uses for outgoing traffic, and
    // that is the address the probe should report.
    ASSERT_EQ(
        sh("ip addr add 198.51.100.7/32 dev lo && ip route add default dev lo src 198.51.100.7"),
        0);
    EXPECT_EQ(probe_lan_address("192.0.2.10").to_string(), "198.51.100.7");
    // The next test starts from having no default route, so this one has to be taken away again.
    sh("ip route del default; ip addr del 198.51.100.7/32 dev lo");
}

// Without a default route, an address of the LAN stands for the host, not
// 127.0.0.1: a private one before any other, a link-local one last; an
// interface that is down does not count.
TEST(LanAddress, WithoutARouteAnInterfacesAddressStandsForTheHost) {
    // The ends of the first pair are both brought up, as a veth link has no carrier until its peer
    // is up too. The second pair is left down on purpose.
    ASSERT_EQ(sh("ip link add sxlan0 type veth peer name sxlan1 && ip link set sxlan0 up && "
                 "ip link set sxlan1 up && ip link add sxdown0 type veth peer name sxdown1"),
              0);
    struct Step {
        const char* command;  // adds an address
        const char* expect;
    };
    // The addresses pile up, so each step shows the new one beating those before it: a private
    // address on a down interface changes nothing, then link-local beats loopback, shared space
    // beats link-local, and a private address beats them all.
    const Step steps[] = {
        {"ip addr add 192.168.9.9/24 dev sxdown0", "127.0.0.1"},
        {"ip addr add 169.254.7.7/16 dev sxlan0", "169.254.7.7"},
        {"ip addr add 100.64.5.6/10 dev sxlan1", "100.64.5.6"},
        {"ip addr add 10.20.30.40/24 dev sxlan1", "10.20.30.40"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.command);
        ASSERT_EQ(sh(step.command), 0);
        EXPECT_EQ(probe_lan_address("192.0.2.10").to_string(), step.expect);
    }
    // Deleting one end of a veth pair removes the other end with it.
    sh("ip link del sxlan0; ip link del sxdown0");
}

TEST(DnsCodec, RoundTripAndStrictRefusals) {
    dns::Message m;
    // The response bit (0x8000) together with the authoritative bit (0x0400).
    m.flags = 0x8400;
    dns::Record srv;
    // The first label has a space and a dot in it. Names are lists of labels, so that dot must
    // survive the round trip and not split the label.
    srv.name = {"My Host.x", "_strevalix", "_udp", "local"};
    srv.type = dns::kSrv;
    srv.cache_flush = true;
    srv.ttl = 120;
    srv.srv.port = 9777;
    srv.srv.target = dns::name_from_dotted("my.local.");
    m.answers.push_back(srv);
    auto bytes = dns::serialize(m);
    ASSERT_TRUE(bytes);
    auto back = dns::parse(*bytes);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->answers.size(), 1u);
    EXPECT_EQ(back->answers[0].name, srv.name);
    EXPECT_EQ(back->answers[0].srv.port, 9777);
    EXPECT_TRUE(back->answers[0].cache_flush);

    // A compressed name pointing back to an earlier one is followed.
    std::vector<std::uint8_t> q = {0, 1, 0,   0, 0,   2,    0,   0,   0,   0, 0,
                                   0, 1, 'a', 5, 'l', 'o',  'c', 'a', 'l', 0, 0,
                                   1, 0, 1,   1, 'b', 0xC0, 14,  0,   1,   0, 1};
    // The header takes bytes 0 to 11 and a.local follows at 12, with the length byte of its second
    // label at 14. The second question is the label b and then C0 0E, a pointer to 14, which gives
    // b.local.
    auto parsed = dns::parse(q);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(dns::name_to_dotted(parsed->questions[1].name), "b.local.");

    // The first name starts at offset 12, so C0 0C there points to itself and would be followed
    // forever, while C0 0E points to the byte just after the pointer. The other entries claim more
    // than the message holds, use a label type that is not defined, or give an IPv4 address that
    // is not four bytes long.
    struct Bad {
        const char* what;
        std::vector<std::uint8_t> bytes;
    } bad[] = {
        {"short header", {0, 1, 0}},
        {"pointer to itself", {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 1, 0, 1}},
        {"pointer forward", {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 14, 0, 0, 1, 0, 1}},
        {"count beyond message", {0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1}},
        {"label past end", {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 9, 'a', 0, 0, 1, 0, 1}},
        {"reserved label type", {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x40, 0, 1, 0, 1}},
        {"rdata past end",
         {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 9, 0, 9, 1, 2}},
        {"A record of 3 bytes",
         {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 9, 0, 3, 1, 2, 3}},
    };
    for (const auto& b : bad) EXPECT_FALSE(dns::parse(b.bytes)) << b.what;

    // A name longer than 255 bytes is refused.
    std::vector<std::uint8_t> longname = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    // Each label is within the 63-byte limit, so only the total is wrong: five times 61 bytes and
    // the closing zero make 306.
    for (int i = 0; i < 5; ++i) {
        longname.push_back(60);
        longname.insert(longname.end(), 60, 'x');
    }
    longname.insert(longname.end(), {0, 0, 1, 0, 1});
    EXPECT_FALSE(dns::parse(longname));
}

TEST(MdnsAnswers, QueriesForTheService) {
    auto s = mdns::build_service_info("_strevalix._udp.local.", "box", "box.local.",
                                      IpAddress::v4(10, 0, 0, 5), 9777, {{"proto", "strevalix/1"}});
    ASSERT_TRUE(s);
    // Each refusal has one fault of its own: a service type without underscores, an instance name
    // of 64 bytes where a label may have 63, and a host name outside local.
    EXPECT_FALSE(mdns::build_service_info("strevalix.udp.local.", "box", "box.local.", {}, 1, {}));
    EXPECT_FALSE(mdns::build_service_info("_strevalix._udp.local.", std::string(64, 'x'),
                                          "box.local.", {}, 1, {}));
    EXPECT_FALSE(
        mdns::build_service_info("_strevalix._udp.local.", "box", "box.example.", {}, 1, {}));

    // Runs one question through answer_query with the single service built above, with no sockets
    // involved.
    auto ask = [&](const char* name, std::uint16_t type) {
        dns::Message q;
        q.questions.push_back({dns::name_from_dotted(name), type, dns::kClassIn, false});
        return mdns::answer_query(q, {*s}, false);
    };
    auto ptr = ask("_strevalix._udp.local.", dns::kPtr);
    ASSERT_EQ(ptr.answers.size(), 1u);
    EXPECT_EQ(dns::name_to_dotted(ptr.answers[0].ptr), "box._strevalix._udp.local.");
    EXPECT_EQ(ptr.answers[0].ttl, mdns::kOtherTtl);
    EXPECT_EQ(ptr.additionals.size(), 3u);  // SRV, TXT, A

    auto en = ask("_services._dns-sd._udp.local.", dns::kPtr);
    ASSERT_EQ(en.answers.size(), 1u);
    EXPECT_EQ(dns::name_to_dotted(en.answers[0].ptr), "_strevalix._udp.local.");

    auto a = ask("BOX.local.", dns::kA);  // names compare without case
    ASSERT_EQ(a.answers.size(), 1u);
    EXPECT_EQ(a.answers[0].addr, (std::vector<std::uint8_t>{10, 0, 0, 5}));
    // The service has only an IPv4 address, so a query for an IPv6 one finds the name but no
    // record.
    EXPECT_TRUE(ask("box.local.", dns::kAaaa).answers.empty());
    EXPECT_TRUE(ask("_other._udp.local.", dns::kPtr).answers.empty());
    // The instance name owns the SRV and TXT records; the address record belongs to the host name
    // and is not counted.
    EXPECT_EQ(ask("box._strevalix._udp.local.", dns::kAny).answers.size(), 2u);

    // Known-answer suppression.
    dns::Message q;
    q.questions.push_back(
        {dns::name_from_dotted("_strevalix._udp.local."), dns::kPtr, dns::kClassIn, false});
    // The asker lists the very answer it was given before, with its full lifetime, so repeating it
    // would tell it nothing new.
    q.answers.push_back(ptr.answers[0]);
    EXPECT_TRUE(mdns::answer_query(q, {*s}, false).answers.empty());

    auto goodbye = mdns::announcement(*s, true);
    // In mDNS a lifetime of zero tells listeners that the record is going away.
    for (const auto& r : goodbye.answers) EXPECT_EQ(r.ttl, 0u);
}

// A browser we did not write finds the service, then sees it go away.
TEST(MdnsBrowse, ZeroconfSeesServiceAndGoodbye) {
    sxtest::TempDir tmp;
    const fs::path seen = tmp.path() / "seen";
    sxtest::ProcessResult browse;
    // run() returns only when the script has ended, so it gets a thread of its own while this one
    // advertises.
    std::thread browser([&] {
        browse = sxtest::run(
            {"/usr/bin/python3", BROWSE_SCRIPT, "_strevalix._udp.local.", seen.string(), "20"},
            sxtest::current_env(), std::chrono::seconds(40));
    });
    // A second responder in the same process (as with GameStream on) must
    // not stop the first.
    auto other = mdns::Responder::start();
    ASSERT_TRUE(other) << other.error().message();
    {
        // The handle lives in this block alone. Leaving the block withdraws the service, and that
        // is what produces the browser's final line.
        auto handle = mdns::advertise_native("box", IpAddress::loopback_v4(), 9777,
                                             std::string(64, 'a'), true, "0123abcd");
        ASSERT_TRUE(handle) << handle.error().message();
        // Waits up to 300 times 50 ms, or 15 seconds, for the file. The service has to stay up
        // until the browser has seen it, or there would be no removal to report.
        for (int i = 0; i < 300 && !fs::exists(seen); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(fs::exists(seen)) << browse.out << browse.err;
    }
    browser.join();
    const auto lines = sxtest::lines(browse.out);
    ASSERT_GE(lines.size(), 2u) << browse.out << browse.err;
    EXPECT_NE(lines[0].find(R"("name": "box._strevalix._udp.local.")"), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find(R"("server": "box.local.")"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(R"("port": 9777)"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(R"("addresses": ["127.0.0.1"])"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(R"("pair": "required")"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(R"("proto": "strevalix/1")"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(R"("id": "0123abcd")"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(R"("fp": ")" + std::string(64, 'a')), std::string::npos) << lines[0];
    EXPECT_EQ(lines.back(), "removed box._strevalix._udp.local.") << browse.out;
}

namespace {

// A UDP socket bound to `source` that sends one query to 127.0.0.1:5353 and
// waits up to `wait` for a reply.
std::optional<dns::Message> ask_unicast(const char* source, const dns::Message& query,
                                        std::chrono::milliseconds wait) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    // The bound address is what the responder sees as the sender. The port is left to the kernel,
    // so the query does not come from 5353 and counts as one from a simple resolver, not from an
    // mDNS peer.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << source;
    timeval tv{0, static_cast<suseconds_t>(wait.count() * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5353);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    auto bytes = dns::serialize(query);
    EXPECT_TRUE(bytes);
    EXPECT_EQ(
        ::sendto(fd, bytes->data(), bytes->size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
        static_cast<ssize_t>(bytes->size()));
    std::vector<std::uint8_t> buf(dns::kMaxMessage);
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    ::close(fd);
    // A timeout and a reply that does not parse both give an empty result, so callers learn only
    // whether a usable answer came.
    if (n <= 0) return std::nullopt;
    auto m = dns::parse(std::span(buf.data(), static_cast<std::size_t>(n)));
    if (!m) return std::nullopt;
    return *m;
}

}  // namespace

// A query sent straight to the host's own address is answered only when it
// comes from the link: otherwise anyone could bounce replies off the host.
TEST(MdnsResponder, UnicastQueriesOnlyFromTheLink) {
    // 203.0.113.0/24 is local (so a socket can send from it) but belongs to
    // no interface's subnet.
    ASSERT_EQ(sh("ip route add local 203.0.113.0/24 dev lo"), 0);
    auto responder = mdns::Responder::start();
    ASSERT_TRUE(responder) << responder.error().message();
    auto s = mdns::build_service_info("_strevalix._udp.local.", "box", "box.local.",
                                      IpAddress::loopback_v4(), 9777, {{"pair", "optional"}});
    ASSERT_TRUE(s);
    ASSERT_TRUE((*responder)->register_service(*s));

    dns::Message q;
    q.id = 0x1234;
    q.questions.push_back(
        {dns::name_from_dotted("_strevalix._udp.local."), dns::kPtr, dns::kClassIn, false});
    auto reply = ask_unicast("127.0.0.1", q, std::chrono::milliseconds(3000));
    ASSERT_TRUE(reply);
    // A simple resolver matches replies by id, so the query's own id has to come back. The low
    // lifetime limit below goes with the same kind of query, as such a client does not follow
    // later mDNS updates.
    EXPECT_EQ(reply->id, 0x1234);
    ASSERT_EQ(reply->answers.size(), 1u);
    EXPECT_EQ(dns::name_to_dotted(reply->answers[0].ptr), "box._strevalix._udp.local.");
    EXPECT_LE(reply->answers[0].ttl, 10u);
    // The answered query above shows that the responder is up and knows the service, so silence
    // here means that the source address was refused.
    EXPECT_FALSE(ask_unicast("203.0.113.5", q, std::chrono::milliseconds(700)));
    sh("ip route del local 203.0.113.0/24 dev lo");
}

TEST(MdnsAdvertise, LogLineAndFailureContext) {
    {
        sxtest::LogCapture log;
        // Pairing is passed as false here and shows up as pair=optional in the log line, where
        // true gives required.
        auto handle = mdns::advertise_native("box", IpAddress::loopback_v4(), 9777,
                                             std::string(64, 'a'), false, "id");
        ASSERT_TRUE(handle) << handle.error().message();
        EXPECT_EQ(log.count("native strevalix/1 mDNS advertising service=_strevalix._udp port=9777 "
                            "host=box.local. pair=optional"),
                  1u);
    }
    // An instance name DNS cannot carry (over 63 bytes).
    auto bad = mdns::advertise_native(std::string(64, 'h'), IpAddress::loopback_v4(), 9777, "fp",
                                      true, "id");
    ASSERT_FALSE(bad);
    // The first entry of the chain says which step failed, which tells this error from one of
    // starting the responder.
    EXPECT_EQ(bad.error().chain().front(), "build native mDNS ServiceInfo");
}

// Announcements leave through every multicast-capable interface, not only
// the one a multicast route picks: here there is no such route at all.
TEST(MdnsResponder, AnnouncesWithoutAMulticastRoute) {
    // Nothing puts this route back, so a test that relies on it cannot come after this one in the
    // same namespace.
    ASSERT_EQ(sh("ip route del 224.0.0.0/4 dev lo"), 0);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // The responder uses port 5353 as well, and both options must be set before bind for the two
    // sockets to share it.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(5353);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ip_mreq mreq{};
    inet_pton(AF_INET, "224.0.0.251", &mreq.imr_multiaddr);
    // The membership names its interface, since without a route the kernel could not pick one.
    inet_pton(AF_INET, "127.0.0.1", &mreq.imr_interface);
    ASSERT_EQ(::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq), 0);
    // Each receive gives up after 200 ms, so the 15 rounds below end within about three seconds
    // when nothing arrives.
    timeval tv{0, 200 * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    // Starts only once the socket has joined the group, so the first announcement cannot be
    // missed.
    auto handle = mdns::advertise_native("box", IpAddress::loopback_v4(), 9777, "fp", true, "id");
    ASSERT_TRUE(handle) << handle.error().message();
    bool announced = false;
    std::vector<std::uint8_t> buf(dns::kMaxMessage);
    for (int i = 0; i < 15 && !announced; ++i) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) continue;
        auto m = dns::parse(std::span(buf.data(), static_cast<std::size_t>(n)));
        // Other messages may arrive on the group too. The order of the tests matters: the parse
        // result and the answer count are checked before the first answer is touched.
        announced = m && m->is_response() && !m->answers.empty() &&
                    dns::name_to_dotted(m->answers[0].ptr) == "box._strevalix._udp.local.";
    }
    ::close(fd);
    EXPECT_TRUE(announced);
}
