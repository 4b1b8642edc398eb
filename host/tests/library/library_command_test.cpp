/*
 * Runs the host program's library command as a child process and compares its exit status and
 * output, first with no entries and then with one custom entry.
 */
#include "fixture.hpp"
#include "library/custom.hpp"
#include "process.hpp"

using namespace strevalix_host::library;

using LibraryCommand = LibraryHome;

TEST_F(LibraryCommand, PrintsTheMergedListAsPrettyJson) {
    auto env_map = sxtest::current_env();
    env_map["HOME"] = home.string();
    env_map.erase("XDG_CONFIG_HOME");
    env_map.erase("XDG_DATA_HOME");
    env_map["NO_COLOR"] = "1";
    // The extra arguments have no effect: the command still succeeds and prints the empty list.
    // The version line goes to stderr, so stdout stays pure JSON.
    auto r = sxtest::run({sxtest::host_program(STREVALIX_HOST_BIN), "library", "ignored", "--args"},
                         env_map);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "[]\n");
    EXPECT_NE(r.err.find("strevalix-host 0.3.0~di3259.de1do9zer (strevalix_core ABI v2)"),
              std::string::npos);

    // The test process saves the entry itself. The child finds it because env_map gives it the
    // same HOME.
    ASSERT_TRUE(save_custom(
        {CustomEntry{"7", "Seven", Artwork{std::nullopt, "h", std::nullopt, std::nullopt},
                     LaunchSpec{"command", "run"}}}));
    r = sxtest::run({sxtest::host_program(STREVALIX_HOST_BIN), "library"}, env_map);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "[\n"
              "  {\n"
              "    \"id\": \"custom:7\",\n"
              "    \"store\": \"custom\",\n"
              "    \"title\": \"Seven\",\n"
              "    \"art\": {\n"
              "      \"hero\": \"h\"\n"
              "    },\n"
              "    \"launch\": {\n"
              "      \"kind\": \"command\",\n"
              "      \"value\": \"run\"\n"
              "    }\n"
              "  }\n"
              "]\n");
}
