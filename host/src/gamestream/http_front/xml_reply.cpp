/*
 * Writes replies by plain string building: the constructor opens the root, element() appends one
 * line at a time and finish() closes it. Values pass through xml_text, which first repairs the
 * text to valid UTF-8 and then walks it character by character. xml_response wraps a finished
 * body, and the refusal takes that same path with a constant one.
 */
#include "gamestream/http_front/xml_reply.hpp"

#include <cstdint>

#include "gamestream/http_front/nvhttp.hpp"
#include "util/text.hpp"

namespace strevalix_host::nvhttp {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the UTF-8 sequence led by `lead` (the text is well formed).
std::size_t sequence_length(unsigned char lead) {
    // A continuation byte would wrongly count as 2 here, but the caller steps by whole sequences
    // and so passes lead bytes only; 0xE2 gives 3.
    if (lead < 0x80) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

}  // namespace

std::string xml_text(std::string_view value) {
    const std::string text = text::to_lossy_utf8(value);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t n = sequence_length(lead);
        const std::string_view ch(text.data() + i, n);
        // Advanced before the switch, whose cases jump straight to the next round.
        i += n;
        switch (lead) {
            case '&':
                out += "&amp;";
                continue;
            case '<':
                out += "&lt;";
                continue;
            case '>':
                out += "&gt;";
                continue;
            // A parser turns a bare carriage return into a line feed, so only the reference
            // survives reading.
            case '\r':
                out += "&#13;";
                continue;
            case '\t':
            case '\n':
                out += ch;
                continue;
            default:
                break;
        }
        if (lead < 0x20 || ch == "\xEF\xBF\xBE" || ch == "\xEF\xBF\xBF") {
            out += kReplacement;
        } else {
            out += ch;
        }
    }
    return out;
}

XmlReply::XmlReply(std::string_view status_code) {
    body_ = XML_DECLARATION;
    body_ += "<root status_code=\"";
    body_ += xml_text(status_code);
    body_ += "\">\n";
}

// `name` is written unescaped, so it must already be a valid XML name.
XmlReply& XmlReply::element(std::string_view name, std::string_view value) {
    body_ += '<';
    body_ += name;
    body_ += '>';
    body_ += xml_text(value);
    body_ += "</";
    body_ += name;
    body_ += ">\n";
    return *this;
}

std::string XmlReply::finish() && {
    body_ += "</root>\n";
    return std::move(body_);
}

http::Response xml_response(std::string body) {
    http::Response r;
    r.status = 200;
    r.headers.set("content-type", "application/xml");
    r.body = std::move(body);
    return r;
}

http::Response refuse_unpaired(AppState& app, const http::Request& req, std::string_view warning) {
    request_warning(app, req, warning);
    return xml_response(std::string(REFUSAL_BODY));
}

}  // namespace strevalix_host::nvhttp
