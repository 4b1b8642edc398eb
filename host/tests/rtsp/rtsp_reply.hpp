// An RTSP reply taken apart for checks.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace sxtest {

// Splits a reply's bytes into status, headers and body, so that a check can look at each alone; a
// filled status vouches for the whole, its Content-Length included.
struct RtspReply {
    std::string status;                                        // "200 OK"
    std::vector<std::pair<std::string, std::string>> headers;  // in order
    std::string body;

    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& h : headers) out.push_back(h.first);
        return out;
    }
    std::string header(const std::string& name) const {
        for (const auto& [n, v] : headers) {
            if (n == name) return v;
        }
        // A marker instead of an empty string, so that a missing header differs from one with no
        // value.
        return "<none>";
    }
};

// Empty status when the bytes are not one whole reply.
inline RtspReply parse_reply(const std::string& bytes) {
    RtspReply r;
    const auto end = bytes.find("\r\n\r\n");
    if (!bytes.starts_with("RTSP/1.0 ") || end == std::string::npos) return r;
    // Keeps the last header's own CRLF, so that each line in the loop has an end to find.
    std::string head = bytes.substr(0, end + 2);
    std::size_t at = head.find("\r\n");
    const std::string status = head.substr(9, at - 9);
    at += 2;
    while (at < head.size()) {
        const auto eol = head.find("\r\n", at);
        const std::string line = head.substr(at, eol - at);
        const auto colon = line.find(": ");
        r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        at = eol + 2;
    }
    r.body = bytes.substr(end + 4);
    // Headers and body stay filled on a mismatch; only the status is left empty.
    if (r.header("Content-Length") != std::to_string(r.body.size())) return r;
    r.status = status;
    return r;
}

}  // namespace sxtest
