// Answers of the management API: the error envelope every refusal carries,
// and JSON bodies written compactly with the members in declaration order.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/http.hpp"

namespace strevalix_host::mgmt {

// The error envelope: {"error": text}.
struct ApiError {
    std::string error;
};

// `status` with the content type application/json and {"error": message}.
http::Response api_error(unsigned status, std::string_view message);

// `status` with the content type application/json and `body` as compact JSON.
http::Response json_response(unsigned status, const nlohmann::ordered_json& body);

// `status` with no body (204, 202).
http::Response empty_response(unsigned status);

}  // namespace strevalix_host::mgmt
