// A value behind its own mutex.
#pragma once

#include <mutex>

namespace strevalix_host {

template <class T>
struct Guarded {
    std::mutex mutex;
    T value{};
};

}  // namespace strevalix_host
