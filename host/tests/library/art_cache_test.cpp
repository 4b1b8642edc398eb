// The cover-art cache: catalogue answers, the cache file and rescans against
// a local HTTPS catalogue (python3's http.server behind a test CA).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "env_guard.hpp"
#include "library/art_cache.hpp"
#include "process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace strevalix_host::library;
using nlohmann::json;

// A file that cannot be opened reads as an empty string rather than throwing, so a missing file
// shows up in the comparisons below as a content mismatch.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is closed at the end of the statement, so the text is on disk before the
// caller goes on. An existing file is truncated; directories are not created.
void spill(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

// Argument order is that of the Artwork aggregate: portrait, hero, logo, header. std::nullopt
// means the field is absent, which the tests keep apart from an empty text.
Artwork art(std::optional<std::string> portrait, std::optional<std::string> hero,
            std::optional<std::string> logo, std::optional<std::string> header) {
    return Artwork{std::move(portrait), std::move(hero), std::move(logo), std::move(header)};
}

// The second field is "custom" whatever the id says. Since "gog:1" and "xbox:9NX" built here are
// still fetched from their catalogues below, the warmer has to go by the id's prefix and not by
// this field.
GameEntry game(const std::string& id) {
    return GameEntry{id, "custom", id, {}, std::nullopt};
}

TEST(ArtExtraction, GogAnswers) {
    struct Case {
        const char* answer;
        Artwork want;
    };
    const Case cases[] = {
        {R"({"images":{"verticalCover":"//img/v.jpg","background":"https://img/b.jpg",
             "logo2x":"//img/l2.png","logo":"http://img/l.png","icon":"//img/i.png"}})",
         art("https://img/v.jpg", "https://img/b.jpg", "https://img/l2.png", "http://img/l.png")},
        // Non-string values are ignored; an empty text is kept as it is.
        {R"({"images":{"verticalCover":7,"background":null,"logo2x":["//x"],"logo":""}})",
         art(std::nullopt, std::nullopt, std::nullopt, "")},
        {R"({"images":["//img/v.jpg"]})", {}},
        {R"({"images":"//img/v.jpg"})", {}},
        {R"({"title":"no images"})", {}},
        {R"([{"images":{"logo":"x"}}])", {}},
        {R"("images")", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(gog_art(json::parse(c.answer)), c.want) << c.answer;
    }
}

TEST(ArtExtraction, DisplayCatalogAnswers) {
    // Puts an image list at the one place where the extraction looks for it, the first product's
    // first LocalizedProperties entry; "[]" gives
    // {"Products":[{"LocalizedProperties":[{"Images":[]}]}]}.
    const auto wrap = [](const std::string& images) {
        return R"({"Products":[{"LocalizedProperties":[{"Images":)" + images + "}]}]}";
    };
    struct Case {
        std::string answer;
        Artwork want;
    };
    // Poster fills portrait, Logo logo and BoxArt header; Hero and SuperHeroArt share hero, which
    // is why //h2 wins over //h1 in the second case. Screenshot has no field. The cases without
    // wrap break the nesting one level at a time, and each must end in an empty Artwork.
    const Case cases[] = {
        {wrap(R"([{"ImagePurpose":"Poster","Uri":"//p"},{"ImagePurpose":"Hero","Uri":"//h"},
                 {"ImagePurpose":"Logo","Uri":"https://l"},{"ImagePurpose":"BoxArt","Uri":"//b"},
                 {"ImagePurpose":"Screenshot","Uri":"//s"}])"),
         art("https://p", "https://h", "https://l", "https://b")},
        // A later image replaces an earlier one of the same field.
        {wrap(R"([{"ImagePurpose":"Hero","Uri":"//h1"},{"ImagePurpose":"SuperHeroArt","Uri":"//h2"},
                 {"ImagePurpose":"Poster","Uri":"//p1"},{"ImagePurpose":"Poster","Uri":"//p2"}])"),
         art("https://p2", "https://h2", std::nullopt, std::nullopt)},
        // Images without string purpose and uri, or not objects, are skipped.
        {wrap(R"([{"ImagePurpose":"Poster","Uri":5},{"ImagePurpose":1,"Uri":"//x"},
                 {"Uri":"//y"},"Poster",{"ImagePurpose":"Logo","Uri":"//l"}])"),
         art(std::nullopt, std::nullopt, "https://l", std::nullopt)},
        {wrap(R"({"ImagePurpose":"Poster","Uri":"//p"})"), {}},
        {R"({"Products":[]})", {}},
        {R"({"Products":["x"]})", {}},
        {R"({"Products":{"LocalizedProperties":[]}})", {}},
        {R"({"Products":[{"LocalizedProperties":[]}]})", {}},
        {R"({"Products":[{"LocalizedProperties":["x"]}]})", {}},
        {R"({"Products":[{"LocalizedProperties":[{"Images":null}]}]})", {}},
        {R"([1,2])", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(xbox_art(json::parse(c.answer)), c.want) << c.answer;
    }
}

TEST(ArtCacheFile, BytesAndLoading) {
    sxtest::TempDir tmp;
    // Neither "conf" nor "conf/sub" exists yet, so the first insertion has two levels to create.
    const fs::path file = tmp.path() / "conf" / "sub" / "library-art-cache.json";

    // A missing file (and directory) starts empty; the first insertion
    // creates the directories and writes the whole map compactly.
    {
        ArtCache cache(file);
        EXPECT_FALSE(cache.contains("gog:1"));
        cache.insert("xbox:9", art("P\"q", std::nullopt, "L", std::nullopt));
        cache.insert("gog:1", {});
        cache.insert("gog:2", art("p", "h", "l", "hd"));
    }
    // Entries come out sorted by id although xbox:9 was inserted first, and absent fields are left
    // out. Inside an entry the order is portrait, hero, logo, header; a default nlohmann object
    // would sort these names and put header first, so the order has to be produced deliberately.
    EXPECT_EQ(slurp(file),
              R"({"gog:1":{},"gog:2":{"portrait":"p","hero":"h","logo":"l","header":"hd"},)"
              R"("xbox:9":{"portrait":"P\"q","logo":"L"}})");
    EXPECT_FALSE(fs::exists(file.parent_path() / "library-art-cache.json.tmp"));

    // Reloaded as written; a repeated id takes the later member, null is absent.
    spill(file, R"({"a":{"logo":"1"},"b":{"hero":null,"header":"h","x":3},"a":{"hero":"2"}})");
    {
        ArtCache cache(file);
        // The second "a" replaces the first as a whole instead of being merged with it: logo "1"
        // is gone and only hero "2" is left.
        EXPECT_EQ(cache.find("a"), art(std::nullopt, "2", std::nullopt, std::nullopt));
        EXPECT_EQ(cache.find("b"), art(std::nullopt, std::nullopt, std::nullopt, "h"));
    }

    // Anything else starts empty, and the first insertion overwrites it.
    for (const std::string bad :
         {"", "{", "[]", R"({"a":[]})", R"({"a":{"logo":1}})", "{\"a\":{\"logo\":\"\xff\"}}"}) {
        // One bad entry discards the whole file. The last text holds a raw 0xff byte, which is not
        // valid UTF-8; it is an ordinary literal because a raw one would keep the escape as four
        // characters.
        spill(file, bad);
        ArtCache cache(file);
        EXPECT_FALSE(cache.contains("a")) << bad;
        cache.insert("n", {});
        // Read while the cache is still alive, so insert itself must write the file; saving on
        // destruction would fail here.
        EXPECT_EQ(slurp(file), R"({"n":{}})") << bad;
    }
}

