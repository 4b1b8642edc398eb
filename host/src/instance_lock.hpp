// The host's single-instance lock: an exclusive flock on the lock file
// "strevalix-host.lock" in the configuration directory. A host command
// takes it at start and keeps it for its whole life, so a second host on the
// same directory fails at once; creating the host identity takes it too (or
// relies on the host's), so two processes never create two identities.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string_view>

#include "error.hpp"
#include "util/unique_fd.hpp"

namespace strevalix_host {

inline constexpr std::string_view LOCK_FILE_NAME = "strevalix-host.lock";

class InstanceLock {
  public:
    InstanceLock() = default;
    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

    // Makes `dir` the private configuration directory, takes its lock
    // without waiting and removes the temporaries that writers killed
    // earlier left there. Fails at once when another process holds the
    // lock, with an error naming the directory.
    static Result<InstanceLock> acquire(const std::filesystem::path& dir);

    // For a short job that must not overlap another process's (creating the
    // identity): nothing to do when this process already holds the lock of
    // `dir`; otherwise waits up to `timeout` for it.
    static Result<InstanceLock> hold_while(const std::filesystem::path& dir,
                                           std::chrono::milliseconds timeout);

    // True when this process holds the lock of `dir`.
    static bool held_for(const std::filesystem::path& dir);

    // Lets the lock go now (the destructor does the same).
    void release();

  private:
    UniqueFd fd_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    bool registered_ = false;  // counted in held_for
};

}  // namespace strevalix_host
