// The single-instance lock, between two real processes.
#include "instance_lock.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "env_guard.hpp"
#include "state_files.hpp"

namespace strevalix_host {
namespace {

namespace fs = std::filesystem;

TEST(InstanceLock, ASecondProcessIsRefusedUntilTheFirstEnds) {
    sxtest::TempDir tmp;
    const fs::path cfg = tmp.path() / "cfg";
    int ready[2], done[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(ready[0]);
        ::close(done[1]);
        auto lock = InstanceLock::acquire(cfg);
        const char c = lock ? 'L' : 'E';
        (void)!::write(ready[1], &c, 1);
        char b;
        (void)!::read(done[0], &b, 1);  // hold it until the parent is done
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'L');

    auto second = InstanceLock::acquire(cfg);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(),
              "another strevalix-host process is already using the configuration directory " +
                  cfg.string() + " (it holds " + (cfg / LOCK_FILE_NAME).string() + ")");
    // A short job waits for it, and gives up in time.
    auto waited = InstanceLock::hold_while(cfg, std::chrono::milliseconds(200));
    EXPECT_FALSE(waited);
    EXPECT_FALSE(InstanceLock::held_for(cfg));

    ::close(done[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    auto mine = InstanceLock::acquire(cfg);
    ASSERT_TRUE(mine) << mine.error().message();
    EXPECT_TRUE(InstanceLock::held_for(cfg));
    // Within the holder, a short job runs at once; another host does not.
    EXPECT_TRUE(InstanceLock::hold_while(cfg, std::chrono::milliseconds(0)));
    EXPECT_FALSE(InstanceLock::acquire(cfg));
    mine->release();
    EXPECT_FALSE(InstanceLock::held_for(cfg));
    EXPECT_TRUE(InstanceLock::acquire(cfg));
}

TEST(InstanceLock, TakingItSweepsWhatKilledWritersLeft) {
    sxtest::TempDir tmp;
    const fs::path cfg = tmp.path() / "cfg";
    fs::create_directories(cfg);
    for (const char* name : {".key.pem.0123456789abcdef.tmp", ".uniqueid.fedcba9876543210.tmp",
                             "library.json.tmp", "strevalix1-paired.json.tmp", "key.pem"}) {
        std::ofstream(cfg / name) << "left";
    }
    auto lock = InstanceLock::acquire(cfg);
    ASSERT_TRUE(lock) << lock.error().message();
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(cfg)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"key.pem", std::string(LOCK_FILE_NAME)}));
}

}  // namespace
}  // namespace strevalix_host