// Runs the canned catalogue on a loopback port with a certificate of a
// fresh test CA; stopped by PID on destruction.
class Catalogue {
  public:
    // Certificates, routes, an empty log and the port must be ready before the fork, because the
    // child gets them as arguments. The constructor returns only after the wait for the port, so a
    // test can send requests straight away.
    Catalogue(const fs::path& dir, const json& routes) : dir_(dir) {
        make_certificates();
        spill(dir_ / "routes.json", routes.dump());
        spill(log_file(), "");
        port_ = free_port();
        pid_ = ::fork();
        // The child either becomes python3 or leaves with status 127. Were it to return, it would
        // run the remaining tests a second time; _exit also skips the exit handlers and stream
        // buffers inherited from the parent.
        if (pid_ == 0) {
            const std::string port = std::to_string(port_);
            const std::string cert = (dir_ / "srv.pem").string();
            const std::string key = (dir_ / "srv.key").string();
            const std::string routes_file = (dir_ / "routes.json").string();
            const std::string log = log_file().string();
            ::execl("/usr/bin/python3", "python3", ART_SERVER_PY, port.c_str(), cert.c_str(),
                    key.c_str(), routes_file.c_str(), log.c_str(), nullptr);
            ::_exit(127);
        }
        wait_listening();
    }
    // A copy would signal and reap the same PID a second time.
    Catalogue(const Catalogue&) = delete;
    Catalogue& operator=(const Catalogue&) = delete;
    ~Catalogue() {
        // kill with -1, the value of pid_ before or after a failed fork, would signal every
        // process this user may signal. Waiting afterwards leaves no zombie and ends the server
        // before the test's TempDir, declared earlier, is destroyed.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int st = 0;
            ::waitpid(pid_, &st, 0);
        }
    }

    std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
    fs::path ca_file() const { return dir_ / "ca.pem"; }
    std::vector<std::string> requests() const { return sxtest::lines(slurp(log_file())); }

  private:
    fs::path log_file() const { return dir_ / "requests.log"; }

    // The fatal gtest macros return from the enclosing function and so need one returning void;
    // they cannot stand in the constructor itself.
    void openssl(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"/usr/bin/openssl"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = sxtest::run(argv, sxtest::current_env(), std::chrono::seconds(30));
        ASSERT_EQ(r.status, 0) << r.err;
    }

    void make_certificates() {
        const auto p = [&](const char* name) { return (dir_ / name).string(); };
        spill(dir_ / "ext.cnf", "subjectAltName=IP:127.0.0.1\n");
        openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", p("ca.key"), "-out", p("ca.pem"), "-days", "1", "-subj",
                 "/CN=art test CA"});
        openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                 p("srv.key"), "-out", p("srv.csr"), "-subj", "/CN=127.0.0.1"});
        openssl({"x509", "-req", "-in", p("srv.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
                 "-CAcreateserial", "-days", "1", "-extfile", p("ext.cnf"), "-out", p("srv.pem")});
    }

    // Binding to port 0 makes the kernel pick an unused port, which getsockname then reads back.
    // The socket is closed again so that the server can bind the number itself.
    static unsigned short free_port() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        ::close(fd);
        return ntohs(a.sin_port);
    }

    // Tries up to 400 times with 25 ms pauses, about 10 s. It opens a plain TCP connection and
    // sends no request, and each try takes a new socket because one whose connect failed is not
    // portably reusable.
    void wait_listening() const {
        for (int i = 0; i < 400; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(port_);
            const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(fd);
            if (up) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        FAIL() << "catalogue did not start";
    }

    fs::path dir_;
    unsigned short port_ = 0;
    pid_t pid_ = -1;
};

