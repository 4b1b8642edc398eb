/*
 * Exercises how the host obtains its management API token: parsing the token file, preferring a
 * usable environment value, generating and storing a token when the file holds none, and refusing
 * what it cannot use. The fixture points the configuration directory into a temporary one, so
 * every load works on state the test itself prepared. The tests call load_or_generate() and then
 * compare its result with the file's bytes, its mode and the captured log. Environment changes
 * have to come before the load they are meant to affect.
 */
#include "mgmt_token.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "env_guard.hpp"
#include "log_capture.hpp"
#include "state_files.hpp"
#include "strevalix/log.hpp"

namespace strevalix_host::mgmt_token {
namespace {

namespace fs = std::filesystem;

class TokenTest : public ::testing::Test {
  protected:
    // The token variable is removed because one inherited from the calling shell would win over
    // the file. The cfg directory is only named here, not created, so a first load has to create
    // it.
    void SetUp() override {
        env.unset("STREVALIX_MGMT_TOKEN");
        env.set("STREVALIX_CONFIG_DIR", (dir.path() / "cfg").string());
    }
    fs::path cfg() const { return dir.path() / "cfg"; }
    fs::path file() const { return cfg() / "mgmt-token"; }
    // Opening the stream truncates, so a second call replaces the earlier text. The stream is a
    // temporary that closes at the end of the statement, so the bytes are in the file before the
    // caller loads it.
    void write_file(const std::string& text) {
        fs::create_directories(cfg());
        std::ofstream(file(), std::ios::binary) << text;
    }
    std::string read_file() const {
        std::ifstream in(file(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so a
    // regular file with st_mode 0100600 gives 0600. If stat fails, the test is marked failed and
    // the zeroed struct gives 0.
    unsigned mode(const fs::path& p) const {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        return st.st_mode & 07777;
    }
    sxtest::EnvGuard env;
    sxtest::TempDir dir;
    sxtest::LogCapture log{strevalix::log::Level::Info};
};

TEST(TokenFile, FirstNonBlankLineDecides) {
    struct Case {
        const char* text;
        std::optional<std::string> want;
    };
    // The first line with something other than whitespace settles the result, even when it yields
    // nothing: an empty assignment followed by "later-token" gives no token. The prefix is case
    // sensitive, so the lowercase spelling is returned whole as a bare token.
    for (const Case& c : std::initializer_list<Case>{
             {"STREVALIX_MGMT_TOKEN=abc\n", "abc"},
             {"\n  \n\t\nSTREVALIX_MGMT_TOKEN=  spaced  \nignored\n", "spaced"},
             {"  bare-token\r\n", "bare-token"},
             {"bare\r\nsecond\n", "bare"},
             {"STREVALIX_MGMT_TOKEN=\nlater-token\n", std::nullopt},
             {"STREVALIX_MGMT_TOKEN=   \n", std::nullopt},
             {"strevalix_mgmt_token=abc\n", "strevalix_mgmt_token=abc"},
             {" STREVALIX_MGMT_TOKEN=x", "x"},
             {"", std::nullopt},
             {"\n\r\n  \n", std::nullopt},
             {"no-newline", "no-newline"}}) {
        EXPECT_EQ(parse_token_file(c.text), c.want) << c.text;
    }
}

TEST_F(TokenTest, GeneratesStoresAndReusesAToken) {
    auto t = load_or_generate();
    ASSERT_TRUE(t) << t.error().message();
    // regex_match has to cover the whole string, so this demands exactly 64 lowercase hex digits,
    // enough for 32 bytes.
    EXPECT_TRUE(std::regex_match(*t, std::regex("[0-9a-f]{64}"))) << *t;
    EXPECT_EQ(read_file(), "STREVALIX_MGMT_TOKEN=" + *t + "\n");
    EXPECT_EQ(mode(file()), 0600u);
    EXPECT_EQ(mode(cfg()), 0700u);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find(" INFO strevalix_host::mgmt_token: generated and persisted "
                                  "management API token (owner-only) path=" +
                                  file().string() + "\n"),
              std::string::npos)
        << log.lines()[0];
    // The token is a secret, so the log may tell where it is stored but must not contain it.
    EXPECT_EQ(log.lines()[0].find(*t), std::string::npos);

    // The next start reads it back, leaving the file as it is, and says
    // where its token came from, never the token.
    fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    auto again = load_or_generate();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *t);
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_NE(log.lines()[1].find(" INFO strevalix_host::mgmt_token: management token from the "
                                  "file path=" +
                                  file().string()),
              std::string::npos)
        << log.lines()[1];
    EXPECT_EQ(log.lines()[1].find(*t), std::string::npos);
    // Still the group-readable mode set before the second load: reusing a token does not tighten
    // the file's permissions.
    EXPECT_EQ(mode(file()), 0640u);

    // Each generation draws a new token.
    fs::remove(file());
    auto fresh = load_or_generate();
    ASSERT_TRUE(fresh);
    EXPECT_NE(*fresh, *t);
}

TEST_F(TokenTest, EnvironmentBeatsFileUnlessBlank) {
    write_file("STREVALIX_MGMT_TOKEN=from-file\n");
    // Surrounding whitespace is trimmed, so this loads as "from-env" without the tab and newline.
    env.set("STREVALIX_MGMT_TOKEN", " \tfrom-env \n");
    EXPECT_EQ(load_or_generate().value(), "from-env");
    env.set("STREVALIX_MGMT_TOKEN", "   ");
    EXPECT_EQ(load_or_generate().value(), "from-file");
    // These bytes are not valid UTF-8, and such a value is passed over like a blank one. Valid
    // UTF-8 outside ASCII is treated differently: TokensThatCannotAuthenticateAreRefused expects
    // an error for it.
    env.set("STREVALIX_MGMT_TOKEN", "\xff\xfe");
    EXPECT_EQ(load_or_generate().value(), "from-file");
    EXPECT_EQ(read_file(), "STREVALIX_MGMT_TOKEN=from-file\n");
    // Each start names its token's source once.
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("management token from STREVALIX_MGMT_TOKEN"), std::string::npos);
    for (std::size_t i : {1u, 2u}) {
        EXPECT_NE(lines[i].find("management token from the file"), std::string::npos) << lines[i];
    }
    // Both tokens start with "from-", so one search catches either of them. The messages
    // themselves have a space after "from" and do not match.
    for (const auto& line : lines) EXPECT_EQ(line.find("from-"), std::string::npos) << line;
}

// Hosts starting at once on a fresh directory all end up with the token
// the file holds.
TEST_F(TokenTest, SimultaneousFirstStartsSettleOnOneToken) {
    constexpr int kStarts = 6;
    for (int round = 0; round < 20; ++round) {
        // A new directory for each round makes every round a first start. The variable is set
        // before the threads exist, because changing the environment while other threads read it
        // is a data race.
        const fs::path fresh = dir.path() / ("round" + std::to_string(round));
        env.set("STREVALIX_CONFIG_DIR", fresh.string());
        // Each slot starts as an error, so a start that stored no result would fail the check
        // below. Each thread writes only its own element, which needs no lock.
        std::vector<Result<std::string>> got(kStarts, err("not run"));
        std::atomic<int> ready{0};
        std::vector<std::thread> starts;
        for (int i = 0; i < kStarts; ++i) {
            starts.emplace_back([&, i] {
                // The threads spin until all six have arrived, so that their loads overlap as much
                // as possible. Without this, an early thread could finish before the next one
                // starts.
                ++ready;
                while (ready < kStarts) {
                }
                got[i] = load_or_generate();
            });
        }
        for (auto& t : starts) t.join();
        std::ifstream in(fresh / "mgmt-token", std::ios::binary);
        const std::string stored{std::istreambuf_iterator<char>(in), {}};
        for (const auto& t : got) {
            ASSERT_TRUE(t) << t.error().message();
            // Comparing every result with the same stored text also shows that the six tokens
            // equal each other.
            EXPECT_EQ("STREVALIX_MGMT_TOKEN=" + *t + "\n", stored) << "round " << round;
        }
    }
}

// A token that no Authorization header can carry, from the environment or
// the file, is refused with the characters that are allowed.
TEST_F(TokenTest, TokensThatCannotAuthenticateAreRefused) {
    const std::string allowed =
        "the management API token may hold only visible ASCII characters, spaces and tabs";
    // Valid UTF-8 with two non-ASCII letters. It is an error rather than a reason to fall back to
    // the file.
    env.set("STREVALIX_MGMT_TOKEN", "p\xC3\xA4ssw\xC3\xB6rd-1234");
    auto r = load_or_generate();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "STREVALIX_MGMT_TOKEN: " + allowed);
    env.set("STREVALIX_MGMT_TOKEN", "ok\ttab ~");
    EXPECT_EQ(load_or_generate().value(), "ok\ttab ~");

