// The management API's registration table, in its fixed order. Route
// groups add their registrations here as they are built.
#include "mgmt/documented_router.hpp"
#include "mgmt/health.hpp"

namespace strevalix_host::mgmt {

std::vector<Registration> api_registrations() {
    std::vector<Registration> table;
    table.push_back(health_registration());
    return table;
}

}  // namespace strevalix_host::mgmt
