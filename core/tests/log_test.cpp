#include <gtest/gtest.h>

#include <regex>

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

    for (const char* bad : {"", "verbose=", "=info", "a b=info", "info,,what?"}) {
        EXPECT_FALSE(Filter::parse(bad)) << bad;
    }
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
