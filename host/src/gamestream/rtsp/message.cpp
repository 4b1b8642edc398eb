/*
 * Cuts a request out of a byte buffer and writes replies. The blank line is found first, then
 * sizes and encoding are checked, and the request is built only once its whole body is there. No
 * state is kept between calls and the buffer is left as it is, so an incomplete request is parsed
 * afresh when more bytes have come.
 */
#include "gamestream/rtsp/message.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "util/parse_unsigned.hpp"
#include "util/text.hpp"

namespace strevalix_host::rtsp {

namespace {

constexpr std::string_view CRLF = "\r\n";
constexpr std::string_view TERMINATOR = "\r\n\r\n";

// The first and second runs of non-white-space characters of the line.
std::pair<std::string_view, std::string_view> two_words(std::string_view line) {
    constexpr std::string_view ws = " \t\r\n\v\f";
    std::string_view words[2];
    for (auto& word : words) {
        const std::size_t start = line.find_first_not_of(ws);
        if (start == std::string_view::npos) break;
        line.remove_prefix(start);
        // Without a further blank the search gives npos, which min turns into the rest of the
        // line. "PLAY /a RTSP/1.0" yields "PLAY" and "/a"; a line of one word leaves the second
        // empty.
        const std::size_t end = std::min(line.find_first_of(ws), line.size());
        word = line.substr(0, end);
        line.remove_prefix(end);
    }
    return {words[0], words[1]};
}

std::string_view trim_leading(std::string_view s) {
    const std::string_view trimmed = text::trim(s);
    if (trimmed.empty()) return {};
    // The trimmed view points into `s`, so the distance between the two starts is the number of
    // leading blanks. Trailing ones stay.
    return s.substr(static_cast<std::size_t>(trimmed.data() - s.data()));
}

Request build_request(std::string_view head, std::string body) {
    Request req;
    const auto [method, uri] = two_words(head.substr(0, head.find(CRLF)));
    req.method = method;
    req.uri = uri;
    const auto cseq = header_value(head, "cseq");
    // The CSeq goes back into the reply's header block: one holding a
    // control character (a lone CR or LF among them) counts as absent.
    req.cseq = cseq && !text::has_control_char(*cseq) ? std::string(text::trim(*cseq)) : "0";
    req.headers = head;
    req.body = std::move(body);
    return req;
}

}  // namespace

std::optional<std::string_view> header_value(std::string_view block, std::string_view name) {
    const std::string wanted = text::ascii_lower(name);
    for (;;) {
        const std::size_t end = block.find(CRLF);
        const std::string_view line = block.substr(0, end);
        const std::size_t colon = line.find(':');
        // Only the first colon splits the line, so "Transport: a:b" gives "a:b".
        if (colon != std::string_view::npos &&
            text::ascii_lower(text::trim(line.substr(0, colon))) == wanted) {
            return trim_leading(line.substr(colon + 1));
        }
        if (end == std::string_view::npos) return std::nullopt;
        block.remove_prefix(end + CRLF.size());
    }
}

std::string response_status(std::string_view status, std::string_view cseq,
                            const HeaderList& headers, std::optional<std::string_view> body) {
    std::string out = fmt::format("RTSP/1.0 {}\r\nCSeq: {}\r\n", status, cseq);
    for (const auto& [name, value] : headers) out += fmt::format("{}: {}\r\n", name, value);
    const std::string_view content = body.value_or(std::string_view{});
    out += fmt::format("Content-Length: {}\r\n\r\n", content.size());
    out += content;
    return out;
}

Result<std::optional<Request>> take_request(std::string_view buffer) {
    const std::size_t q = buffer.size() >= 4 ? buffer.find(TERMINATOR) : std::string_view::npos;
    if (q == std::string_view::npos) {
        if (buffer.size() > HEADER_LIMIT) return err("RTSP headers exceed limit");
        return std::nullopt;
    }
    if (q > HEADER_LIMIT) return err("RTSP headers exceed limit");
    const std::string_view head = buffer.substr(0, q);
    if (!text::is_valid_utf8(head)) {
        return err(Error("the header block is not valid UTF-8").context("RTSP header utf8"));
    }
    const auto length_text = header_value(head, "content-length");
    // A missing or unparsable length counts as 0, which ends the request at the blank line.
    const std::uint64_t length =
        length_text ? parse_unsigned<std::uint64_t>(text::trim(*length_text)).value_or(0) : 0;
    if (length > CONTENT_LENGTH_LIMIT) {
        return errf("RTSP Content-Length {} exceeds limit", length);
    }
    const std::size_t body_at = q + TERMINATOR.size();
    // The terminator was found whole, so body_at is at most the buffer's size and the subtraction
    // cannot wrap. With a head of 100 bytes body_at is 104, and a Content-Length of 20 needs 124
    // bytes in the buffer.
    if (buffer.size() - body_at < length) return std::nullopt;
    return build_request(head, text::to_lossy_utf8(buffer.substr(body_at, length)));
}

}  // namespace strevalix_host::rtsp
