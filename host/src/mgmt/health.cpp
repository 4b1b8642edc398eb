/*
 * Answers the liveness probe with a fixed 200 body and builds the registration that ties that
 * handler to its path, its documentation and its schema.
 */
#include "mgmt/health.hpp"

#include "mgmt/api_error.hpp"
#include "strevalix/messages.hpp"
#include "version.hpp"

namespace strevalix_host::mgmt {

http::Response get_health() {
    Json body;
    body["status"] = "ok";
    body["version"] = VERSION;
    body["abi_version"] = strevalix::kAbiVersion;
    return json_response(200, body);
}

Registration health_registration() {
    // These names repeat by hand the keys that get_health sets; a key added or renamed there has
    // to be changed here too, or the schema no longer describes the answer.
    const FieldDoc fields[] = {
        {.name = "status",
         .kind = FieldKind::Text,
         .description = "Always `\"ok\"` when the host responds.",
         .example = Json("ok")},
        {.name = "version", .kind = FieldKind::Text, .description = VERSION_DESCRIPTION},
        {.name = "abi_version", .kind = FieldKind::U32, .description = ABI_VERSION_DESCRIPTION},
    };
    Operation op;
    op.method = http::Method::Get;
    op.handler = [](const MgmtState&, http::Request) -> boost::asio::awaitable<http::Response> {
        co_return get_health();
    };
    op.doc = OperationDoc{
        .operation_id = "getHealth",
        .tag = "host",
        .text = "Liveness probe\nAlways available without authentication.",
        .responses = {{200, "Host is up", schema_ref("Health")}},
    };
    // The probe takes no credentials, which is why the responses above list no unauthorized
    // answer.
    op.access = Access::Open;
    Registration reg;
    reg.path = "/health";
    reg.operations.push_back(std::move(op));
    reg.schemas.emplace_back("Health", object_schema("Liveness + version probe.", fields));
    return reg;
}

}  // namespace strevalix_host::mgmt
