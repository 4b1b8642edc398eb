// The XML replies of the GameStream API: one writer for every value, the
// reply layout and the refusal sent to clients that are not paired.
#pragma once

#include <string>
#include <string_view>

#include "gamestream/state/app_state.hpp"
#include "http/http.hpp"

namespace strevalix_host::nvhttp {

inline constexpr std::string_view XML_DECLARATION = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
// What a gated handler answers a client that is not paired (71 bytes).
inline constexpr std::string_view REFUSAL_BODY =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root status_code=\"400\"></root>\n";

// `value` as XML character data that any parser reads back as it was
// given: "&", "<" and ">" as entities, a carriage return as a character
// reference, and what XML 1.0 cannot carry (control characters other than
// tab, line feed and carriage return, U+FFFE, U+FFFF, and ill-formed UTF-8)
// as U+FFFD.
std::string xml_text(std::string_view value);

// A reply laid out one element per line: the declaration, the root start
// tag with its status code, each element, the root end tag, each line
// ending in a line feed.
class XmlReply {
  public:
    explicit XmlReply(std::string_view status_code);
    // One line "<name>value</name>"; the value goes through xml_text.
    XmlReply& element(std::string_view name, std::string_view value);
    std::string finish() &&;

  private:
    std::string body_;
};

// HTTP 200 with the media type application/xml and `body`.
http::Response xml_response(std::string body);

// Logs `warning` at WARN (within the log's budget, see request_warning)
// and answers the refusal.
http::Response refuse_unpaired(AppState& app, const http::Request& req, std::string_view warning);

}  // namespace strevalix_host::nvhttp
