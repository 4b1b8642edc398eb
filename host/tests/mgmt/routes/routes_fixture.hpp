// The management server with the program's routes for the route tests: a
// native pairing store on a clock the test moves, AppState filled by the
// test, and every answer of a documented operation recorded and checked
// against the served document (ajv) when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "log_capture.hpp"
#include "server_fixture.hpp"

namespace sxtest {

inline const std::string BEARER = std::string("Authorization: Bearer ") + TOKEN;
inline const std::string JSON_TYPE = "Content-Type: application/json";

// A monotonic clock that moves 1 ms at every reading and jumps when told:
// two readings are never equal, and ages and expiries are exact.
class TestClock {
  public:
    using Clock = std::chrono::steady_clock;
    Clock::time_point now() {
        const auto ms = ticks_.fetch_add(1) + 1;
        return base_ + std::chrono::milliseconds(ms) + std::chrono::seconds(jumped_.load());
    }
    void advance(std::chrono::seconds s) { jumped_ += s.count(); }

  private:
    Clock::time_point base_ = Clock::now();
    std::atomic<long long> ticks_{0};
    std::atomic<long long> jumped_{0};
};

class RoutesTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the server with `native` (loaded from `trust_store` when the
    // test made none) and `trusted` paired in it as "console", or without a
    // native store.
    void start(bool with_native = true);
    // A store on `trust_store` as the file stands now, on the test clock.
    std::shared_ptr<strevalix_host::native_pairing::NativePairing> load_store();

    // Sends a request and records the answer for the document check (the
    // path's parameters named as in the document, "{id}"). Not recorded: a
    // plain-text 400 of the router, which is no operation's answer, and
    // requests with `record` false (a method the document does not list).
    Curl call(const CurlOptions& o, bool record = true);
    Curl get(const std::string& path);
    Curl post_json(const std::string& path, const std::string& body);
    Curl del(const std::string& path);

    strevalix_host::AppState& app() { return server->app(); }
    std::string file_text(const std::filesystem::path& p);

    EnvGuard env;
    TempDir dir;
    ClientCert trusted, untrusted;
    std::filesystem::path trust_store;
    TestClock clock;
    std::shared_ptr<strevalix_host::native_pairing::NativePairing> native;
    std::unique_ptr<MgmtServer> server;
    nlohmann::json answers = nlohmann::json::array();
};

// A lower-case hex fingerprint made of one repeated digit, e.g. "aaaa…".
std::string fingerprint_of(char digit);

}  // namespace sxtest
