// The atomic writer: unique temporaries that never outlive a failure, the
// sweep of those a killed writer left, and the old-or-new property under
// SIGKILL.
#include "util/atomic_file.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "env_guard.hpp"
#include "state_files.hpp"

namespace strevalix_host {
namespace {

namespace fs = std::filesystem;
using sxtest::slurp_file;
using sxtest::temporaries_in;

TEST(AtomicFile, ReplacesWithTheRequestedModeAndLeavesNothingElse) {
    sxtest::TempDir dir;
    const fs::path f = dir.path() / "state.json";
    std::ofstream(f) << "old";
    ::chmod(f.c_str(), 0644);
    // The result converts to true on an error, so ASSERT_FALSE means that the write succeeded.
    ASSERT_FALSE(replace_file(f, "new", {FileMode::OwnerOnly, true}));
    EXPECT_EQ(slurp_file(f), "new");
    // The old file had 0644, so the mode comes from the request and is not inherited from the file
    // being replaced.
    EXPECT_EQ(sxtest::mode_of(f), 0600u);

    // The default mode depends on the process-wide umask, so the test fixes it: 0666 without 022
    // is 0644. The old value is put back before the checks, so a failing check cannot leave it
    // changed.
    const mode_t old_umask = ::umask(022);
    ASSERT_FALSE(replace_file(f, "default", {FileMode::Default, true}));
    ::umask(old_umask);
    EXPECT_EQ(sxtest::mode_of(f), 0644u);
    // Counts all entries, which also catches a leftover whose name does not look like a temporary.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    // Without replacement an existing target stays and the answer is EEXIST.
    auto kept = replace_file(f, "other", {FileMode::Default, false});
    EXPECT_EQ(kept.code, std::errc::file_exists);
    // The refusal comes from the rename step, when the new content has already been written, so
    // the temporary has to be cleaned up here too.
    EXPECT_EQ(kept.step, WriteError::Step::Rename);
    EXPECT_EQ(slurp_file(f), "default");
    EXPECT_TRUE(temporaries_in(dir.path()).empty());
}

TEST(AtomicFile, EveryFailureRemovesItsTemporary) {
    sxtest::TempDir dir;
    const fs::path f = dir.path() / "library.json";
    std::ofstream(f) << "old";
    {
        // The fault lasts only for this block; the rename case below needs its write to succeed.
        const sxtest::WriteFault full_disk(ENOSPC);
        auto failed = replace_file(f, "new", {});
        EXPECT_EQ(failed.code, std::errc::no_space_on_device);
        EXPECT_EQ(failed.step, WriteError::Step::Write);
        EXPECT_TRUE(is_temporary_name(failed.temp_name)) << failed.temp_name;
    }
    EXPECT_EQ(slurp_file(f), "old");
    EXPECT_TRUE(temporaries_in(dir.path()).empty());

    // The rename fails: a non-empty directory holds the name.
    const fs::path occupied = dir.path() / "occupied";
    fs::create_directories(occupied / "x");
    auto failed = replace_file(occupied, "new", {});
    EXPECT_EQ(failed.step, WriteError::Step::Rename);
    EXPECT_TRUE(failed);
    EXPECT_TRUE(temporaries_in(dir.path()).empty());
    // The directory in the way must keep its content.
    EXPECT_TRUE(fs::is_directory(occupied / "x"));
}

TEST(AtomicFile, SweepTakesOnlyTheTemporariesOfDeadWriters) {
    sxtest::TempDir dir;
    const fs::path d = dir.path();
    for (const char* name :
         {".key.pem.0123456789abcdef.tmp", ".mgmt-token.89abcdef.tmp", "library.json.tmp",
          ".notes.tmp", ".x.0123456789ABCDEF.tmp", "key.pem", ".key.pem.0123456789abcdeg.tmp"}) {
        std::ofstream(d / name) << "left";
    }
    // Has the shape of a temporary but is a directory, which the sweep must leave alone.
    fs::create_directory(d / ".dir.0123456789abcdef.tmp");

    // A live writer, held after writing its temporary.
    std::promise<void> entered, release;
    auto release_future = release.get_future().share();
    write_faults::install([&](std::string_view) {
        entered.set_value();
        release_future.wait();
        return 0;
    });
    auto writer = std::async(std::launch::async, [&] { return replace_file(d / "live", "v", {}); });
    entered.get_future().wait();
    ASSERT_EQ(temporaries_in(d).size(), 4u);  // three orphans (dir included) and the live one

    // The predicate adds a name that lacks the usual pattern. Two names match the pattern
    // themselves, with 16 and with 8 lower-case hex digits, which makes three removals.
    const auto removed =
        sweep_stale_temporaries(d, [](std::string_view n) { return n == "library.json.tmp"; });
    EXPECT_EQ(removed, 3u);
    release.set_value();
    // The held writer can finish its rename only if the sweep spared its temporary.
    EXPECT_FALSE(writer.get());
    // The hook refers to local variables, so it is removed before they go, and only after the
    // writer has finished with it.
    write_faults::clear();
    EXPECT_EQ(slurp_file(d / "live"), "v");

    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(d)) left.push_back(e.path().filename().string());
    // Directory iteration has no defined order.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".dir.0123456789abcdef.tmp",
                                              ".key.pem.0123456789abcdeg.tmp", ".notes.tmp",
                                              ".x.0123456789ABCDEF.tmp", "key.pem", "live"}));
    EXPECT_EQ(sweep_stale_temporaries(d / "missing"), 0u);
}

TEST(AtomicFile, KilledWritersLeaveOldOrNewAndTheSweepCleansUp) {
    sxtest::TempDir dir;
    const fs::path f = dir.path() / "key.pem";
    // Contents of different sizes, so a mix or a cut would show.
    const std::string a(3000, 'a');
    const std::string b(200000, 'b');
    for (FileMode mode : {FileMode::OwnerOnly, FileMode::Default}) {
        // Puts a complete known content in place first, so the check holds even if a writer is
        // killed before its first rename.
        ASSERT_FALSE(replace_file(f, a, {mode, true}));
        sxtest::kill_during_writes(
            [&](unsigned i) {
                (void)replace_file(f, i % 2 ? a : b, {mode, true});
            },
            [&] {
                const std::string now = slurp_file(f);
                // Prints the size instead of the content, which can be 200000 characters long.
                EXPECT_TRUE(now == a || now == b) << "a file of " << now.size() << " bytes";
            });
        // A process ended by SIGKILL cannot remove its own temporary, so this is left to the
        // sweep.
        sweep_stale_temporaries(dir.path());
        EXPECT_TRUE(temporaries_in(dir.path()).empty());
    }
}

}  // namespace
}  // namespace strevalix_host
