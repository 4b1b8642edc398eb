/*
 * Lists the paired native clients and removes them by fingerprint. Each route has a plain function
 * that turns the state into a finished response, and a registration that wraps it in a coroutine
 * handler and adds its documentation. Both work on the pairing store in MgmtState, which may be
 * absent: the list is then empty, while a removal answers 503. The list is answered directly in
 * its handler, but a removal goes through run_blocking.
 */
#include "mgmt/native_client_routes.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "mgmt/api_error.hpp"
#include "mgmt/native_pair_routes.hpp"
#include "mgmt/server.hpp"
#include "strevalix/log.hpp"
#include "util/runtime.hpp"

namespace strevalix_host::mgmt {

// The keys have to stay the same as the field names in native_client_schema; nothing but this
// agreement ties the answer to its documentation.
Json native_client_json(std::string_view name, std::string_view fingerprint) {
    Json j;
    j["name"] = std::string(name);
    j["fingerprint"] = std::string(fingerprint);
    return j;
}

NamedSchema native_client_schema() {
    const FieldDoc fields[] = {
        {.name = "name",
         .kind = FieldKind::Text,
         .description = "The name the client supplied when pairing.",
         .example = Json("Living Room iPad")},
        {.name = "fingerprint",
         .kind = FieldKind::Text,
         .description = "Hex SHA-256 of the client certificate — its stable id here."},
    };
    return {"NativeClient", object_schema("A paired native (strevalix/1) client.", fields)};
}

http::Response list_native_clients(const MgmtState& state) {
    // Made an array at once, so that a store without clients, or no store, still answers [].
    Json list = Json::array();
    if (state.native) {
        for (const auto& c : state.native->clients()) {
            list.push_back(native_client_json(c.name, c.fingerprint));
        }
    }
    return json_response(200, list);
}

http::Response unpair_native_client(const MgmtState& state, std::string_view fingerprint) {
    if (!state.native) return api_error(503, NATIVE_NOT_ENABLED);
    // The result has two layers. A failed outer result means the store could not be saved and must
    // be ruled out before `*removed` is read; the inner value then says whether a client matched.
    auto removed = state.native->remove(fingerprint);
    if (!removed) {
        return api_error(
            500, fmt::format("could not persist trust store: {}", removed.error().message()));
    }
    if (!*removed) return api_error(404, "no paired native client with that fingerprint");
    // The {:?} form quotes and escapes the fingerprint, which is text from the request path, so a
    // line break in it cannot split the log entry.
    SX_LOG(strevalix::log::Level::Info, LOG_TARGET, "management API: native client unpaired",
           strevalix::log::kv("fingerprint", fmt::format("{:?}", fingerprint)));
    return empty_response(204);
}

Registration native_clients_registration() {
    Operation op;
    op.method = http::Method::Get;
    // Set only for the list; the removal below leaves `access` at Operation's default.
    op.access = Access::TokenOrPairedRead;
    op.handler = [](const MgmtState& state,
                    http::Request) -> boost::asio::awaitable<http::Response> {
        co_return list_native_clients(state);
    };
    op.doc = OperationDoc{
        .operation_id = "listNativeClients",
        .tag = "native",
        .text = "List native paired clients",
        .responses = {{200, "Paired native clients", array_of("NativeClient")},
                      unauthorized_response()},
    };
    Registration reg;
    reg.path = "/native/clients";
    reg.operations.push_back(std::move(op));
    reg.schemas = {native_client_schema(), api_error_schema()};
    return reg;
}

Registration native_client_registration() {
    Operation op;
    op.method = http::Method::Delete;
    // The job gets its own copy of the fingerprint but holds `state` by reference, so the state
    // must outlive the job.
    op.handler = [](const MgmtState& state,
                    http::Request req) -> boost::asio::awaitable<http::Response> {
        // Saving the trust store writes and syncs a file: off the workers.
        auto op = run_blocking(
            [&state, fingerprint = std::string(req.path_param("fingerprint").value_or(""))] {
                return unpair_native_client(state, fingerprint);
            });
        co_return co_await std::move(op);
    };
    op.doc = OperationDoc{
        .operation_id = "unpairNativeClient",
        .tag = "native",
        .text =
            "Unpair a native client\nRemoves a strevalix/1 client from the native trust store "
            "by fingerprint.",
        .parameters = {{"fingerprint", "Hex SHA-256 of the client certificate (case-insensitive)",
                        Json{{"type", "string"}}}},
        .responses = {{204, "Client unpaired"},
                      unauthorized_response(),
                      error_response(404, "No paired native client with that fingerprint"),
                      error_response(503, "Native host not enabled")},
    };
    Registration reg;
    // The name in braces is the one the handler passes to path_param and the one documented under
    // `parameters`; change all three together.
    reg.path = "/native/clients/{fingerprint}";
    reg.operations.push_back(std::move(op));
    reg.schemas = {api_error_schema()};
    return reg;
}

}  // namespace strevalix_host::mgmt
