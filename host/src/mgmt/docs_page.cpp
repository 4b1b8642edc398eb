/*
 * Serves the API reference page and its viewer script from memory. render_docs_page puts the
 * document into the template beforehand; docs_router then takes the finished page and answers each
 * GET with a copy of the stored text. Both answers are built by page_response, so they carry the
 * same security headers.
 */
#include "mgmt/docs_page.hpp"

#include <memory>

namespace strevalix_host::mgmt {

namespace {

// The viewer's own web fonts are turned off: it falls back to the system's.
constexpr std::string_view TEMPLATE = R"(<!doctype html>
<html>
  <head>
    <title>Scalar</title>
    <meta charset="utf-8" />
    <meta name="viewport" content="width=device-width, initial-scale=1" />
  </head>
  <body>
    <script id="api-reference" type="application/json" data-configuration='{"withDefaultFonts":false,"hideClientButton":true}'>
$spec
    </script>
    <script src="/api/docs/viewer.js"></script>
  </body>
</html>
)";

// Must be spelled as in the template, or rendering leaves the marker in the page.
constexpr std::string_view PLACEHOLDER = "$spec";

http::Response page_response(const std::string& text, std::string_view content_type) {
    http::Response r;
    r.status = 200;
    r.headers.set("content-type", std::string(content_type));
    r.headers.set("content-security-policy", std::string(DOCS_CSP));
    r.headers.set("x-content-type-options", "nosniff");
    r.body = text;
    return r;
}

}  // namespace

std::string_view docs_page_template() {
    return TEMPLATE;
}

std::string render_docs_page(std::string_view document_json) {
    std::string out;
    std::string_view rest = TEMPLATE;
    // Only the template's remainder is searched, not the output, so a "$spec" inside the document
    // is copied and not expanded again. With "{}" as the document, "a$specb" becomes "a{}b".
    for (auto at = rest.find(PLACEHOLDER); at != std::string_view::npos;
         at = rest.find(PLACEHOLDER)) {
        out.append(rest.substr(0, at));
        out.append(document_json);
        rest.remove_prefix(at + PLACEHOLDER.size());
    }
    out.append(rest);
    return out;
}

http::Router docs_router(std::string page) {
    // The handlers outlive this call, so they share ownership of the text; copying a handler
    // doesn't copy the page.
    auto shared_page = std::make_shared<const std::string>(std::move(page));
    auto script = std::make_shared<const std::string>(viewer_script());
    http::Router r;
    r.route(http::Method::Get, std::string(DOCS_PATH), [shared_page](http::Request&) {
        return page_response(*shared_page, "text/html; charset=utf-8");
    });
    r.route(http::Method::Get, std::string(VIEWER_SCRIPT_URL), [script](http::Request&) {
        return page_response(*script, "text/javascript; charset=utf-8");
    });
    return r;
}

}  // namespace strevalix_host::mgmt
