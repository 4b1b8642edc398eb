// Shared pieces of the QUIC endpoint tests: a two-thread event loop, bounded
// waits and a fixture that makes servers and connects clients on 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "strevalix/quic.hpp"
#include "test_certs.hpp"

namespace sxtest::quic {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline std::vector<std::uint8_t> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}
inline std::string text(const std::vector<std::uint8_t>& v) {
    return {v.begin(), v.end()};
}

template <class T>
T wait(std::future<T> f, std::chrono::seconds limit = std::chrono::seconds(20)) {
    if (f.wait_for(limit) != std::future_status::ready) {
        throw std::runtime_error("operation did not complete in time");
    }
    return f.get();
}

// An io_context run by two threads, so that completions and packet handling
// really happen concurrently.
class Runner {
  public:
    Runner() : guard_(asio::make_work_guard(io)) {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io.run(); });
    }
    ~Runner() { stop(std::chrono::seconds(5)); }
    // Lets pending work drain for up to `grace`, then stops the loop: with no
    // grace, everything running on it goes silent at once.
    void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(0)) {
        if (threads_.empty()) return;
        guard_.reset();
        const auto deadline = std::chrono::steady_clock::now() + grace;
        while (!io.stopped() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        io.stop();
        for (auto& t : threads_) t.join();
        threads_.clear();
    }
    asio::io_context io;

  private:
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

class QuicTest : public ::testing::Test {
  protected:
    using Connection = strevalix::quic::Connection;
    using Endpoint = strevalix::quic::Endpoint;
    using ClientOptions = strevalix::quic::ClientOptions;

    std::shared_ptr<Endpoint> make_server(const TestIdentity& id) {
        auto ep = strevalix::quic::server_with_identity(rt.io.get_executor(),
                                                        {asio::ip::make_address("127.0.0.1"), 0},
                                                        id.cert_pem, id.key_pem);
        if (!ep) throw std::runtime_error("server: " + ep.error().text());
        return *ep;
    }
    strevalix::quic::EndpointResult<std::shared_ptr<Connection>> connect(
        const Endpoint& server, ClientOptions o, asio::io_context* io = nullptr) {
        auto& ctx = io ? *io : rt.io;
        return wait(strevalix::quic::async_connect(ctx.get_executor(), server.local_endpoint(),
                                                   std::move(o), asio::use_future));
    }
    static ClientOptions pinned(const TestIdentity& host) {
        ClientOptions o;
        o.pinned_fingerprint = host.fingerprint;
        return o;
    }
    // A connected client and the host's side of the same connection.
    std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>> connect_pair(
        Endpoint& server, const TestIdentity& host) {
        auto accepted = server.async_accept(asio::use_future);
        auto c = connect(server, pinned(host));
        if (!c) throw std::runtime_error("connect: " + c.error().text());
        auto s = wait(std::move(accepted));
        if (!s) throw std::runtime_error("accept: " + s.error().text());
        return {*c, *s};
    }
    template <class Awaitable>
    auto run(Awaitable a) {
        return wait(asio::co_spawn(rt.io, std::move(a), asio::use_future));
    }

    Runner rt;
};

}  // namespace sxtest::quic
