#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "strevalix/log.hpp"

using namespace strevalix::log;

TEST(LogFilter, DirectivesAndFallback) {
    auto f = Filter::parse(
        "warn,strevalix_host::gamestream=debug,strevalix_host::gamestream::cert=error");
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->enabled(Level::Warn, "strevalix_host"));
    EXPECT_FALSE(f->enabled(Level::Info, "strevalix_host"));
    EXPECT_TRUE(f->enabled(Level::Debug, "strevalix_host::gamestream"));
    EXPECT_TRUE(f->enabled(Level::Debug, "strevalix_host::gamestream::nvhttp"));
    EXPECT_FALSE(f->enabled(Level::Warn, "strevalix_host::gamestream::cert"));
    // A target prefix only covers whole module names.
    EXPECT_FALSE(f->enabled(Level::Debug, "strevalix_host::gamestreamx"));

    // A bare word is a level or nothing: a mistyped level or a target
    // without "=level" spoils the whole filter, which the caller replaces.
    for (const char* bad : {"", " , ", "verbose=", "=info", "a b=info", "info,,what?", "verbose",
                            "strevalix_host", "warn,verbose", "strevalix_host=loud,debug"}) {
        EXPECT_FALSE(Filter::parse(bad)) << bad;
    }
    // Empty directives between good ones are skipped; case does not matter.
    auto spaced = Filter::parse(" WARN ,, strevalix_host::x = Debug ,");
    ASSERT_TRUE(spaced);
    EXPECT_FALSE(spaced->enabled(Level::Info, "strevalix_host"));
    EXPECT_TRUE(spaced->enabled(Level::Debug, "strevalix_host::x::y"));
    auto target_only = Filter::parse("strevalix_host=info");
    ASSERT_TRUE(target_only);
    EXPECT_FALSE(target_only->enabled(Level::Error, "other"));
    EXPECT_TRUE(target_only->enabled(Level::Info, "strevalix_host::x"));
}

TEST(LogLine, Format) {
    const std::string line = format_line(Level::Info, "strevalix_host", "hello",
                                         {kv("port", 9777), kv("name", "x")}, false);
    EXPECT_TRUE(std::regex_match(
        line,
        std::regex(
            R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO strevalix_host: hello port=9777 name=x\n)")))
        << line;
    EXPECT_NE(format_line(Level::Warn, "t", "m", {}, false).find(" WARN t: m\n"),
              std::string::npos);
    EXPECT_NE(format_line(Level::Error, "t", "m", {}, false).find("Z ERROR t: m\n"),
              std::string::npos);
    const std::string coloured = format_line(Level::Error, "t", "m", {}, true);
    EXPECT_NE(coloured.find("\x1b["), std::string::npos);
}

// The line without its timestamp and level: what a value turned into.
std::string body(const std::string& message, const std::string& value) {
    const std::string line = format_line(Level::Info, "t", message, {kv("v", value)}, false);
    return line.substr(line.find(" t: ") + 4);
}

TEST(LogLine, PeerTextCannotForgeLinesOrReachTheTerminal) {
    struct Case {
        std::string value, written;
    };
    const std::vector<Case> cases{
        {"a\nb", "a\\nb"},
        {"x\r\n2026-01-02T03:04:05.678901Z  INFO forged",
         "x\\r\\n2026-01-02T03:04:05.678901Z  INFO forged"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {std::string("nul\0tab\tdel\x7f", 12), "nul\\x00tab\\tdel\\x7f"},
        // UTF-8 text stays; C1 controls and stray bytes do not.
        {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac"},
        {"csi\xc2\x9b"
         "2J",
         "csi\\xc2\\x9b2J"},
        {"bad\xff\xc3(\xed\xa0\x80", "bad\\xff\\xc3(\\xed\\xa0\\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(body("m", c.value), "m v=" + c.written + "\n") << c.written;
    }
    // The message is written the same way.
    EXPECT_EQ(body("bad header 'a\nb\x1b'", ""), "bad header 'a\\nb\\x1b' v=\n");
}

TEST(LogLine, LongValuesAreCutAndTheirLengthShown) {
    const std::string big(64 * 1024, 'A');
    const std::string line = body("m", big);
    EXPECT_EQ(line, "m v=" + std::string(kFieldBound, 'A') + "...(65536 bytes)\n");

    // Escapes count towards the bound, and one is never cut in half.
    const std::string lines(1000, '\n');
    const std::string escaped = body("m", lines);
    EXPECT_EQ(
        escaped, "m v=" + [] {
            std::string s;
            for (std::size_t i = 0; i < kFieldBound / 2; ++i) s += "\\n";
            return s;
        }() + "...(1000 bytes)\n");
    // A multi-byte character that would cross the bound is left out whole.
    const std::string euro = std::string(kFieldBound - 1, 'e') + "\xe2\x82\xac";
    EXPECT_EQ(body("m", euro), "m v=" + std::string(kFieldBound - 1, 'e') + "...(514 bytes)\n");
    // A value of exactly the bound is whole.
    EXPECT_EQ(body("m", std::string(kFieldBound, 'b')),
              "m v=" + std::string(kFieldBound, 'b') + "\n");

    const std::string long_message(3 * kMessageBound, 'M');
    const std::string l = format_line(Level::Warn, "t", long_message, {}, false);
    EXPECT_EQ(l.substr(l.find(" t: ") + 4),
              std::string(kMessageBound, 'M') + fmt::format("...({} bytes)\n", 3 * kMessageBound));
}
