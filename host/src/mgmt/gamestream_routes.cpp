/*
 * Implements the management routes for Moonlight clients: listing and unpairing them, showing
 * which pairing handshakes wait, and handing one its PIN. The plain functions act on the shared
 * state and return a finished response; the registration functions wrap them in coroutine handlers
 * and add path, access and documentation. Two members of the app carry the shared state, pin_gate
 * for waiting handshakes and paired_certs for stored certificates. When several handshakes wait, a
 * caller needs an id from the status route before it can submit a PIN.
 */
#include "mgmt/gamestream_routes.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "gamestream/state/launch_end.hpp"
#include "mgmt/api_error.hpp"
#include "mgmt/cert_summary.hpp"
#include "mgmt/server.hpp"
#include "strevalix/hex.hpp"
#include "strevalix/log.hpp"
#include "util/runtime.hpp"
#include "util/text.hpp"

namespace strevalix_host::mgmt {

namespace {

constexpr std::size_t kMaxPinDigits = 16;
// SHA-256 gives 32 bytes, written as two hex digits each.
constexpr std::size_t kFingerprintChars = 64;

// Emptiness is tested on its own because all_of holds for an empty range. Comparing with '0' and
// '9' directly keeps the locale out and accepts ASCII digits only, so a digit from another script
// is refused byte by byte.
bool valid_pin(std::string_view pin) {
    return !pin.empty() && pin.size() <= kMaxPinDigits &&
           std::all_of(pin.begin(), pin.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The length must match exactly, so a shortened fingerprint is refused here and can't act as a
// prefix that matches some client.
bool valid_fingerprint(std::string_view text) {
    return text.size() == kFingerprintChars && std::all_of(text.begin(), text.end(), [](char c) {
               return strevalix::hex_digit_value(c) >= 0;
           });
}

// Refers to WaitingHandshake by name, so a registration that lists this schema has to list
// waiting_handshake_schema as well, or the document would hold a reference to nothing.
NamedSchema pairing_status_schema() {
    const FieldDoc fields[] = {
        {.name = "pin_pending",
         .kind = FieldKind::Bool,
         .description = "True while a pairing handshake is parked waiting for the user's PIN."},
        {.name = "handshakes",
         .kind = FieldKind::List,
         .description = "The handshakes waiting for a PIN, oldest first.",
         .ref = "WaitingHandshake"},
    };
    return {"PairingStatus", object_schema("Pairing-flow status.", fields)};
}

// Describes the objects that get_pairing_status writes. Nothing in the code ties the two together,
// so a member renamed or added in one has to be changed in the other.
NamedSchema waiting_handshake_schema() {
    const FieldDoc fields[] = {
        {.name = "id",
         .kind = FieldKind::Text,
         .description = "Names this handshake in `SubmitPin.handshake`.",
         .example = Json("3fa2c1d0")},
        {.name = "address",
         .kind = FieldKind::Text,
         .description = "IP address the client's pairing request came from.",
         .example = Json("192.168.1.20")},
        {.name = "waited_secs",
         .kind = FieldKind::U64,
         .description = "Seconds the handshake has been waiting."},
        {.name = "fingerprint",
         .kind = FieldKind::Text,
         .description = "Lowercase hex SHA-256 of the DER certificate the client sent.",
         .example = Json("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08")},
    };
    return {"WaitingHandshake",
            object_schema("A GameStream pairing handshake waiting for the user's PIN.", fields)};
}

// Describes the object form of the body that BodyReader<SubmitPin> reads: the PIN is required
// there and the handshake may be left out. The digit rule is only prose here; submit_pairing_pin
// enforces it.
NamedSchema submit_pin_schema() {
    const FieldDoc fields[] = {
        {.name = "pin",
         .kind = FieldKind::Text,
         .description = "1–16 ASCII digits (Moonlight shows 4).",
         .example = Json("1234")},
        {.name = "handshake",
         .kind = FieldKind::OptionalText,
         .description =
             "Id of the waiting handshake the PIN is for (`GET /api/v1/pair`); needed when more "
             "than one waits.",
         .example = Json("3fa2c1d0")},
    };
    return {"SubmitPin", object_schema("The PIN Moonlight displays during pairing.", fields)};
}

// Subject and both dates are optional because paired_client_json writes null for them when the
// certificate can't be summarized. The fingerprint is there in either case.
NamedSchema paired_client_schema() {
    const FieldDoc fields[] = {
        {.name = "fingerprint",
         .kind = FieldKind::Text,
         .description =
             "Lowercase hex SHA-256 of the client certificate DER — the client's stable id here.",
         .example = Json("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08")},
        {.name = "subject",
         .kind = FieldKind::OptionalText,
         .description =
             "Certificate subject (e.g. `CN=NVIDIA GameStream Client`), if the DER parses."},
        {.name = "not_before_unix",
         .kind = FieldKind::OptionalI64,
         .description = "Certificate validity start (unix seconds)."},
        {.name = "not_after_unix",
         .kind = FieldKind::OptionalI64,
         .description = "Certificate validity end (unix seconds)."},
    };
    return {"PairedClient",
            object_schema("A paired (certificate-pinned) Moonlight client.", fields)};
}

// The fingerprint is hashed from the stored bytes and needs no parsing, so even an unreadable
// certificate is listed and can be unpaired by it. The other three members come from one summary
// and are therefore null together or set together.
Json paired_client_json(const CertDer& der) {
    Json j;
    j["fingerprint"] = strevalix::sha256_hex(der);
    const auto summary = summarize_cert(der);
    j["subject"] = summary ? Json(summary->subject) : Json(nullptr);
    j["not_before_unix"] = summary ? Json(summary->not_before_unix) : Json(nullptr);
    j["not_after_unix"] = summary ? Json(summary->not_after_unix) : Json(nullptr);
    return j;
}

}  // namespace

http::Response get_pairing_status(const MgmtState& state) {
    Json body;
    // Taken from the gate's own counter, not from the length of the list built below.
    body["pin_pending"] = state.app->pin_gate.waiting.load() != 0;
    // Starts as an explicit array so that no waiting handshake gives [] and not null.
    Json list = Json::array();
    for (const auto& h : state.app->pin_gate.waiting_handshakes()) {
        Json j;
        j["id"] = h.id;
        j["address"] = h.seeker.address.to_string();
        j["waited_secs"] = h.waited.count();
        j["fingerprint"] = h.seeker.fingerprint;
        list.push_back(std::move(j));
    }
    body["handshakes"] = std::move(list);
    return json_response(200, body);
}

// Takes the body by value so that the PIN can move into a SecretText before anything else happens.
// Each outcome of the gate has its own answer: 204 when delivered, 404 when the named handshake
// isn't waiting, and 409 when none waits or when several do and the PIN can't be assigned.
http::Response submit_pairing_pin(const MgmtState& state, SubmitPin body) {
    pairing::SecretText submitted(std::move(body.pin));
    // pin only views the text held by submitted, which therefore has to live until the gate has
    // been called.
    const std::string_view pin = text::trim(submitted.get());
    // Checked after trimming, so " 1234 " is accepted as 1234, while "12 34", an empty PIN and one
    // of 17 digits get 400.
    if (!valid_pin(pin)) return api_error(400, "pin must be 1-16 ASCII digits");
    // The gate gets a SecretText of its own, since pin is just a view. Only body.pin was moved
    // from above, so body.handshake is still intact.
    switch (state.app->pin_gate.submit(pairing::SecretText(std::string(pin)), body.handshake)) {
        case PinGate::Handover::Delivered:
            return empty_response(204);
        case PinGate::Handover::NoneWaiting:
            return api_error(409, "no pairing handshake is waiting for a PIN");
        case PinGate::Handover::NotWaiting:
            return api_error(404, "no pairing handshake with that id is waiting for a PIN");
        // Leaves the switch for the answer below it. There is no default case, so a compiler can
        // warn when a new Handover value isn't handled.
        case PinGate::Handover::SeveralWaiting:
            break;
    }
    return api_error(409,
                     "more than one pairing handshake is waiting for a PIN — name the one it is "
                     "for: set \"handshake\" to its id from GET /api/v1/pair");
}

// Answers with a bare array, which is empty when no client is paired. The loop runs over a
// snapshot and not over the store itself.
http::Response list_paired_clients(const MgmtState& state) {
    Json list = Json::array();
    for (const auto& der : state.app->paired_certs.snapshot())
        list.push_back(paired_client_json(der));
    return json_response(200, list);
}

// Checks the format before touching the store, and ends the client's launch only after a
// certificate was removed. A malformed fingerprint gives 400, an unknown one 404 and a failed save
// 500; in these cases no launch is ended.
http::Response unpair_client(const MgmtState& state, std::string_view fingerprint) {
    if (!valid_fingerprint(fingerprint)) {
        return api_error(
            400, "fingerprint must be the 64-char hex SHA-256 of the client certificate DER");
    }
    // Holds either an error or the number of certificates removed, so the error has to be ruled
    // out before the count is read. A count of 0 is no failure of the store but an unknown
    // fingerprint.
    auto removed = state.app->paired_certs.remove(fingerprint);
    if (!removed) {
        return api_error(
            500, fmt::format("could not persist paired clients: {}", removed.error().message()));
    }
    if (*removed == 0) return api_error(404, "no paired client with that fingerprint");
    // What the certificate launched ends with its pairing, as /cancel would.
    const bool ended = end_launch_of(*state.app, fingerprint);
    // Reached only after a removal, so refused and failed requests leave no such entry.
    SX_INFO(LOG_TARGET, "management API: client unpaired",
            strevalix::log::kv("fingerprint", fingerprint),
            strevalix::log::kv("session_ended", ended));
    return empty_response(204);
}

Registration paired_clients_registration() {
    Operation op;
    op.method = http::Method::Get;
    // Lets a paired client read this list with its certificate alone. The other registrations here
    // keep the default Access::Token, including the pairing status, although that is a GET too.
    op.access = Access::TokenOrPairedRead;
    op.handler = [](const MgmtState& state,
                    http::Request) -> boost::asio::awaitable<http::Response> {
        co_return list_paired_clients(state);
    };
    op.doc = OperationDoc{
        .operation_id = "listPairedClients",
        .tag = "clients",
        .text = "List paired clients",
        .responses = {{200, "All certificate-pinned clients", array_of("PairedClient")},
                      unauthorized_response()},
    };
    Registration reg;
    reg.path = "/clients";
    reg.operations.push_back(std::move(op));
    // PairedClient is what the 200 answer refers to. The error schema is repeated by each
    // registration here, and collect keeps one entry for the name.
    reg.schemas = {paired_client_schema(), api_error_schema()};
    return reg;
}

Registration unpair_client_registration() {
    Operation op;
    op.method = http::Method::Delete;
    op.handler = [](const MgmtState& state,
                    http::Request req) -> boost::asio::awaitable<http::Response> {
        // Saving the list writes and syncs a file: off the workers.
        auto op = run_blocking(
            [&state, fingerprint = std::string(req.path_param("fingerprint").value_or(""))] {
                // Runs away from the coroutine's thread, so the lambda owns its copy of the
                // fingerprint. The state is captured by reference and has to outlive the call,
                // which the handler awaits before it returns. A missing path parameter arrives as
                // empty text and gets the 400 for a malformed fingerprint.
                return unpair_client(state, fingerprint);
            });
        // This op is the pending blocking call declared just above, not the Operation being filled
        // in around the handler. It is moved because an awaitable can't be copied.
        co_return co_await std::move(op);
    };
    op.doc = OperationDoc{
        .operation_id = "unpairClient",
        .tag = "clients",
        .text = "Unpair a client\nRemoves the client's certificate from the pairing store.",
        .parameters = {{"fingerprint",
                        "Hex SHA-256 fingerprint of the client certificate DER (64 chars, "
                        "case-insensitive)",
                        Json{{"type", "string"}}}},
        .responses = {{204, "Client unpaired"},
                      error_response(400, "Malformed fingerprint"),
                      unauthorized_response(),
                      error_response(404, "No paired client with that fingerprint")},
    };
    Registration reg;
    // The name in braces must equal the one the handler passes to path_param and the one in the
    // documented parameters. If they differed, the handler would see empty text and refuse every
    // request with 400.
    reg.path = "/clients/{fingerprint}";
    reg.operations.push_back(std::move(op));
    reg.schemas = {api_error_schema()};
    return reg;
}

Registration pairing_status_registration() {
    Operation op;
    op.method = http::Method::Get;
    op.handler = [](const MgmtState& state,
                    http::Request) -> boost::asio::awaitable<http::Response> {
        co_return get_pairing_status(state);
    };
    op.doc = OperationDoc{
        .operation_id = "getPairingStatus",
        .tag = "pairing",
        .text =
            "Pairing-flow status\nPoll this to know when to prompt the user for the PIN "
            "Moonlight displays.",
        .responses = {{200, "Whether a pairing handshake is waiting for a PIN, and which",
                       schema_ref("PairingStatus")},
                      unauthorized_response()},
    };
    Registration reg;
    reg.path = "/pair";
    reg.operations.push_back(std::move(op));
    // All three are needed: PairingStatus is the answer's schema, it refers to WaitingHandshake in
    // turn, and the error schema serves the refusals.
    reg.schemas = {pairing_status_schema(), waiting_handshake_schema(), api_error_schema()};
    return reg;
}

Registration submit_pin_registration() {
    Operation op;
    op.method = http::Method::Post;
    op.handler = [](const MgmtState& state,
                    http::Request req) -> boost::asio::awaitable<http::Response> {
        // Has to come before the next statement, which moves the bytes out of the request; parsing
        // afterwards would find no PIN to read.
        auto body = ApiJson<SubmitPin>::from_request(req);
        // The request's bytes hold the PIN too.
        pairing::SecretText wiped(std::move(req.body));
        // The error is already a complete response and is returned unchanged. By now the request's
        // bytes have moved into wiped, so a rejected body is handled like an accepted one.
        if (!body) co_return std::move(body.error());
        co_return submit_pairing_pin(state, std::move(*body));
    };
    op.doc = OperationDoc{
        .operation_id = "submitPairingPin",
        .tag = "pairing",
        .text =
            "Submit the pairing PIN\nDelivers the PIN the Moonlight client is displaying, "
            "completing the out-of-band half\nof the pairing handshake. With several "
            "handshakes waiting, `handshake` names the\none the PIN is for.",
        .request_body = "SubmitPin",
        .responses = {{204, "PIN delivered to the waiting handshake"},
                      error_response(400, "Malformed PIN or unparseable JSON body"),
                      unauthorized_response(),
                      error_response(404, "No handshake with the named id is waiting for a PIN"),
                      error_response(409,
                                     "No pairing handshake is waiting for a PIN, or more than one "
                                     "is and none was named"),
                      error_response(415, "Body is not application/json"),
                      error_response(422, "JSON body does not match the schema")},
    };
    Registration reg;
    reg.path = "/pair/pin";
    reg.operations.push_back(std::move(op));
    reg.schemas = {submit_pin_schema(), api_error_schema()};
    return reg;
}

}  // namespace strevalix_host::mgmt
