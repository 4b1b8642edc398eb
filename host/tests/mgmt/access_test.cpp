// Who may call a route: the Access of each registered operation drives the
// authentication layer and the document's security entries.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "env_guard.hpp"
#include "mgmt/auth.hpp"
#include "mgmt/documented_router.hpp"
#include "mgmt/health.hpp"

namespace strevalix_host::mgmt {
namespace {

constexpr const char* PAIRED = "ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12";
constexpr const char* STRANGER = "cd34cd34cd34cd34cd34cd34cd34cd34cd34cd34cd34cd34cd34cd34cd34cd34";

Operation op(http::Method m, std::string id, Access access) {
    return Operation{m, nullptr,
                     OperationDoc{.operation_id = std::move(id),
                                  .tag = "host",
                                  .text = "Test operation",
                                  .responses = {{200, "Done"}}},
                     access};
}

// A table of its own: a paired read on an "{id}" route beside a token-only
// route below it and a token-only route on a fixed path.
std::vector<Registration> test_table() {
    std::vector<Registration> regs;
    regs.push_back(health_registration());
    regs.push_back({"/things/{id}",
                    {op(http::Method::Get, "getThing", Access::TokenOrPairedRead),
                     op(http::Method::Delete, "deleteThing", Access::Token)},
                    {}});
    regs.push_back(
        {"/things/{id}/secret", {op(http::Method::Get, "getSecret", Access::Token)}, {}});
    regs.push_back({"/plain", {op(http::Method::Get, "getPlain", Access::Token)}, {}});
    return regs;
}

struct AccessRow {
    const char* method;
    const char* target;
    const char* cert;  // nullptr: none
    bool admitted;
};

TEST(RouteAccess, OperationsDecideWhoIsAdmitted) {
    sxtest::TempDir dir;
    auto native =
        native_pairing::NativePairing::load_with(dir.path() / "paired.json", std::nullopt, false);
    ASSERT_TRUE(native->add("console", PAIRED).has_value());
    MgmtState state;
    state.token = "tok";
    state.native = native;
    const auto table = test_table();
    const auto parts = assemble(table);
    const std::vector<AccessRow> rows = {
        // An "{id}" route open to paired reads.
        {"GET", "/api/v1/things/7", PAIRED, true},
        {"GET", "/api/v1/things/7?x=1", PAIRED, true},
        {"GET", "/api/v1/things/AB%20C", PAIRED, true},
        {"GET", "/api/v1/things/7", STRANGER, false},
        {"GET", "/api/v1/things/7", nullptr, false},
        {"HEAD", "/api/v1/things/7", PAIRED, false},
        {"DELETE", "/api/v1/things/7", PAIRED, false},
        {"GET", "/api/v1/things/", PAIRED, false},
        {"GET", "/api/v1/things/7/", PAIRED, false},
        // Token-only routes, one below the paired route.
        {"GET", "/api/v1/things/7/secret", PAIRED, false},
        {"GET", "/api/v1/plain", PAIRED, false},
        // Paths no route of this table defines, the program's own among them.
        {"GET", "/api/v1/status", PAIRED, false},
        {"GET", "/api/v1/library", PAIRED, false},
        {"GET", "/api/v1/nothing", PAIRED, false},
        // The open route, for every method and credential.
        {"GET", "/api/v1/health", nullptr, true},
        {"POST", "/api/v1/health", nullptr, true},
        {"GET", "/api/v1/health/", nullptr, false},
    };
    for (const auto& row : rows) {
        http::Request req;
        req.method_text = row.method;
        req.method = http::parse_method(row.method);
        req.target = row.target;
        if (row.cert) req.peer_cert = http::PeerCertFingerprint{row.cert};
        EXPECT_EQ(admitted(state, *parts.access, req), row.admitted)
            << row.method << " " << row.target << (row.cert == PAIRED ? " paired" : "");
    }
    // Without the native store no certificate opens anything.
    MgmtState no_native;
    no_native.token = "tok";
    http::Request req;
    req.target = "/api/v1/things/7";
    req.method_text = "GET";
    req.peer_cert = http::PeerCertFingerprint{PAIRED};
    EXPECT_FALSE(admitted(no_native, *parts.access, req));
}

// The program's table: the paired reads are the six read-only GET routes,
// only the open operation declares its own security requirement, and every
// paired read is documented with the 401 of the layer.
TEST(RouteAccess, ProgramTableFlags) {
    std::set<std::string> paired, open;
    for (const auto& reg : api_registrations()) {
        for (const auto& o : reg.operations) {
            const std::string what = std::string(method_key(o.method)) + " " + reg.path;
            if (o.access == Access::TokenOrPairedRead) paired.insert(what);
            if (o.access == Access::Open) open.insert(what);
        }
    }
    EXPECT_EQ(paired,
              (std::set<std::string>{"get /clients", "get /compositors", "get /host",
                                     "get /library", "get /native/clients", "get /status"}));
    EXPECT_EQ(open, (std::set<std::string>{"get /health"}));
    const Json doc = api_router_parts().document;
    std::set<std::string> declaring;
    for (const auto& [path, item] : doc["paths"].items()) {
        for (const auto& [method, operation] : item.items()) {
            if (operation.contains("security")) declaring.insert(method + " " + path);
        }
    }
    EXPECT_EQ(declaring, (std::set<std::string>{"get /api/v1/health"}));
}

}  // namespace
}  // namespace strevalix_host::mgmt