    // With the variable still set, the file would not decide the result.
    env.unset("STREVALIX_MGMT_TOKEN");
    write_file("STREVALIX_MGMT_TOKEN=caf\xC3\xA9\n");
    r = load_or_generate();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), file().string() + ": " + allowed);
    // A refused file keeps its bytes; it is not replaced by a generated token.
    EXPECT_EQ(read_file(), "STREVALIX_MGMT_TOKEN=caf\xC3\xA9\n");
    // The edges of the allowed range: tab, space (0x20), the first visible character '!' (0x21)
    // and the last, '~' (0x7E).
    EXPECT_TRUE(check_characters("\t !~"));
}

TEST_F(TokenTest, UnusableFileIsReplacedByANewToken) {
    // In turn: an assignment without a value, only blank lines, and a byte that is not valid
    // UTF-8.
    for (const char* text : {"STREVALIX_MGMT_TOKEN=\nlater-token\n", "\n \n", "tok\xff\n"}) {
        write_file(text);
        // The old file is made 0644, so the 0600 checked below must come from the replacement.
        fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write |
                                    fs::perms::group_read | fs::perms::others_read);
        log.clear();
        auto t = load_or_generate();
        ASSERT_TRUE(t);
        EXPECT_EQ(t->size(), 64u);
        EXPECT_EQ(read_file(), "STREVALIX_MGMT_TOKEN=" + *t + "\n");
        EXPECT_EQ(mode(file()), 0600u);
        EXPECT_EQ(log.lines().size(), 1u);
    }
}

