// The management server for the tests: `run_with` in this process on
// 127.0.0.1:47990 (each test suite runs in a network namespace of its own,
// its cases one after another), a configuration directory of its own with a
// real identity, a native trust store listing one client certificate, and
// curl as the client.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "env_guard.hpp"
#include "mgmt/bodies.hpp"
#include "mgmt/server.hpp"
#include "process.hpp"
#include "util/runtime.hpp"

namespace sxtest {

inline constexpr unsigned short MGMT_PORT = 47990;
inline constexpr const char* TOKEN = "s3cret-token";

struct Curl {
    unsigned status = 0;
    std::string http_version;
    std::string body;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string err;
};

// The program's registrations, plus documented test operations: GET /probe
// (what the handler saw of the state), GET /probe/{id} (the same, open to
// paired reads) and stand-ins on protected paths
// whose routes are not built yet.
std::vector<strevalix_host::mgmt::Registration> test_registrations();

class MgmtServer {
  public:
    // The routes served: the test registrations, or the program's own.
    enum class Table { Test, Api };
    // Starts the server with `token`; the caller has set STREVALIX_CONFIG_DIR.
    MgmtServer(std::optional<std::string> token,
               std::shared_ptr<strevalix_host::native_pairing::NativePairing> native,
               unsigned short port = MGMT_PORT, Table table = Table::Test);
    ~MgmtServer();
    MgmtServer(const MgmtServer&) = delete;
    MgmtServer& operator=(const MgmtServer&) = delete;

    // Waits for the listener; false when `run_with` ended first.
    bool wait_listening();
    // run_with's result once it has ended (waits up to `wait`).
    std::optional<strevalix_host::Result<void>> result(std::chrono::milliseconds wait);
    // The recorder the server was given (captures in the configuration
    // directory), for feeding samples as the streaming loops do.
    const std::shared_ptr<strevalix_host::stats_recorder::StatsRecorder>& stats() const {
        return stats_;
    }

    // The shared GameStream state the routes read; tests fill it directly.
    strevalix_host::AppState& app() { return *app_; }

  private:
    std::shared_ptr<strevalix_host::stats_recorder::StatsRecorder> stats_;
    // Declared before the runtime: the runtime stops (and drops what it
    // runs) before the state goes.
    std::shared_ptr<strevalix_host::AppState> app_;
    strevalix_host::Runtime runtime_{strevalix_host::Runtime::Options{
        .worker_name = "mgmt-test-worker", .workers = 4, .blocking_name = "mgmt-test-block"}};
    std::mutex mu_;
    std::optional<strevalix_host::Result<void>> result_;
    unsigned short port_;
};

// Files of one client certificate and key, made with the openssl tool.
struct ClientCert {
    std::filesystem::path cert;
    std::filesystem::path key;
    std::string fingerprint;
};
ClientCert make_client_cert(const std::filesystem::path& dir, const std::string& name);

struct CurlOptions {
    std::string method = "GET";
    std::string path = {};
    std::vector<std::string> headers = {};
    std::optional<std::string> body = std::nullopt;  // sent from a file, byte for byte
    const ClientCert* cert = nullptr;
    bool http2 = false;
    unsigned short port = MGMT_PORT;
    // Sends "." and ".." segments as written instead of resolving them.
    bool path_as_is = false;
};
Curl curl(const CurlOptions& o);

// A running server with the token TOKEN and a native trust store that lists
// `trusted` (and not `untrusted`).
class MgmtServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        namespace fs = std::filesystem;
        env.set("STREVALIX_CONFIG_DIR", (dir.path() / "cfg").string());
        fs::create_directories(dir.path() / "cfg");
        trusted = make_client_cert(dir.path(), "trusted");
        untrusted = make_client_cert(dir.path(), "untrusted");
        native = strevalix_host::native_pairing::NativePairing::load_with(
            dir.path() / "cfg" / "paired.json", std::nullopt, false);
        ASSERT_TRUE(native->add("console", trusted.fingerprint).has_value());
        server = std::make_unique<MgmtServer>(TOKEN, native);
        ASSERT_TRUE(server->wait_listening());
    }
    EnvGuard env;
    TempDir dir;
    ClientCert trusted, untrusted;
    std::shared_ptr<strevalix_host::native_pairing::NativePairing> native;
    std::unique_ptr<MgmtServer> server;
};

}  // namespace sxtest
