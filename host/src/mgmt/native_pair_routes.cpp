/*
 * Reads, opens and closes the pairing window kept by the native store in MgmtState. Reading and
 * arming answer with the same object, built by status_answer, so a client that has just armed the
 * window sees the form it will later poll for. The store may be absent: reading then reports
 * `enabled` as false, while arming and disarming answer 503. Each registration ties one of these
 * functions to its path, method and documentation.
 */
#include "mgmt/native_pair_routes.hpp"

#include <utility>

#include "mgmt/api_error.hpp"
#include "mgmt/server.hpp"
#include "strevalix/log.hpp"

namespace strevalix_host::mgmt {

namespace {

using native_pairing::WindowStatus;

// Writes all five keys in every answer, with null for a PIN or a countdown that is not there. The
// names and types must be kept in step with native_pair_status_schema by hand.
http::Response status_answer(bool enabled, const WindowStatus& st) {
    Json body;
    body["enabled"] = enabled;
    body["armed"] = st.armed;
    // Both branches are spelled as Json because the conditional operator needs one common type for
    // the value and the null.
    body["pin"] = st.pin ? Json(*st.pin) : Json(nullptr);
    body["expires_in_secs"] = st.expires_in_secs ? Json(*st.expires_in_secs) : Json(nullptr);
    body["paired_clients"] = st.paired_clients;
    return json_response(200, body);
}

// The PIN is documented as text because a number would lose leading zeros: "0427" would become
// 427. The required names are enabled, armed and paired_clients.
NamedSchema native_pair_status_schema() {
    const FieldDoc fields[] = {
        {.name = "enabled",
         .kind = FieldKind::Bool,
         .description =
             "Whether the native host runs in this process (under `serve` it always does)."},
        {.name = "armed",
         .kind = FieldKind::Bool,
         .description = "True while a pairing window is open."},
        {.name = "pin",
         .kind = FieldKind::OptionalText,
         .description = "The PIN to display while armed (null when disarmed).",
         .example = Json("0427")},
        {.name = "expires_in_secs",
         .kind = FieldKind::OptionalU64,
         .description = "Seconds left in the window (null when disarmed)."},
        {.name = "paired_clients",
         .kind = FieldKind::U32,
         .description = "Number of paired native clients."},
    };
    return {"NativePairStatus",
            object_schema("Native (strevalix/1) pairing status. Unlike GameStream, the **host** "
                          "mints the PIN (the SPAKE2\nceremony needs it client-side first): show "
                          "`pin` to the user, who enters it on\ntheir device — armed on demand "
                          "(POST /api/v1/native/pair/arm) for a short window.",
                          fields)};
}

// Both fields are optional, so {} is a valid body. The range of `ttl_secs` stands in the
// description only; the schema itself writes just a minimum of 0, as for other unsigned kinds.
NamedSchema arm_native_pairing_schema() {
    const FieldDoc fields[] = {
        {.name = "ttl_secs",
         .kind = FieldKind::OptionalU32,
         .description = "Window length in seconds (default 120; clamped to 15–600).",
         .example = Json(120)},
        {.name = "fingerprint",
         .kind = FieldKind::OptionalText,
         .description =
             "Optional: bind the window to ONE device fingerprint (hex SHA-256, e.g. from a "
             "pending knock).\nWhen set, only a pairing attempt from that fingerprint consumes "
             "the window — so an unpaired\nLAN peer can neither pair nor burn a window armed for "
             "a specific device.\nOmit for an unbound window (any device "
             "may use the PIN — trusted-LAN only).",
         .example = Json("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08")},
    };
    return {"ArmNativePairing", object_schema("Arm-native-pairing request body.", fields)};
}

}  // namespace

http::Response get_native_pairing(const MgmtState& state) {
    // A missing store is a normal answer here, not an error: a poller gets 200 and reads the
    // difference from `enabled`.
    if (!state.native) return status_answer(false, WindowStatus{});
    return status_answer(true, state.native->status());
}

http::Response arm_native_pairing(const MgmtState& state, const ArmNativePairing& body) {
    if (!state.native) return api_error(503, NATIVE_NOT_AVAILABLE);
    // Worked out once, so that the window and the log entry carry the same length even when the
    // request named none.
    const std::uint32_t ttl = native_pairing::effective_pin_ttl(body.ttl_secs);
    // A view of the text in `body`, not a copy. The caller keeps `body` alive until this function
    // returns.
    std::optional<std::string_view> fingerprint;
    if (body.fingerprint) fingerprint = *body.fingerprint;
    // Goes by what window_binding makes of the fingerprint, not by whether the request contained
    // one. Only this yes or no is logged, not the fingerprint.
    const bool bound = native_pairing::window_binding(fingerprint).has_value();
    // The PIN goes out in the answer only, never into a log.
    (void)state.native->arm(ttl, fingerprint);
    SX_LOG(strevalix::log::Level::Info, LOG_TARGET, "management API: native pairing armed",
           strevalix::log::kv("ttl_secs", ttl), strevalix::log::kv("bound_to_device", bound));
    // The answer is read back from the store instead of being put together from `ttl`, so it shows
    // the PIN and the seconds left as the store has them now. A change made between arm and this
    // call would show in it too.
    return status_answer(true, state.native->status());
}

// Does not ask whether a window is open, so disarming when none is open also answers 204.
http::Response disarm_native_pairing(const MgmtState& state) {
    if (!state.native) return api_error(503, NATIVE_NOT_ENABLED);
    state.native->disarm();
    return empty_response(204);
}

Registration native_pair_status_registration() {
    Operation get;
    get.method = http::Method::Get;
    // `access` is not set for this route, unlike for the client list, which names
    // TokenOrPairedRead. Bear in mind when changing it that this answer can carry the PIN.
    get.handler = [](const MgmtState& state,
                     http::Request) -> boost::asio::awaitable<http::Response> {
        co_return get_native_pairing(state);
    };
    get.doc = OperationDoc{
        .operation_id = "getNativePairing",
        .tag = "native",
        .text =
            "Native pairing status\nThe native (strevalix/1) pairing window. Poll while armed "
            "to show the PIN + countdown.\n`enabled: false` means no native host runs in this "
            "process (`serve` always runs one).",
        .responses = {{200, "Native pairing status", schema_ref("NativePairStatus")},
                      unauthorized_response()},
    };
    Registration reg;
    reg.path = "/native/pair";
    reg.operations.push_back(std::move(get));
    // Has to hold every schema the operation refers to: the status for 200, and ApiError, which
    // unauthorized_response brings in.
    reg.schemas = {native_pair_status_schema(), api_error_schema()};
    return reg;
}

// Uses the same path as the status route, so the two registrations differ by method alone.
Registration native_pair_disarm_registration() {
    Operation del;
    del.method = http::Method::Delete;
    del.handler = [](const MgmtState& state,
                     http::Request) -> boost::asio::awaitable<http::Response> {
        co_return disarm_native_pairing(state);
    };
    del.doc = OperationDoc{
        .operation_id = "disarmNativePairing",
        .tag = "native",
        .text =
            "Disarm native pairing\nCloses the pairing window immediately (no new ceremonies "
            "accepted).",
        .responses = {{204, "Pairing disarmed"},
                      unauthorized_response(),
                      error_response(503, "Native host not enabled")},
    };
    Registration reg;
    reg.path = "/native/pair";
    reg.operations.push_back(std::move(del));
    reg.schemas = {api_error_schema()};
    return reg;
}

Registration native_pair_arm_registration() {
    Operation op;
    op.method = http::Method::Post;
    op.handler = [](const MgmtState& state,
                    http::Request req) -> boost::asio::awaitable<http::Response> {
        // The body is read before the store's presence is looked at.
        auto body = ApiJson<ArmNativePairing>::from_optional_request(req);
        // The error is already a finished response and is sent as it is. A bad body therefore gets
        // this answer even without a native store, where a good one would get 503.
        if (!body) co_return std::move(body.error());
        co_return arm_native_pairing(state, *body);
    };
    // `body_optional` makes operation_object write "required": false for the request body, in
    // agreement with the from_optional_request call in the handler.
    op.doc = OperationDoc{
        .operation_id = "armNativePairing",
        .tag = "native",
        .text =
            "Arm native pairing\nOpens a pairing window and mints a fresh PIN to display. The "
            "user enters it on their device\nwithin `ttl_secs`; the device then appears in the "
            "native client list.",
        .request_body = "ArmNativePairing",
        .body_optional = true,
        .responses = {{200, "Pairing armed; the response carries the PIN to display",
                       schema_ref("NativePairStatus")},
                      unauthorized_response(),
                      error_response(503, "Native host not available in this process")},
    };
    Registration reg;
    reg.path = "/native/pair/arm";
    reg.operations.push_back(std::move(op));
    // One schema each for the request body, the 200 answer and the error answers.
    reg.schemas = {arm_native_pairing_schema(), native_pair_status_schema(), api_error_schema()};
    return reg;
}

}  // namespace strevalix_host::mgmt
