// The error value: context chain, kind, and the status an HTTP layer answers.
#include <gtest/gtest.h>

#include <string>

#include "error.hpp"
#include "http/http.hpp"

namespace {

using namespace strevalix_host;

Result<int> inner(ErrorKind kind) {
    return err("no such file", kind);
}

Result<int> outer(ErrorKind kind) {
    auto r = inner(kind);
    // The error is moved out of r, which is not used again on this path; a success would pass
    // through unchanged.
    if (!r) return err(std::move(r.error()).context("read recording"));
    return r;
}

TEST(Error, ContextChainKeepsTheKind) {
    const auto r = outer(ErrorKind::NotFound);
    ASSERT_FALSE(r);
    // The newest context comes first and the root cause last, each being one entry of the chain.
    EXPECT_EQ(r.error().message(), "read recording: no such file");
    EXPECT_EQ(r.error().root(), "no such file");
    EXPECT_EQ(r.error().chain().size(), 2u);
    EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);
    // An error made without a kind is Internal, whether built directly or through errf.
    EXPECT_EQ(Error("plain").kind(), ErrorKind::Internal);
    EXPECT_EQ(errf("{} {}", "a", 1).error().kind(), ErrorKind::Internal);
    EXPECT_EQ(fmt::format("{}", r.error()), "read recording: no such file");
}

TEST(Error, KindMapsToHttpStatus) {
    struct Case {
        ErrorKind kind;
        unsigned status;
    };
    const Case cases[] = {
        {ErrorKind::NotFound, 404u}, {ErrorKind::InvalidInput, 400u},
        {ErrorKind::Conflict, 409u}, {ErrorKind::Unavailable, 503u},
        {ErrorKind::Internal, 500u},
    };
    // Each kind is checked bare and again after context was added. If adding context reset the
    // kind to Internal, NotFound would answer 500 instead of 404 in the second check.
    for (const auto& c : cases) {
        EXPECT_EQ(http::status_for(c.kind), c.status) << static_cast<int>(c.kind);
        EXPECT_EQ(http::status_for(outer(c.kind).error().kind()), c.status);
    }
}

}  // namespace
