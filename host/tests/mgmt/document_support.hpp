// Reading the management API's OpenAPI document in tests: the document the
// router assembles, its schemas and the keys of an object in order.
#pragma once

#include <string>
#include <vector>

#include "mgmt/documented_router.hpp"

namespace strevalix_host::mgmt::doctest {

using Keys = std::vector<std::string>;

inline Keys keys(const Json& j) {
    Keys out;
    for (const auto& [k, v] : j.items()) out.push_back(k);
    return out;
}

inline const Json& document() {
    static const Json doc = api_router_parts().document;
    return doc;
}

inline const Json& schema(const std::string& name) {
    return document().at("components").at("schemas").at(name);
}

}  // namespace strevalix_host::mgmt::doctest
