// The GameStream pairings file: what parses, what is refused, and the lines
// and file handling of loading it.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "env_guard.hpp"
#include "gamestream/state/paired.hpp"
#include "log_capture.hpp"

namespace {

using strevalix_host::load_paired;
using strevalix_host::PairedCerts;
using strevalix_host::parse_paired;

TEST(PairedFile, ParsesArraysOfBytes) {
    struct Case {
        const char* text;
        PairedCerts want;
    };
    // Each inner array becomes the bytes of one certificate, and whitespace between tokens is
    // skipped. "[]" gives no certificates, while "[[]]" gives one certificate of no bytes.
    const Case cases[] = {
        {"[]", {}},
        {" \n\t[ ]\r\n", {}},
        {"[[]]", {{}}},
        {"[[0,255],[48,130,1]]", {{0, 255}, {48, 130, 1}}},
        {"\n[[1] , [2,3]]\n", {{1}, {2, 3}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_paired(c.text);
        // Fatal, since the next line dereferences r.
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, c.want);
    }
}

TEST(PairedFile, RefusesAnythingElse) {
    // A byte must be a plain integer from 0 to 255: 1e2 is refused although its value, 100, is in
    // range. The two long numbers are 2^64 and 2^63, one past the unsigned and signed 64-bit
    // maxima; cut to their low eight bits both would be 0 and wrongly pass as a byte.
    for (const char* text :
         {"", "[", "[[1]", "[[256]]", "[[-1]]", "[[1.5]]", "[[1e2]]", "[[\"1\"]]", "[1]",
          "[[true]]", "[[null]]", "{}", "{\"a\":[1]}", "[[1]] []", "[[1]]x",
          "[[18446744073709551616]]", "[[9223372036854775808]]", "null"}) {
        SCOPED_TRACE(text);
        auto r = parse_paired(text);
        EXPECT_FALSE(r);
        // EXPECT_FALSE lets the loop go on after a wrong success, and then there is no error to
        // read.
        if (!r) {
            EXPECT_FALSE(r.error().message().empty());
        }
    }
}

TEST(PairedFile, LoadingLogsOneLineAndLeavesTheFileAlone) {
    struct Case {
        const char* name;
        std::optional<std::string> content;
        std::size_t certs;
        const char* line;  // expected line, nullptr for none
        bool unusable;     // to be kept aside before the next save
    };
    // The file of zero bytes logs the same line as garbage but is not marked unusable, so the two
    // fields are checked apart.
    const Case cases[] = {
        {"missing", std::nullopt, 0, nullptr, false},
        {"empty", "[]", 0, "loaded persisted pairings clients=0", false},
        {"three", "[[1],[2],[3]]", 3, "loaded persisted pairings clients=3", false},
        {"256", "[[1,256]]", 0, "paired.json unreadable — starting unpaired error=", true},
        {"not json", "\x01garbage", 0, "paired.json unreadable — starting unpaired error=", true},
        {"zero bytes", "", 0, "paired.json unreadable — starting unpaired error=", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sxtest::TempDir dir;
        const auto file = dir.path() / "paired.json";
        // The temporary stream closes at the end of this statement, so the bytes are in the file
        // before load_paired reads it. Empty content still creates a file; only nullopt leaves it
        // missing.
        if (c.content) std::ofstream(file) << *c.content;
        sxtest::LogCapture logs;
        const auto loaded = load_paired(dir.path());
        EXPECT_EQ(loaded.certs.size(), c.certs);
        EXPECT_EQ(loaded.unusable, c.unusable);
        const auto lines = logs.lines();
        // Every row that expects a line also has content, so the optional can be dereferenced
        // below.
        if (c.line) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
            EXPECT_NE(lines[0].find("strevalix_host::gamestream"), std::string::npos);
            std::ifstream in(file);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), *c.content);
        } else {
            EXPECT_TRUE(lines.empty());
            EXPECT_FALSE(std::filesystem::exists(file));
        }
    }
    // A directory in the file's place cannot be read: silent, empty.
    sxtest::TempDir dir;
    std::filesystem::create_directory(dir.path() / "paired.json");
    sxtest::LogCapture logs;
    EXPECT_TRUE(load_paired(dir.path()).certs.empty());
    EXPECT_TRUE(logs.lines().empty());
}

}  // namespace
