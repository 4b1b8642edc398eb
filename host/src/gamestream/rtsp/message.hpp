// One RTSP request as read from a connection, the header look-up and the
// reply writer shared by every method.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"

namespace strevalix_host::rtsp {

inline constexpr std::size_t HEADER_LIMIT = 16384;
inline constexpr std::size_t CONTENT_LENGTH_LIMIT = 65536;
inline constexpr std::size_t BUFFER_LIMIT = 131072;

struct Request {
    std::string method;   // "" when absent
    std::string uri;      // "" when absent
    std::string cseq;     // trimmed; "0" when absent or holding a control character
    std::string headers;  // request line and header lines, without the blank line
    std::string body;
    // It came sealed under the launch key.
    bool sealed = false;
};

// The value of the first header line whose name (trimmed) equals `name`,
// ASCII case ignored, with its leading white space removed. Lines end at
// CR LF only; the request line is searched like any other line.
std::optional<std::string_view> header_value(std::string_view block, std::string_view name);

using HeaderList = std::vector<std::pair<std::string_view, std::string_view>>;

// "RTSP/1.0 <status>", CSeq, the headers in order, Content-Length (always)
// and the body.
std::string response_status(std::string_view status, std::string_view cseq,
                            const HeaderList& headers = {},
                            std::optional<std::string_view> body = std::nullopt);

// The first request at the start of `buffer`; nothing while it is still
// incomplete; an error once it can never be a request within the limits.
Result<std::optional<Request>> take_request(std::string_view buffer);

}  // namespace strevalix_host::rtsp
