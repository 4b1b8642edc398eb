// Test support for the host's state files: hostile things in a state file's
// place, injected read and write failures, a watchdog against hangs, and the
// kill-at-a-random-moment property of the atomic writers.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/atomic_file.hpp"
#include "util/file_read.hpp"

namespace sxtest {

// Ends the test process if the scope is not left within `seconds`: a read
// that hangs fails the test instead of blocking the run.
class Watchdog {
  public:
    explicit Watchdog(unsigned seconds) { ::alarm(seconds); }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    ~Watchdog() { ::alarm(0); }
};

enum class Hostile { Fifo, Directory, DevZeroLink, Oversized };

inline const char* hostile_name(Hostile h) {
    switch (h) {
        case Hostile::Fifo:
            return "a FIFO";
        case Hostile::Directory:
            return "a directory";
        case Hostile::DevZeroLink:
            return "a symbolic link to /dev/zero";
        case Hostile::Oversized:
            return "a sparse 1 GiB file";
    }
    return "?";
}

inline constexpr Hostile ALL_HOSTILE[] = {Hostile::Fifo, Hostile::Directory, Hostile::DevZeroLink,
                                          Hostile::Oversized};

// Puts `h` where the file `path` would be (replacing whatever is there).
inline void make_hostile(const std::filesystem::path& path, Hostile h) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    std::filesystem::create_directories(path.parent_path(), ec);
    switch (h) {
        case Hostile::Fifo:
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
            break;
        case Hostile::Directory:
            std::filesystem::create_directories(path / "inside");
            break;
        case Hostile::DevZeroLink:
            std::filesystem::create_symlink("/dev/zero", path);
            break;
        case Hostile::Oversized: {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0) << path;
            ASSERT_EQ(::ftruncate(fd, off_t(1) << 30), 0);
            ::close(fd);
            break;
        }
    }
}

// Makes every read of `path` fail with `error` for the scope.
class ReadFault {
  public:
    ReadFault(std::filesystem::path path, int error) {
        strevalix_host::read_faults::install(
            [path = std::move(path), error](const std::filesystem::path& p) {
                return p == path ? error : 0;
            });
    }
    ReadFault(const ReadFault&) = delete;
    ReadFault& operator=(const ReadFault&) = delete;
    ~ReadFault() { strevalix_host::read_faults::clear(); }
};

// Makes every atomic replacement fail with `error` (ENOSPC: a full disk)
// once its bytes are written, for the scope.
class WriteFault {
  public:
    explicit WriteFault(int error = ENOSPC) {
        strevalix_host::write_faults::install([error](std::string_view) { return error; });
    }
    WriteFault(const WriteFault&) = delete;
    WriteFault& operator=(const WriteFault&) = delete;
    ~WriteFault() { strevalix_host::write_faults::clear(); }
};

// The temporary siblings (as the atomic writer names them) in `dir`.
inline std::vector<std::string> temporaries_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (strevalix_host::is_temporary_name(name)) out.push_back(name);
    }
    return out;
}

inline std::string slurp_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& p, std::string_view s) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << s;
}

// The permission bits of P (a failed stat fails the test).
inline unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// The crash property of an atomic writer: a child process runs
// `write(0)`, `write(1)`, ... without end and is killed with SIGKILL at a
// random moment, `rounds` times; after every kill `check` must hold (the
// file is the old or the new content, never a mix).
inline void kill_during_writes(const std::function<void(unsigned)>& write,
                               const std::function<void()>& check, int rounds = 25) {
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> delay_us(0, 20000);
    for (int r = 0; r < rounds; ++r) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (unsigned i = 0;; ++i) write(i);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself in round " << r;
        check();
        if (::testing::Test::HasFailure()) return;
    }
}

}  // namespace sxtest
