/*
 * Decides whether a management request may proceed, by open path, paired client certificate or
 * bearer token, and answers 401 otherwise. The middleware applies all three; the head check
 * applies only the last two. Both share the same state and access table.
 */
#include "mgmt/auth.hpp"

#include <array>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "mgmt/api_error.hpp"

namespace strevalix_host::mgmt {

namespace {

constexpr std::string_view BEARER = "Bearer ";

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Digest sha256(std::string_view text) {
    Digest d{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d.data());
    return d;
}

// An empty path counts as "/", so pattern matching gets a rooted path.
std::string_view request_path(const http::Request& req) {
    const std::string_view p = req.path();
    return p.empty() ? std::string_view("/") : p;
}

bool paired_client_reads(const MgmtState& state, const AccessTable& access,
                         const http::Request& req) {
    // Both the parsed method and its original text must say GET, and the cheap checks run before
    // the trust store is asked.
    if (!req.peer_cert || req.method != http::Method::Get || req.method_text != "GET") {
        return false;
    }
    return access.paired_read(request_path(req)) && state.native &&
           state.native->is_paired(req.peer_cert->hex);
}

bool visible_ascii_or_tab(std::string_view v) {
    for (const char c : v) {
        const auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 0x20 || b > 0x7e)) return false;
    }
    return true;
}

bool bearer_matches(const std::string& token, const http::Request& req) {
    const auto value = req.headers.get("authorization");
    // The prefix is compared exactly, case and single space included, so "bearer abc" is refused.
    if (!value || !visible_ascii_or_tab(*value) || !value->starts_with(BEARER)) return false;
    // Hashing both sides gives digests of equal length, so CRYPTO_memcmp can compare them in a
    // time that does not depend on where they differ.
    const Digest presented = sha256(value->substr(BEARER.size()));
    const Digest expected = sha256(token);
    return CRYPTO_memcmp(presented.data(), expected.data(), presented.size()) == 0;
}

bool authenticated(const MgmtState& state, const AccessTable& access, const http::Request& req) {
    if (paired_client_reads(state, access, req)) return true;
    // With no token configured, bearer credentials cannot match and the token is not dereferenced.
    return state.token && bearer_matches(*state.token, req);
}

http::Response refusal(const MgmtState& state) {
    return api_error(401, state.token ? BAD_CREDENTIALS_TEXT : NO_TOKEN_TEXT);
}

}  // namespace

bool admitted(const MgmtState& state, const AccessTable& access, const http::Request& req) {
    return access.open_path(request_path(req)) || authenticated(state, access, req);
}

http::Middleware require_auth(SharedMgmtState state, std::shared_ptr<const AccessTable> access) {
    return [state = std::move(state), access = std::move(access)](
               http::Request req, http::Handler next) -> boost::asio::awaitable<http::Response> {
        if (!admitted(*state, *access, req)) co_return refusal(*state);
        co_return co_await next(std::move(req));
    };
}

http::HeadCheck require_auth_before_body(SharedMgmtState state,
                                         std::shared_ptr<const AccessTable> access) {
    // Returning nullopt lets the request go on; a response refuses it from its head alone.
    return [state = std::move(state), access = std::move(access)](
               const http::Request& head) -> std::optional<http::Response> {
        if (authenticated(*state, *access, head)) return std::nullopt;
        return refusal(*state);
    };
}

}  // namespace strevalix_host::mgmt
