/*
 * Serves the three operator routes for devices waiting to be paired: list them, approve one, deny
 * one. Each registration ties a path to a handler and its OpenAPI text. A handler reads the path
 * id, and for approval the body, then passes plain values to a function that turns the pairing
 * store's answer into a status code. Those functions share nothing but `state.native`, which may
 * be absent: listing then answers an empty array, while approving and denying answer 503. Approval
 * saves to disk and so runs on the blocking pool; the other two run directly in the handler.
 */
#include "mgmt/pending_routes.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "mgmt/api_error.hpp"
#include "mgmt/native_client_routes.hpp"
#include "mgmt/native_pair_routes.hpp"
#include "mgmt/server.hpp"
#include "strevalix/log.hpp"
#include "util/parse_unsigned.hpp"
#include "util/runtime.hpp"

namespace strevalix_host::mgmt {

namespace {

// Documents the objects list_pending_devices writes, with the same four keys in the same order, so
// a change to one side needs the same change on the other. The pair's first member is the name
// that `array_of("PendingDevice")` refers to. object_schema receives the fields as a span, so the
// array has to be a named local that lives through the call.
NamedSchema pending_device_schema() {
    const FieldDoc fields[] = {
        {.name = "id",
         .kind = FieldKind::U32,
         .description =
             "Id to address approve/deny (per-process; entries expire after ~10 minutes)."},
        {.name = "name",
         .kind = FieldKind::Text,
         .description =
             "Best-effort device label (the client's own name, else fingerprint-derived).",
         .example = Json("Alice's ThinkPad")},
        {.name = "fingerprint",
         .kind = FieldKind::Text,
         .description = "Hex SHA-256 of the device's certificate — what approval pins."},
        {.name = "age_secs",
         .kind = FieldKind::U64,
         .description = "Seconds since the device last knocked."},
    };
    return {"PendingDevice",
            object_schema("An unpaired device that tried to connect while the host requires "
                          "pairing — awaiting\n**delegated approval** (approve it here instead of "
                          "fetching the host PIN out of band).",
                          fields)};
}

// The one field is OptionalText because approve_pending_device falls back to the knocked name when
// it is left out, which makes `{}` a complete body.
NamedSchema approve_pending_schema() {
    const FieldDoc fields[] = {
        {.name = "name",
         .kind = FieldKind::OptionalText,
         .description =
             "Operator-chosen label for the device (defaults to the name it knocked with).",
         .example = Json("Living Room TV")},
    };
    return {"ApprovePending",
            object_schema(
                "Approve-pending-device request body. Send `{}` to keep the device's own name.",
                fields)};
}

// The name must stay `id`: the approve and deny paths spell their segment `{id}`, and pending_id
// looks it up by the same word.
ParameterDoc id_parameter() {
    return {"id", "Pending-request id from the pending list",
            Json{{"type", "integer"}, {"format", "int32"}, {"minimum", 0}}};
}

}  // namespace

// A route without the segment yields "", which does not parse and ends in the same 400 as any
// other bad id. The largest id accepted is 4294967295; 4294967296 does not fit 32 bits and is
// answered with "Invalid URL: Cannot parse `4294967296` to a `u32`". Callers must return the error
// response as it is, before they touch the store.
std::expected<std::uint32_t, http::Response> pending_id(const http::Request& req) {
    const std::string_view segment = req.path_param("id").value_or("");
    if (auto id = parse_unsigned<std::uint32_t>(segment)) return *id;
    return std::unexpected(
        api_error(400, fmt::format("Invalid URL: Cannot parse `{}` to a `u32`", segment)));
}

// A missing store is not an error here, unlike in approve and deny: the loop is skipped and the
// empty array goes out with 200, so a polling client needs no special case.
http::Response list_pending_devices(const MgmtState& state) {
    Json list = Json::array();
    if (state.native) {
        for (const auto& p : state.native->pending()) {
            // Json is nlohmann's ordered_json, so the keys appear in the order they are assigned
            // here.
            Json j;
            j["id"] = p.id;
            j["name"] = p.name;
            j["fingerprint"] = p.fingerprint;
            j["age_secs"] = p.age_secs;
            list.push_back(std::move(j));
        }
    }
    return json_response(200, list);
}

// Works in two steps on the store: look the request up for its name and fingerprint, then add that
// fingerprint under the chosen label. It blocks while the trust store is saved, so call it from
// the blocking pool, as the handler below does.
http::Response approve_pending_device(const MgmtState& state, std::uint32_t id,
                                      const ApprovePending& body) {
    if (!state.native) return api_error(503, NATIVE_NOT_ENABLED);
    auto request = state.native->pending_by_id(id);
    if (!request) {
        return api_error(
            404, "no pending request with that id (it may have expired — have the device retry)");
    }
    // The two names refer to members inside `request`, so `request` has to stay alive and
    // unchanged to the end of the function. The label then depends on presence alone: a body name
    // "Living Room TV" wins over a knocked name "Alice's ThinkPad", an absent one gives "Alice's
    // ThinkPad", and a present but empty one is passed on as empty.
    auto& [knocked_name, fingerprint] = *request;
    // The label as sent; the store keeps its cleaned form.
    const std::string label = body.name ? *body.name : knocked_name;
    // A failed save returns before the approval is logged. The request is still pending then, so
    // the operator can send the same approval again.
    if (auto added = state.native->add(label, fingerprint); !added) {
        return api_error(500,
                         fmt::format("could not persist trust store: {}", added.error().message()));
    }
    SX_LOG(strevalix::log::Level::Info, LOG_TARGET,
           "management API: pending device approved (delegated pairing)",
           strevalix::log::kv("name", label), strevalix::log::kv("fingerprint", fingerprint));
    return json_response(200, native_client_json(label, fingerprint));
}

// One deny call both finds and removes the request, so no separate lookup is needed and its false
// result is the 404. Denying the same id twice therefore gives 204 and then 404, unless the device
// has knocked again under that id.
http::Response deny_pending_device(const MgmtState& state, std::uint32_t id) {
    if (!state.native) return api_error(503, NATIVE_NOT_ENABLED);
    // The store wakes the waiting connections once the request is gone.
    if (!state.native->deny(id)) return api_error(404, "no pending request with that id");
    // Only the id is logged, since the device's name and fingerprint are not fetched on this path.
    SX_LOG(strevalix::log::Level::Info, LOG_TARGET, "management API: pending device denied",
           strevalix::log::kv("id", id));
    return empty_response(204);
}

Registration pending_devices_registration() {
    Operation op;
    op.method = http::Method::Get;
    op.handler = [](const MgmtState& state,
                    http::Request) -> boost::asio::awaitable<http::Response> {
        co_return list_pending_devices(state);
    };
    op.doc = OperationDoc{
        .operation_id = "listPendingDevices",
        .tag = "native",
        .text =
            "List devices awaiting pairing approval\nUnpaired devices that tried to connect "
            "while the host requires pairing. Approve one to pair\nit without a PIN "
            "(delegated approval); entries expire after ~10 minutes.",
        .responses = {{200,
                       "Devices awaiting approval (empty when none, or when the native host is not "
                       "enabled)",
                       array_of("PendingDevice")},
                      unauthorized_response()},
    };
    Registration reg;
    reg.path = "/native/pending";
    reg.operations.push_back(std::move(op));
    // PendingDevice has to be supplied here because the 200 response above only refers to it by
    // `$ref`, which would otherwise point at nothing.
    reg.schemas = {pending_device_schema(), api_error_schema()};
    return reg;
}

Registration approve_pending_registration() {
    Operation op;
    op.method = http::Method::Post;
    op.handler = [](const MgmtState& state,
                    http::Request req) -> boost::asio::awaitable<http::Response> {
        // The path before the body, both before the store is looked at.
        auto id = pending_id(req);
        if (!id) co_return std::move(id.error());
        // A request without a body is accepted and acts like `{}`: the name is absent and the
        // device keeps the one it knocked with. A body that does not parse ends here, before the
        // store is asked.
        auto body = ApiJson<ApprovePending>::from_optional_request(req);
        if (!body) co_return std::move(body.error());
        // Pinning the device writes and syncs the trust store: off the workers.
        auto op = run_blocking([&state, request = *id, chosen = std::move(*body)] {
            // The id and the body are owned by the job, but `state` is held by reference, so the
            // MgmtState has to outlive the job.
            return approve_pending_device(state, request, chosen);
        });
        // The awaitable is built as a named variable first and only then awaited. Writing the
        // capturing lambda inside the co_await expression would meet the g++ 12 double destruction
        // described at on_pool in stats_routes.cpp.
        co_return co_await std::move(op);
    };
    op.doc = OperationDoc{
        .operation_id = "approvePendingDevice",
        .tag = "native",
        .text =
            "Approve a pending device\nPairs the device's certificate fingerprint — it can "
            "connect immediately (no PIN). Optionally\nrelabel it via the body; send `{}`, or no "
            "body, "
            "to keep the name it knocked with.",
        .parameters = {id_parameter()},
        .request_body = "ApprovePending",
        .body_optional = true,
        .responses = {{200, "Device paired", schema_ref("NativeClient")},
                      unauthorized_response(),
                      error_response(404, "No pending request with that id (expired?)"),
                      error_response(500, "Could not persist the trust store"),
                      error_response(503, "Native host not enabled")},
    };
    Registration reg;
    reg.path = "/native/pending/{id}/approve";
    reg.operations.push_back(std::move(op));
    // ApprovePending is named by the request body and NativeClient by the 200 response, so both
    // must be listed with this route.
    reg.schemas = {approve_pending_schema(), native_client_schema(), api_error_schema()};
    return reg;
}

Registration deny_pending_registration() {
    Operation op;
    op.method = http::Method::Post;
    op.handler = [](const MgmtState& state,
                    http::Request req) -> boost::asio::awaitable<http::Response> {
        auto id = pending_id(req);
        if (!id) co_return std::move(id.error());
        // Unlike approval, the call runs directly in the handler instead of on the blocking pool,
        // so anything slow added to deny_pending_device would hold up the thread serving requests.
        co_return deny_pending_device(state, *id);
    };
    op.doc = OperationDoc{
        .operation_id = "denyPendingDevice",
        .tag = "native",
        .text =
            "Deny a pending device\nDrops the request. Not a blocklist — the device's next "
            "attempt knocks again.",
        .parameters = {id_parameter()},
        .responses = {{204, "Request dropped"},
                      unauthorized_response(),
                      error_response(404, "No pending request with that id"),
                      error_response(503, "Native host not enabled")},
    };
    Registration reg;
    reg.path = "/native/pending/{id}/deny";
    reg.operations.push_back(std::move(op));
    reg.schemas = {api_error_schema()};
    return reg;
}

}  // namespace strevalix_host::mgmt
