// Stand-ins for dmabufs (memfds of a size) and what the tests ask of a
// descriptor: the file it names and whether it is still open.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include <gtest/gtest.h>

#include "util/unique_fd.hpp"

namespace zerocopy_test {

inline strevalix_host::UniqueFd dmabuf(std::size_t size) {
    strevalix_host::UniqueFd fd(memfd_create("dmabuf", MFD_CLOEXEC));
    EXPECT_TRUE(fd);
    EXPECT_EQ(ftruncate(fd.get(), static_cast<off_t>(size)), 0);
    return fd;
}

inline std::uint64_t inode(int fd) {
    struct stat st {};
    EXPECT_EQ(fstat(fd, &st), 0);
    return st.st_ino;
}

inline bool is_open(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

}  // namespace zerocopy_test
