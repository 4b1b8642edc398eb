/*
 * Answers GET /status and supplies the route's documentation. get_status copies the locked slots,
 * loads the atomic flags and assembles the body, with small helpers turning each optional slot
 * into an object or null. status_registration ties that handler to its path, access rule and
 * schemas. The schemas are written by hand beside the code that fills the body, so a field added
 * to one has to be added to the other.
 */
#include "mgmt/status_route.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "gamestream/state/api_codec.hpp"
#include "library/custom.hpp"
#include "mgmt/api_error.hpp"

namespace strevalix_host::mgmt {

namespace {

// The lock is held just for the copy, so the JSON is built afterwards without holding up the
// threads that set the slot.
template <class T>
std::optional<T> copy_slot(Guarded<std::optional<T>>& slot) {
    std::lock_guard lock(slot.mutex);
    return slot.value;
}

// An absent session becomes JSON null, which is why the schema lists the field as OptionalNamed.
// Copy fields one by one here: the session also carries key material that must stay out of the
// body.
Json session_json(const std::optional<LaunchSession>& s) {
    if (!s) return nullptr;
    Json j;
    j["width"] = s->width;
    j["height"] = s->height;
    j["fps"] = s->fps;
    return j;
}

Json stream_json(const std::optional<StreamConfig>& s) {
    if (!s) return nullptr;
    Json j;
    j["width"] = s->width;
    j["height"] = s->height;
    j["fps"] = s->fps;
    j["bitrate_kbps"] = s->bitrate_kbps;
    // Negotiation keeps it within 64..2048; the body carries 32 bits.
    j["packet_size"] = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(s->packet_size, std::numeric_limits<std::uint32_t>::max()));
    j["min_fec"] = s->min_fec;
    // The text comes from the API codec helper so that it stays within the values the ApiCodec
    // schema allows.
    j["codec"] = std::string(api_codec_text(s->codec));
    return j;
}

NamedSchema runtime_status_schema() {
    const FieldDoc fields[] = {
        {.name = "video_streaming",
         .kind = FieldKind::Bool,
         .description = "True while the video stream thread is running."},
        {.name = "audio_streaming",
         .kind = FieldKind::Bool,
         .description = "True while the audio stream thread is running."},
        {.name = "pin_pending",
         .kind = FieldKind::Bool,
         .description = "True while a pairing handshake is parked waiting for the user's PIN\n"
                        "(submit it via `POST /api/v1/pair/pin`)."},
        {.name = "paired_clients",
         .kind = FieldKind::U32,
         .description = "Number of paired GameStream (Moonlight) client certificates; paired "
                        "native clients are counted by GET /api/v1/native/pair."},
        {.name = "session",
         .kind = FieldKind::OptionalNamed,
         .description =
             "The active launch session (set by Moonlight's `/launch`, cleared on cancel/stop).",
         .ref = "SessionInfo"},
        {.name = "stream",
         .kind = FieldKind::OptionalNamed,
         .description = "The RTSP-negotiated stream parameters (present once a client has "
                        "completed ANNOUNCE).",
         .ref = "StreamInfo"},
        {.name = "custom_library_error",
         .kind = FieldKind::OptionalText,
         .description = "Present only when the custom library entries are not listed: why "
                        "(their file is too large to read)."},
    };
    // This name is what schema_ref in status_registration refers to, and the ref values above have
    // to match the names given by the two schema functions below.
    return {"RuntimeStatus",
            object_schema("Live host status (changes as clients launch/end sessions).", fields)};
}

NamedSchema session_info_schema() {
    const FieldDoc fields[] = {
        {.name = "width", .kind = FieldKind::U32},
        {.name = "height", .kind = FieldKind::U32},
        {.name = "fps", .kind = FieldKind::U32},
    };
    return {
        "SessionInfo",
        object_schema("Client-requested launch parameters (key material is never exposed here).",
                      fields)};
}

NamedSchema stream_info_schema() {
    const FieldDoc fields[] = {
        {.name = "width", .kind = FieldKind::U32},
        {.name = "height", .kind = FieldKind::U32},
        {.name = "fps", .kind = FieldKind::U32},
        {.name = "bitrate_kbps", .kind = FieldKind::U32},
        {.name = "packet_size",
         .kind = FieldKind::U32,
         .description = "Video payload size per packet (bytes)."},
        {.name = "min_fec",
         .kind = FieldKind::U32,
         .description = "Client's parity floor per FEC block (`minRequiredFecPackets`)."},
        {.name = "codec", .kind = FieldKind::Named, .ref = "ApiCodec"},
    };
    return {"StreamInfo", object_schema("RTSP-negotiated stream parameters.", fields)};
}

}  // namespace

http::Response get_status(const MgmtState& state) {
    AppState& app = *state.app;
    // Both slots are copied before the body is begun, each under its own mutex; the two locks are
    // never held together, so no lock order arises between them.
    const auto session = copy_slot(app.launch_session);
    const auto stream = copy_slot(app.negotiated_stream);
    const bool video = app.video_running.load();
    const bool audio = app.audio_running.load();
    // The waiting value is reduced to a flag: 1 and 3 both give true, 0 gives false.
    const bool pin_pending = app.pin_gate.waiting.load() != 0;
    const std::size_t paired = app.paired_certs.count();
    Json body;
    body["video_streaming"] = video;
    body["audio_streaming"] = audio;
    body["pin_pending"] = pin_pending;
    // Clamped before the cast, which would otherwise wrap: a count of 4294967296 would be reported
    // as 0 instead of 4294967295.
    body["paired_clients"] = static_cast<std::uint32_t>(
        std::min<std::size_t>(paired, std::numeric_limits<std::uint32_t>::max()));
    body["session"] = session_json(session);
    body["stream"] = stream_json(stream);
    // With no problem the key is left out altogether, unlike session and stream, which are present
    // as null.
    if (auto problem = library::custom_file_problem())
        body["custom_library_error"] = std::move(*problem);
    return json_response(200, body);
}

Registration status_registration() {
    Operation op;
    op.method = http::Method::Get;
    op.access = Access::TokenOrPairedRead;
    // The lambda captures nothing, so its coroutine depends on no closure staying alive. The state
    // is taken by reference and has to outlive the call. There is no suspension inside: get_status
    // runs to its end on the calling thread.
    op.handler = [](const MgmtState& state,
                    http::Request) -> boost::asio::awaitable<http::Response> {
        co_return get_status(state);
    };
    op.doc = OperationDoc{
        .operation_id = "getStatus",
        .tag = "host",
        .text = "Live host status",
        .responses = {{200, "Streaming/pairing state and the active session, if any",
                       schema_ref("RuntimeStatus")},
                      unauthorized_response()},
    };
    Registration reg;
    reg.path = "/status";
    reg.operations.push_back(std::move(op));
    // Everything the documented responses refer to, directly or through another schema:
    // RuntimeStatus names SessionInfo and StreamInfo, and StreamInfo names ApiCodec. ApiError goes
    // with the unauthorized response.
    reg.schemas = {runtime_status_schema(), session_info_schema(), stream_info_schema(),
                   api_codec_schema(), api_error_schema()};
    return reg;
}

}  // namespace strevalix_host::mgmt