constexpr const char* kXboxQuery = "?market=US&languages=en-us&fieldsTemplate=Details";

TEST(ArtWarmer, FetchesStoresAndSkipsAgainstHttpsCatalogue) {
    sxtest::TempDir tmp;
    // Keys are path plus query, values status and body. nlohmann makes an object of the outer list
    // because each element is a pair starting with a string, and an array of {200, text} because
    // that starts with a number.
    const json routes = {
        {"/products/1?expand=images",
         {200, R"({"images":{"verticalCover":"//gog/v.jpg","logo":"https://gog/l.png"}})"}},
        {std::string("/v7.0/products/9NX") + kXboxQuery,
         {200, R"({"Products":[{"LocalizedProperties":[{"Images":[)"
               R"({"ImagePurpose":"BoxArt","Uri":"//ms/b.png"}]}]}]})"}},
        {"/products/a%2Fb%3Fc%23d%20e?expand=images", {200, R"({"images":{"logo2x":"L"}})"}},
        {"/products/500?expand=images", {500, R"({"images":{"logo":"x"}})"}},
        {"/products/html?expand=images", {200, "<html>not json</html>"}},
    };
    Catalogue cat(tmp.path(), routes);
    ArtSources sources;
    // Both stores share one server; the path prefix tells their requests apart.
    sources.gog_base = cat.base();
    sources.xbox_base = cat.base();
    sources.trust_store = cat.ca_file();

    // Only a leading "gog:" or "xbox:" counts, so "heroic:gog:1" and "custom:gog:1" are passed
    // over. gog:1 is listed twice but fetched once, and gog:404 has no route.
    const std::vector<GameEntry> games = {
        game("steam:10"),      game("heroic:gog:1"), game("lutris:3"), game("custom:gog:1"),
        game("nocolon"),       game("gog:1"),        game("xbox:A_B"), game("xbox:9NX"),
        game("gog:a/b?c#d e"), game("gog:500"),      game("gog:html"), game("gog:404"),
        game("gog:1"),
    };
    const fs::path file = tmp.path() / "cfg" / "library-art-cache.json";
    {
        ArtCache cache(file);
        warm_art(cache, games, sources);
    }
    // One request per new gog/xbox id, in list order, the product part
    // percent-encoded; none for other stores or xbox ids with '_'.
    EXPECT_EQ(cat.requests(),
              (std::vector<std::string>{
                  "/products/1?expand=images", std::string("/v7.0/products/9NX") + kXboxQuery,
                  "/products/a%2Fb%3Fc%23d%20e?expand=images", "/products/500?expand=images",
                  "/products/html?expand=images", "/products/404?expand=images"}));
    // Failed lookups are stored as empty entries too: status 500 despite its usable body, the HTML
    // answer and the missing route. xbox:A_B is recorded without a request. Ids keep their raw
    // form here, although the request was percent-encoded.
    EXPECT_EQ(slurp(file),
              R"({"gog:1":{"portrait":"https://gog/v.jpg","header":"https://gog/l.png"},)"
              R"("gog:404":{},"gog:500":{},"gog:a/b?c#d e":{"logo":"L"},"gog:html":{},)"
              R"("xbox:9NX":{"header":"https://ms/b.png"},"xbox:A_B":{}})");

    // After a restart the file's ids are not fetched again; a new one is.
    {
        ArtCache cache(file);
        auto more = games;
        more.push_back(game("xbox:NEW"));
        warm_art(cache, more, sources);
    }
    const auto after = cat.requests();
    // Six requests from the first run plus one for xbox:NEW. The failed ids are not retried, as
    // their empty entries count as known. A fatal check, since back() needs a non-empty list.
    ASSERT_EQ(after.size(), 7u);
    EXPECT_EQ(after.back(), std::string("/v7.0/products/NEW") + kXboxQuery);

    // Without the test CA the certificate is refused before any request.
    ArtSources untrusted = sources;
    untrusted.trust_store.reset();
    EXPECT_FALSE(fetch_json(cat.base() + "/products/1?expand=images", untrusted));
    EXPECT_EQ(cat.requests().size(), 7u);
}

TEST(ArtWarmer, SilentServerIsCutByTheTimeout) {
    sxtest::TempDir tmp;
    Catalogue cat(tmp.path(), json{{"/products/slow?expand=images", {0, ""}}});
    ArtSources sources;
    sources.gog_base = cat.base();
    sources.trust_store = cat.ca_file();
    sources.timeout = std::chrono::milliseconds(500);

    ArtCache cache(tmp.path() / "library-art-cache.json");
    const auto start = std::chrono::steady_clock::now();
    warm_art(cache, {game("gog:slow")}, sources);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(8));  // well below the default 10 s
    EXPECT_EQ(cache.find("gog:slow"), Artwork{});
    // The request did reach the server, so the time went into waiting for an answer and not into a
    // failed connection; the single entry also shows that there was no retry.
    EXPECT_EQ(cat.requests(), std::vector<std::string>{"/products/slow?expand=images"});
}

}  // namespace
