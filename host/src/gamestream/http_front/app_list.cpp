/*
 * Builds the /applist XML as one string, in the order of the given entries; an empty catalogue
 * gives a root without any App block.
 */
#include "gamestream/http_front/app_list.hpp"

#include "gamestream/http_front/xml_reply.hpp"

namespace strevalix_host::nvhttp {

std::string applist_body(const std::vector<gamestream::AppEntry>& apps) {
    std::string body(XML_DECLARATION);
    body += "<root status_code=\"200\">\n";
    for (const auto& app : apps) {
        body += "<App>\n<IsHdrSupported>0</IsHdrSupported>\n<AppTitle>";
        body += xml_text(app.title);
        body += "</AppTitle>\n<ID>";
        body += std::to_string(app.id);
        body += "</ID>\n</App>\n";
    }
    body += "</root>\n";
    return body;
}

}  // namespace strevalix_host::nvhttp
