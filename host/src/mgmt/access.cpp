/*
 * Keeps route entries in registration order and answers access questions by scanning them.
 */
#include "mgmt/access.hpp"

namespace strevalix_host::mgmt {

void AccessTable::add(std::string_view pattern, http::Method method, Access access) {
    entries_.push_back(Entry{http::PathPattern(pattern), method, access});
}

bool AccessTable::open_path(std::string_view path) const {
    // The method is not compared: one Open entry opens the path for the others too.
    for (const auto& e : entries_) {
        if (e.access == Access::Open && e.pattern.matches(path)) return true;
    }
    return false;
}

bool AccessTable::paired_read(std::string_view path) const {
    for (const auto& e : entries_) {
        if (e.method == http::Method::Get && e.pattern.matches(path)) {
            // The first GET match decides, even when a later one would admit paired clients.
            return e.access == Access::TokenOrPairedRead;
        }
    }
    return false;
}

}  // namespace strevalix_host::mgmt
