// A router with quick, hanging and large answers, and a fixture that
// serves it over TLS or plain HTTP to peers from any loopback address.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "hostile_support.hpp"
#include "https_support.hpp"
#include "peer_wire.hpp"

namespace sxtest {

namespace gate {

namespace asio = boost::asio;
namespace http = strevalix_host::http;
using namespace std::chrono_literals;

// GET /whoami answers at once; POST /echo counts its body; GET /hang holds
// its handler a minute (stopped early only by cancellation), counted in
// `running`; GET /big answers 32 MiB.
inline http::Router router(std::shared_ptr<std::atomic<int>> running) {
    http::Router r;
    r.route(http::Method::Get, "/whoami",
            http::SyncHandler([](http::Request&) { return http::Response::text(200, "here\n"); }));
    r.route(http::Method::Post, "/echo", http::SyncHandler([](http::Request& q) {
                return http::Response::text(200, "got " + std::to_string(q.body.size()));
            }));
    r.route(http::Method::Get, "/hang",
            http::Handler([running](http::Request) -> asio::awaitable<http::Response> {
                ++*running;
                struct Leave {
                    std::atomic<int>& n;
                    ~Leave() { --n; }
                } leave{*running};
                asio::steady_timer t(co_await asio::this_coro::executor);
                t.expires_after(60s);
                co_await t.async_wait(asio::use_awaitable);
                co_return http::Response::text(200, "late\n");
            }));
    r.route(http::Method::Get, "/big", http::SyncHandler([](http::Request&) {
                return http::Response::text(200, std::string(32u << 20, 'b'));
            }));
    return r;
}

class Fixture : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The peers here write to connections the server has dropped.
        ::signal(SIGPIPE, SIG_IGN);
        host_ = new TestCert(make_cert(KeyKind::EcP256, "strevalix"));
    }
    static void TearDownTestSuite() { delete host_; }
    static strevalix_host::SharedTlsServerConfig config() {
        auto c = strevalix_host::build_server_config(host_->cert_pem, host_->key_pem, false);
        EXPECT_TRUE(c.has_value());
        return *c;
    }
    static TlsClient::Options from(const std::string& source) {
        TlsClient::Options o;
        o.source = source.c_str();
        return o;
    }
    // A TLS connection from `source` that had one request answered and
    // waits for its next; `answered` tells whether it got that far (the
    // listener may have refused it).
    static std::unique_ptr<TlsClient> kept(unsigned short port, const std::string& source,
                                           bool* answered = nullptr) {
        auto c = std::make_unique<TlsClient>(port, from(source));
        const bool ok = c->ok() && c->send("GET /whoami HTTP/1.1\r\nHost: x\r\n\r\n") &&
                        c->read_some().find("200 OK") != std::string::npos;
        if (answered) {
            *answered = ok;
        } else {
            EXPECT_TRUE(ok) << source;
        }
        return c;
    }
    // Closed by the server within `limit`, or still open after it.
    static bool dropped(const TlsClient& c, std::chrono::milliseconds limit = 3s) {
        return sxtest::closed_within(c.fd(), limit);
    }

    std::shared_ptr<std::atomic<int>> running_ = std::make_shared<std::atomic<int>>(0);
    static inline TestCert* host_ = nullptr;
};

}  // namespace gate

}  // namespace sxtest
