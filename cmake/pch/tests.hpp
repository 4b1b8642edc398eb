// The precompiled header of every test executable: the third-party and
// standard headers most tests include, directly or through the host's
// headers. Parsing them took a third of a test unit's compile; built once
// and shared (cmake/strevalix.cmake, strevalix_test_pch), they cost each
// unit a fraction of that. Only headers that every test may see belong
// here: no project header, nothing that defines short macros.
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
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <nlohmann/json.hpp>
