// The management API's registration table, in its fixed order. Route
// groups add their registrations here as they are built.
#include "mgmt/documented_router.hpp"
#include "mgmt/gamestream_routes.hpp"
#include "mgmt/health.hpp"
#include "mgmt/host_routes.hpp"
#include "mgmt/library_routes.hpp"
#include "mgmt/native_client_routes.hpp"
#include "mgmt/native_pair_routes.hpp"
#include "mgmt/pending_routes.hpp"
#include "mgmt/session_routes.hpp"
#include "mgmt/stats_routes.hpp"
#include "mgmt/status_route.hpp"

namespace strevalix_host::mgmt {

// run in server.cpp hands this table to run_with, which assembles the router and the OpenAPI
// document from it. A route whose registration is not pushed here is therefore neither served nor
// documented by run. Keep the order when adding one.
std::vector<Registration> api_registrations() {
    std::vector<Registration> table;
    table.push_back(health_registration());
    table.push_back(host_info_registration());
    table.push_back(compositors_registration());
    table.push_back(status_registration());
    table.push_back(paired_clients_registration());
    table.push_back(unpair_client_registration());
    table.push_back(pairing_status_registration());
    table.push_back(submit_pin_registration());
    table.push_back(native_pair_status_registration());
    table.push_back(native_pair_arm_registration());
    table.push_back(native_pair_disarm_registration());
    table.push_back(native_clients_registration());
    table.push_back(native_client_registration());
    table.push_back(pending_devices_registration());
    table.push_back(approve_pending_registration());
    table.push_back(deny_pending_registration());
    table.push_back(stop_session_registration());
    table.push_back(request_idr_registration());
    // These two groups return several registrations at once; the stats group gives six, the last
    // of them with two methods on one path. The returned vector lives until its loop ends, so its
    // elements can be moved out instead of copied.
    for (auto& reg : library_registrations()) table.push_back(std::move(reg));
    for (auto& reg : stats_registrations()) table.push_back(std::move(reg));
    return table;
}

}  // namespace strevalix_host::mgmt
