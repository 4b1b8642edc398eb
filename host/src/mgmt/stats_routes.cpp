/*
 * Puts the performance-stats recorder behind HTTP: arm, stop and watch a capture, then list, read
 * and delete the saved recordings. The public functions take the recorder and turn its results
 * into responses, so they can be called without a router. The handlers below them choose where
 * that work runs: start, status and live answer in place, while stop and the recordings operations
 * go through on_pool. stats_registrations joins handlers, documentation and schemas into the route
 * table. The handlers do not test `state.stats`, so a recorder must be set.
 */
#include "mgmt/stats_routes.hpp"

#include <memory>
#include <string>
#include <utility>

#include "mgmt/api_error.hpp"
#include "mgmt/path_id.hpp"
#include "mgmt/server.hpp"
#include "mgmt/stats_schemas.hpp"
#include "strevalix/log.hpp"
#include "util/runtime.hpp"

namespace strevalix_host::mgmt {

namespace {

namespace asio = boost::asio;
using stats_recorder::StatsStatus;
using strevalix::log::kv;

// A body the recorder has written already.
http::Response json_text(unsigned status, std::string body) {
    // The text goes out unchanged and unparsed, so the caller must pass one complete JSON value.
    http::Response r;
    r.status = status;
    r.headers.set("content-type", "application/json");
    r.body = std::move(body);
    return r;
}

// Start and status share this function so that both answer the one StatsStatus shape; a new key
// here also belongs in stats_status_schema.
http::Response status_response(const StatsStatus& s) {
    Json body;
    body["armed"] = s.armed;
    body["sample_count"] = s.sample_count;
    body["started_unix_ms"] = s.started_unix_ms;
    body["kind"] = s.kind;
    return json_response(200, body);
}

}  // namespace

// Starting twice is not an error: the recorder returns the status of the capture already running,
// and the caller gets 200 either way.
http::Response stats_capture_start(StatsRecorder& stats) {
    const StatsStatus status = stats.start_capture();
    SX_INFO(LOG_TARGET, "management API: stats capture armed",
            kv("started_unix_ms", status.started_unix_ms));
    return status_response(status);
}

// The result has two layers. The outer one fails when the capture cannot be saved, giving 500; the
// inner one is empty when nothing was recording, giving 204. Only when both hold a value is there
// a summary to return, hence the double dereference below.
http::Response stats_capture_stop(StatsRecorder& stats) {
    auto stopped = stats.stop_capture();
    if (!stopped) return api_error(500, "could not save capture: " + stopped.error().message());
    if (!*stopped) return empty_response(204);
    const auto& meta = **stopped;
    SX_INFO(LOG_TARGET, "management API: stats capture saved", kv("id", meta.id),
            kv("samples", meta.sample_count));
    return json_text(200, stats_recorder::to_json(meta));
}

http::Response stats_capture_status(StatsRecorder& stats) {
    return status_response(stats.capture_status());
}

// An empty result means no capture is armed and becomes the 404. Otherwise the whole series so far
// is serialised, so the body grows with the length of the capture.
http::Response stats_capture_live(StatsRecorder& stats) {
    const auto live = stats.live_capture();
    if (!live) return api_error(404, NO_CAPTURE_TEXT);
    return json_text(200, stats_recorder::to_json(*live));
}

// Joins the recorder's ready-made JSON texts by hand instead of parsing them again. The elements
// keep the order in which list() returns them.
http::Response stats_recordings_list(StatsRecorder& stats) {
    std::string body = "[";
    for (const auto& meta : stats.list()) {
        // A length above 1 means an element already follows the bracket. With two summaries A and
        // B the text grows from "[" to "[A" to "[A,B" and ends as "[A,B]"; with none it ends as
        // "[]".
        if (body.size() > 1) body.push_back(',');
        body += stats_recorder::to_json(meta);
    }
    body.push_back(']');
    return json_text(200, std::move(body));
}

http::Response stats_recording_get(StatsRecorder& stats, std::string_view id) {
    auto capture = stats.read_recording(id);
    if (!capture) {
        // NotFound also covers ids the recorder refuses by its own rule, so a malformed id and an
        // unknown one get the same 404. It is an ordinary answer and is not logged; other failures
        // are.
        if (capture.error().kind() == ErrorKind::NotFound) return api_error(404, NO_RECORDING_TEXT);
        // The caller learns the id and the kind of fault; the file's path
        // and bytes stay in the log.
        SX_WARN(LOG_TARGET, "management API: recording not readable", kv("id", id),
                kv("error", capture.error().message()));
        return api_error(500, "could not read recording: " + capture.error().chain().front());
    }
    return json_text(200, stats_recorder::to_json(*capture));
}

// Splits failures as stats_recording_get does: NotFound becomes 404 and anything else 500.
// Deleting the same id twice thus gives 204 and then 404. Only a deletion that took place is
// logged as one.
http::Response stats_recording_delete(StatsRecorder& stats, std::string_view id) {
    auto removed = stats.delete_recording(id);
    if (!removed) {
        if (removed.error().kind() == ErrorKind::NotFound) return api_error(404, NO_RECORDING_TEXT);
        return api_error(500, "could not delete recording: " + removed.error().message());
    }
    SX_INFO(LOG_TARGET, "management API: recording deleted", kv("id", id));
    return empty_response(204);
}

namespace {

using Shared = std::shared_ptr<StatsRecorder>;

// `work` with the recorder, run on the blocking pool (build it before the
// co_await: g++ 12 destroys a capturing lambda inside one twice).
template <class Work>
asio::awaitable<http::Response> on_pool(Shared stats, Work work) {
    // The job owns a share of the recorder, so the recorder stays alive until the work is done,
    // whatever happens to the caller's pointer. The outer lambda is not mutable, so `work` is
    // called as const and a mutable lambda passed in would not compile.
    return run_blocking(
        [stats = std::move(stats), work = std::move(work)] { return work(*stats); });
}

// Runs in place, without on_pool, so start_capture has to stay quick; the same holds for status
// and live below.
asio::awaitable<http::Response> handle_start(const MgmtState& state, http::Request) {
    co_return stats_capture_start(*state.stats);
}

// Stopping writes the recording to disk, which would hold up other requests if done in place.
// `state` is const, so passing `state.stats` copies the shared pointer and leaves the state as it
// was.
asio::awaitable<http::Response> handle_stop(const MgmtState& state, http::Request) {
    auto op = on_pool(state.stats, [](StatsRecorder& s) { return stats_capture_stop(s); });
    co_return co_await std::move(op);
}

asio::awaitable<http::Response> handle_status(const MgmtState& state, http::Request) {
    co_return stats_capture_status(*state.stats);
}

asio::awaitable<http::Response> handle_live(const MgmtState& state, http::Request) {
    co_return stats_capture_live(*state.stats);
}

asio::awaitable<http::Response> handle_stats_list(const MgmtState& state, http::Request) {
    auto op = on_pool(state.stats, [](StatsRecorder& s) { return stats_recordings_list(s); });
    co_return co_await std::move(op);
}

// path_id returns an owned string, and the closure keeps it. stats_recording_get takes only a view
// of it, which stays valid because the closure lives through the call.
asio::awaitable<http::Response> handle_get(const MgmtState& state, http::Request req) {
    auto op = on_pool(state.stats,
                      [id = path_id(req)](StatsRecorder& s) { return stats_recording_get(s, id); });
    co_return co_await std::move(op);
}

asio::awaitable<http::Response> handle_stats_delete(const MgmtState& state, http::Request req) {
    auto op = on_pool(state.stats, [id = path_id(req)](StatsRecorder& s) {
        return stats_recording_delete(s, id);
    });
    co_return co_await std::move(op);
}

// Fills what the stats operations have in common. Parameters and request body keep their empty
// defaults, so an operation with a path id must have its parameters set afterwards.
OperationDoc stats_doc(std::string id, std::string text, std::vector<ResponseDoc> responses) {
    return OperationDoc{.operation_id = std::move(id),
                        .tag = "stats",
                        .text = std::move(text),
                        .responses = std::move(responses)};
}

// Makes a registration with a single operation. The empty braces are its operation list, filled on
// the next line; handler_checks_ids keeps its default, and a caller that needs something else
// changes the returned value.
Registration one(std::string path, http::Method method, StateHandler handler, OperationDoc doc,
                 std::vector<NamedSchema> schemas) {
    Registration reg{std::move(path), {}, std::move(schemas)};
    reg.operations.push_back(Operation{method, std::move(handler), std::move(doc)});
    return reg;
}

// Puts Capture and the schemas it depends on ahead of those given. From [E, E] the first insert
// makes [Capture, E, E], and dependencies d1 and d2 then make [Capture, d1, d2, E, E]. The second
// position is computed after the first insert, which may have moved the vector's storage.
std::vector<NamedSchema> with_capture(std::vector<NamedSchema> schemas) {
    schemas.insert(schemas.begin(), {"Capture", capture_schema()});
    std::vector<NamedSchema> deps;
    append_capture_dependencies(deps);
    schemas.insert(schemas.begin() + 1, deps.begin(), deps.end());
    return schemas;
}

// The name must match both the `{id}` segment of the path and the word path_id looks up.
ParameterDoc recording_id_parameter() {
    return ParameterDoc{"id", "The recording id (its filename stem)", Json{{"type", "string"}}};
}

}  // namespace

std::vector<Registration> stats_registrations() {
    // One 401 answer serves all the operations here; each response list takes its own copy.
    const ResponseDoc auth = unauthorized_response();
    std::vector<Registration> out;
    out.push_back(one(
        "/stats/capture/start", http::Method::Post, handle_start,
        stats_doc("statsCaptureStart",
                  "Start a stats capture\nArms a new performance-stats capture. Idempotent: if a "
                  "capture is already running this returns\nthe current status unchanged. While "
                  "armed, the streaming loops emit aggregated samples (~ every\n1–2 s) into the "
                  "in-progress capture, readable live via `GET /stats/capture/live`.",
                  {{200, "Capture armed (or already running)", schema_ref("StatsStatus")}, auth}),
        {{"StatsStatus", stats_status_schema()}, api_error_schema()}));
    // The two success answers differ in shape: 200 carries the summary, 204 has no body, so a
    // client must look at the status before it parses anything. ApiError is listed twice, for the
    // 401 and the 500.
    out.push_back(one(
        "/stats/capture/stop", http::Method::Post, handle_stop,
        stats_doc("statsCaptureStop",
                  "Stop the stats capture\nDisarms the in-progress capture and writes it to disk "
                  "atomically, returning its summary. If\nnothing was recording, returns `204 No "
                  "Content`.",
                  {{200, "Capture stopped and saved", schema_ref("CaptureMeta")},
                   {204, "Nothing was recording"},
                   auth,
                   error_response(500, "Could not write the recording to disk")}),
        {{"CaptureMeta", capture_meta_schema()}, api_error_schema(), api_error_schema()}));
    out.push_back(one(
        "/stats/capture/status", http::Method::Get, handle_status,
        stats_doc(
            "statsCaptureStatus",
            "Stats capture status\nWhether a capture is armed, its sample count, and start "
            "time. Poll this (e.g. every 2 s) to\ndrive the capture-control UI.",
            {{200, "In-progress capture status (idle when not armed)", schema_ref("StatsStatus")},
             auth}),
        {{"StatsStatus", stats_status_schema()}, api_error_schema()}));
    // The response refers to Capture, whose schema refers to others in turn, so with_capture
    // brings in the whole set.
    out.push_back(one(
        "/stats/capture/live", http::Method::Get, handle_live,
        stats_doc("statsCaptureLive",
                  "Live in-progress capture\nThe full sample time-series of the capture currently "
                  "recording, for live graphing. `404` when\nnothing is armed.",
                  {{200, "The in-progress capture (meta + samples so far)", schema_ref("Capture")},
                   auth,
                   error_response(404, "No capture is currently recording")}),
        with_capture({api_error_schema(), api_error_schema()})));
    // The response is an array of CaptureMeta, so the element's schema is what gets listed; the
    // array itself has no named schema.
    out.push_back(one(
        "/stats/recordings", http::Method::Get, handle_stats_list,
        stats_doc("statsRecordingsList",
                  "List saved recordings\nEvery saved capture's summary (the `meta` "
                  "head only — not the sample body), newest first.",
                  {{200, "Saved capture summaries, newest first", array_of("CaptureMeta")}, auth}),
        {{"CaptureMeta", capture_meta_schema()}, api_error_schema()}));

    // Built as a named value because stats_doc takes no parameters and the id still has to be
    // added.
    OperationDoc get = stats_doc(
        "statsRecordingGet",
        "Get a saved recording\nThe full capture (meta + samples) for `id`, for graphing or "
        "download.",
        {{200, "The full capture", schema_ref("Capture")},
         auth,
         error_response(404, "No recording with that id"),
         error_response(500, "The recording file is unreadable")});
    get.parameters = {recording_id_parameter()};
    OperationDoc del = stats_doc(
        "statsRecordingDelete",
        "Delete a saved recording\nRemoves the recording `id` from disk. `404` if there is no "
        "such recording.",
        {{204, "Recording deleted"},
         auth,
         error_response(404, "No recording with that id"),
         error_response(500, "Could not delete the recording")});
    del.parameters = {recording_id_parameter()};
    // GET and DELETE share one path and so one registration: `one` creates it with GET, and DELETE
    // is appended below. ApiError is listed six times, for the 401, 404 and 500 of each method.
    Registration recording =
        one("/stats/recordings/{id}", http::Method::Get, handle_get, std::move(get),
            with_capture({api_error_schema(), api_error_schema(), api_error_schema(),
                          api_error_schema(), api_error_schema(), api_error_schema()}));
    recording.operations.push_back(
        Operation{http::Method::Delete, handle_stats_delete, std::move(del)});
    // Ids are held to the recorder's rule, which answers every refused one
    // (a "..", an encoded "/") as a missing recording.
    recording.handler_checks_ids = true;
    // Moved into the table last, after the second operation and the id setting are in place;
    // changes to `recording` below this line would not reach the table.
    out.push_back(std::move(recording));
    return out;
}

}  // namespace strevalix_host::mgmt
