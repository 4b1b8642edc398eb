#include "mgmt/api_error.hpp"

namespace strevalix_host::mgmt {

namespace {

// Text that is not valid UTF-8 is written with U+FFFD in its place rather
// than refused: an error text must always reach the client.
std::string compact(const nlohmann::ordered_json& body) {
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

http::Response api_error(unsigned status, std::string_view message) {
    nlohmann::ordered_json body;
    body["error"] = std::string(message);
    return json_response(status, body);
}

http::Response json_response(unsigned status, const nlohmann::ordered_json& body) {
    http::Response r;
    r.status = status;
    r.headers.set("content-type", "application/json");
    r.body = compact(body);
    return r;
}

http::Response empty_response(unsigned status) {
    http::Response r;
    r.status = status;
    return r;
}

}  // namespace strevalix_host::mgmt
