// Control-stream framing over an in-memory byte stream that delivers and
// accepts data in small pieces.
#include <gtest/gtest.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "strevalix/framing.hpp"

namespace {

namespace asio = boost::asio;
using strevalix::StrevalixError;

// Reads hand out at most `chunk` bytes of `data`, then `end` (eof by
// default); writes take at most `chunk` bytes each and fail with `write_error`
// once `write_limit` bytes were taken.
class PiecewiseStream {
  public:
    using executor_type = asio::any_io_executor;

    PiecewiseStream(asio::io_context& io, std::vector<std::uint8_t> data, std::size_t chunk)
        : ex_(io.get_executor()), data_(std::move(data)), chunk_(chunk) {}

    executor_type get_executor() const { return ex_; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        // The buffers are captured by value because the initiation may run after this call has
        // returned; the memory they point to stays the caller's.
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this, buffers](auto handler) {
                asio::mutable_buffer b = *asio::buffer_sequence_begin(buffers);
                boost::system::error_code ec;
                // With 7 bytes of data, 5 of them read and a chunk of 3, a 10-byte buffer gets
                // min(10, 3, 2) = 2 bytes; the next read finds 0 left and reports `end`. An empty
                // buffer completes with 0 bytes and no error, even then.
                std::size_t n = std::min({b.size(), chunk_, data_.size() - pos_});
                if (n == 0 && b.size() != 0) ec = end;
                if (n != 0) std::memcpy(b.data(), data_.data() + pos_, n);
                pos_ += n;
                complete(std::move(handler), ec, n);
            },
            token);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this, buffers](auto handler) {
                asio::const_buffer b = *asio::buffer_sequence_begin(buffers);
                boost::system::error_code ec;
                std::size_t n = std::min(b.size(), chunk_);
                // A piece that would cross the limit is refused whole, not cut: with a limit of 3
                // and 2 bytes taken, a 10-byte piece adds nothing. The failed call still counts in
                // write_calls.
                if (written.size() + n > write_limit) {
                    n = 0;
                    ec = write_error;
                }
                const auto* p = static_cast<const std::uint8_t*>(b.data());
                if (n != 0) written.insert(written.end(), p, p + n);
                ++write_calls;
                complete(std::move(handler), ec, n);
            },
            token);
    }

    boost::system::error_code end = asio::error::eof;
    boost::system::error_code write_error = asio::error::connection_reset;
    std::size_t write_limit = SIZE_MAX;
    std::vector<std::uint8_t> written;
    std::size_t write_calls = 0;

  private:
    // Completion goes through post because an asynchronous operation must not call its handler
    // from inside the initiating function. The handler's own executor is looked up before the
    // handler is moved into the posted function, and falls back to the stream's.
    template <class H>
    void complete(H handler, boost::system::error_code ec, std::size_t n) {
        auto hex = asio::get_associated_executor(handler, ex_);
        asio::post(ex_, asio::bind_executor(hex, [h = std::move(handler), ec, n]() mutable {
                       std::move(h)(ec, n);
                   }));
    }

    asio::any_io_executor ex_;
    std::vector<std::uint8_t> data_;
    std::size_t chunk_;
    std::size_t pos_ = 0;
};

// Drives one coroutine to its end on the calling thread. The restart is needed because an
// io_context that ran out of work stays stopped, and a second run() would return at once without
// doing anything. get() hands back the result or rethrows what the coroutine threw.
template <class A>
auto run(asio::io_context& io, A a) {
    auto f = asio::co_spawn(io, std::move(a), asio::use_future);
    io.restart();
    io.run();
    return f.get();
}

// Gives 7, 38, 69, 100, 131 and so on; as 31 is odd, 256 bytes pass before the values repeat, so a
// lost or swapped piece shows.
std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return v;
}

TEST(Framing, MessagesSurviveAnyDeliveryPattern) {
    // An empty body and the longest one a two-byte length can state, 65,535, are among them. With
    // five lengths the stream has 65,841 + 10 = 65,851 bytes, so the chunk of 70,000 does not cut
    // it.
    const std::vector<std::vector<std::uint8_t>> bodies = {
        pattern(5), {}, pattern(65'535), pattern(1), pattern(300)};
    for (std::size_t chunk :
         {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{70'000}}) {
        SCOPED_TRACE(chunk);
        asio::io_context io;
        // Written in pieces: write_msg continues partial writes.
        PiecewiseStream sink(io, {}, chunk);
        for (const auto& b : bodies) ASSERT_TRUE(run(io, strevalix::write_msg(sink, b)));
        std::size_t expected = 0;
        for (const auto& b : bodies) expected += b.size() + 2;
        ASSERT_EQ(sink.written.size(), expected);
        // The length goes out low byte first, so 5 is sent as 5, 0.
        EXPECT_EQ(sink.written[0], 5);
        EXPECT_EQ(sink.written[1], 0);

        // Read back in pieces of the same size.
        PiecewiseStream source(io, sink.written, chunk);
        for (const auto& b : bodies) {
            auto m = run(io, strevalix::read_msg(source));
            ASSERT_TRUE(m) << m.error().to_string();
            EXPECT_EQ(*m, b);
        }
        // Nothing left: a clean end of stream is still "finished early".
        auto end = run(io, strevalix::read_msg(source));
        ASSERT_FALSE(end);
        EXPECT_EQ(end.error().source_string(), "stream finished early");
    }
}

TEST(Framing, TruncatedStreamsAndReadErrorsYieldNoBody) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> data;
        boost::system::error_code end;
        std::string expect;
    };
    const Case cases[] = {
        {"nothing", {}, asio::error::eof, "stream finished early"},
        {"one length byte", {4}, asio::error::eof, "stream finished early"},
        {"length only", {4, 0}, asio::error::eof, "stream finished early"},
        {"part of the body", {4, 0, 'a', 'b', 'c'}, asio::error::eof, "stream finished early"},
        {"reset mid-body",
         {4, 0, 'a'},
         asio::error::connection_reset,
         "read failed: " + boost::system::error_code(asio::error::connection_reset).message()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        // One byte per read makes read_msg put even the length together from two reads.
        PiecewiseStream s(io, c.data, 1);
        s.end = c.end;
        auto r = run(io, strevalix::read_msg(s));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), StrevalixError::Kind::Io);
        EXPECT_EQ(r.error().source_string(), c.expect);
    }
}

TEST(Framing, OverlongBodyRefusedAndWriteFailureReported) {
    asio::io_context io;
    PiecewiseStream s(io, {}, 4096);
    auto refused = run(io, strevalix::write_msg(s, pattern(65'536)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), StrevalixError::Kind::InvalidArg);
    // The refusal has to come before the first write: a length or partial body already sent would
    // leave the reader out of step with the stream.
    EXPECT_EQ(s.write_calls, 0u);

    // The message takes 2 + 10 = 12 bytes, so it crosses a limit of 3 whether or not the length is
    // sent by itself.
    s.write_limit = 3;
    auto failed = run(io, strevalix::write_msg(s, pattern(10)));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), StrevalixError::Kind::Io);
    EXPECT_EQ(
        failed.error().source_string(),
        "write failed: " + boost::system::error_code(asio::error::connection_reset).message());
}

}  // namespace