TEST_F(TokenTest, AStoredTokenIsNeverReplacedBecauseItCannotBeReadNow) {
    write_file("STREVALIX_MGMT_TOKEN=kept\n");
    {
        // The fault lasts only for this block, so the checks after it can read the file again. A
        // read error must not be taken for a missing token, or the stored one would be
        // overwritten.
        const sxtest::ReadFault fault(file(), EIO);
        auto t = load_or_generate();
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().message(), "read " + file().string() + ": Input/output error");
    }
    EXPECT_EQ(read_file(), "STREVALIX_MGMT_TOKEN=kept\n");
    EXPECT_EQ(load_or_generate().value(), "kept");

    // Things that are not a token file fail promptly and stay as they are.
    log.clear();
    // Covers the whole loop, since a load that blocked would otherwise hang the test instead of
    // failing it.
    const sxtest::Watchdog watchdog(60);
    for (sxtest::Hostile h : sxtest::ALL_HOSTILE) {
        make_hostile(file(), h);
        auto t = load_or_generate();
        ASSERT_FALSE(t) << hostile_name(h);
        EXPECT_NE(t.error().message().find(file().string()), std::string::npos)
            << t.error().message();
        EXPECT_TRUE(log.lines().empty()) << hostile_name(h);
    }
    // Relies on the last entry of ALL_HOSTILE being a file of 1 << 30 = 1,073,741,824 bytes; a
    // kind added after it would change what is measured here.
    EXPECT_EQ(fs::file_size(file()), std::uintmax_t(1) << 30);  // the last one, untouched
}

TEST_F(TokenTest, ADirectoryOfAnotherUserIsRefused) {
    // Someone else's directory, open to all, holding a token of theirs.
    write_file("STREVALIX_MGMT_TOKEN=planted\n");
    // Giving a directory to another uid needs privilege, so without it the test fails at this
    // line.
    ASSERT_EQ(::chown(cfg().c_str(), 4242, 4242), 0);
    ::chmod(cfg().c_str(), 0777);
    auto t = load_or_generate();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().chain().front(), "create the configuration directory " + cfg().string() +
                                             " (set STREVALIX_CONFIG_DIR to choose another)");
    EXPECT_NE(t.error().message().find("belongs to uid 4242"), std::string::npos);
    EXPECT_EQ(read_file(), "STREVALIX_MGMT_TOKEN=planted\n");
}

TEST_F(TokenTest, UncreatableDirectoryIsAnError) {
    // A regular file stands where a parent directory is needed. That stops even root, which
    // missing write permission would not.
    std::ofstream(dir.path() / "plain") << "x";
    env.set("STREVALIX_CONFIG_DIR", (dir.path() / "plain" / "cfg").string());
    auto t = load_or_generate();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().chain().front(), "create the configuration directory " +
                                             (dir.path() / "plain" / "cfg").string() +
                                             " (set STREVALIX_CONFIG_DIR to choose another)");
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace strevalix_host::mgmt_token
