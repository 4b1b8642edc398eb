// The precompiled header of the core library and of every host module
// (cmake/strevalix.cmake, strevalix_library_pch): the standard library and
// the third-party headers most of them include, Boost.Asio above all,
// parsed once per build instead of once per library. Only third-party and
// standard headers belong here: the module boundaries are about the
// project's own headers.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <nlohmann/json.hpp>
