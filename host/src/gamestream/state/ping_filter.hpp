// The kernel's half of proving a ping: a classic BPF socket filter for a
// GameStream media socket that admits only datagrams of a ping's length,
// from the launching client's IPv4 address, whose payload begins with the
// launch's 16 characters. Everything else is dropped before it is queued,
// so no flood of other datagrams, from anyone, costs the stream that reads
// the socket any work or crowds the client's pings out of its queue. The
// stream still checks what it reads (PingCheck::proves).
//
//   attach_ping_filter(fd, &check);   // before bind, and again per launch
//   attach_ping_filter(fd, nullptr);  // admits nothing
#pragma once

#include <linux/filter.h>

#include <vector>

#include "error.hpp"
#include "gamestream/state/stream_ping.hpp"

namespace strevalix_host::gamestream {

// The program for `check`; one that admits nothing when there is none or
// its client address has no IPv4 form.
std::vector<sock_filter> ping_filter_program(const PingCheck* check);

// Attaches the program to `fd`, in place of any filter it had.
Result<void> attach_ping_filter(int fd, const PingCheck* check);

}  // namespace strevalix_host::gamestream
