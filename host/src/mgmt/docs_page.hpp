// The documentation page of the management API: a fixed HTML template with
// the OpenAPI document embedded as JSON, rendered by an API reference
// viewer that the host serves itself, so the page works with no network.
#pragma once

#include <string>
#include <string_view>

#include "http/http.hpp"

namespace strevalix_host::mgmt {

inline constexpr std::string_view DOCS_PATH = "/api/docs";
// Where the page loads the viewer script from.
inline constexpr std::string_view VIEWER_SCRIPT_URL = "/api/docs/viewer.js";

// Keeps everything the page loads or connects to on its own origin. The
// viewer styles itself inline and builds images from data: URLs.
inline constexpr std::string_view DOCS_CSP =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'; "
    "worker-src 'self' blob:; object-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

// The template; "$spec" stands for the document.
std::string_view docs_page_template();
// Every "$spec" replaced by `document_json`, verbatim.
std::string render_docs_page(std::string_view document_json);

// The viewer script, built into the program.
std::string_view viewer_script();

// GET /api/docs answering `page`, and GET /api/docs/viewer.js.
http::Router docs_router(std::string page);

}  // namespace strevalix_host::mgmt
