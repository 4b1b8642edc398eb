#include <gtest/gtest.h>

#include "process.hpp"

namespace {

sxtest::ProcessResult run_host(std::vector<std::string> args,
                               std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), STREVALIX_HOST_BIN);
    auto base = sxtest::current_env();
    base.erase("STREVALIX_LOG");
    base["NO_COLOR"] = "1";
    for (auto& [k, v] : env) base[k] = v;
    return sxtest::run(args, base);
}

TEST(Entry, VersionWordsPrintOnlyTheVersionLine) {
    for (const char* word : {"--version", "-V", "version"}) {
        auto r = run_host({word});
        EXPECT_EQ(r.status, 0) << word;
        EXPECT_EQ(r.out, "strevalix-host 0.3.0~di3259.de1do9zer\n") << word;
        EXPECT_EQ(r.err, "") << word;
    }
}

}  // namespace
