// The shared whole-file reader: regular files only, never blocking, never
// past the caller's limit, and its read-failure seam.
#include "util/file_read.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "env_guard.hpp"
#include "state_files.hpp"

namespace strevalix_host {
namespace {

namespace fs = std::filesystem;

TEST(ReadFile, ReadsRegularFilesWholeAndRefusesOthersPromptly) {
    sxtest::TempDir dir;
    const fs::path file = dir.path() / "state";
    // 3 << 20 is 3145728 bytes. The differing last byte makes a lost or misplaced tail show in the
    // comparison.
    std::string big(3 << 20, 'x');  // beyond the first buffer
    big.back() = 'y';
    std::ofstream(file, std::ios::binary) << big;
    auto text = read_file(file, NO_READ_LIMIT);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, big);
    // Files whose size is not known in advance read whole too.
    auto proc = read_file("/proc/self/status", 1 << 20);
    ASSERT_TRUE(proc) << proc.error().message;
    EXPECT_NE(proc->find("Pid:"), std::string::npos);

    auto missing = read_file(dir.path() / "none", 10);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().missing());
    EXPECT_EQ(missing.error().message,
              "read " + (dir.path() / "none").string() + ": No such file or directory");

    // Held until the test ends, so it spans every read in the loop, where a blocking open would
    // otherwise hang the run.
    const sxtest::Watchdog watchdog(30);
    for (sxtest::Hostile h : sxtest::ALL_HOSTILE) {
        make_hostile(file, h);
        auto r = read_file(file, 1 << 20);
        ASSERT_FALSE(r) << hostile_name(h);
        // A file that is present but unusable must stay distinct from an absent one, or a caller
        // could take it for a first start.
        EXPECT_FALSE(r.error().missing()) << hostile_name(h);
        // The oversized case is refused for its size, with 1 << 20 written out as 1048576; the
        // others are refused for their type.
        const std::string want = h == sxtest::Hostile::Oversized
                                     ? file.string() + " is larger than the limit of 1048576 bytes"
                                     : file.string() + " is not a regular file";
        EXPECT_EQ(r.error().message, want) << hostile_name(h);
    }
}

TEST(ReadFile, LimitIsExactAndAGrowingFileIsCutAtIt) {
    sxtest::TempDir dir;
    const fs::path file = dir.path() / "f";
    std::ofstream(file, std::ios::binary) << "12345678";
    // The limit is inclusive: eight bytes pass at 8, and at 7 the read fails with EFBIG rather
    // than returning the first seven.
    EXPECT_EQ(read_file(file, 8).value(), "12345678");
    auto over = read_file(file, 7);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().code, EFBIG);
    // /proc files report size 0, so only the reading itself can stop them.
    auto proc = read_file("/proc/self/maps", 16);
    // A single line of maps is already longer than 16 bytes, so the limit is crossed whatever the
    // process has mapped.
    ASSERT_FALSE(proc);
    EXPECT_EQ(proc.error().code, EFBIG);
}

TEST(ReadFile, InjectedFaultFailsOnlyItsPath) {
    sxtest::TempDir dir;
    std::ofstream(dir.path() / "a") << "a";
    std::ofstream(dir.path() / "b") << "b";
    {
        // The fault lasts as long as this object, hence the inner block.
        const sxtest::ReadFault fault(dir.path() / "a", EIO);
        auto a = read_file(dir.path() / "a", 100);
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error().code, EIO);
        EXPECT_EQ(a.error().message,
                  "read " + (dir.path() / "a").string() + ": Input/output error");
        // Read while the fault is still in place, to show that it is tied to the path.
        EXPECT_EQ(read_file(dir.path() / "b", 100).value(), "b");
    }
    // The same path reads normally again, so the fault does not carry over into later tests.
    EXPECT_EQ(read_file(dir.path() / "a", 100).value(), "a");
}

}  // namespace
}  // namespace strevalix_host
