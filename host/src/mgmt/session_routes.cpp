/*
 * Stops the running GameStream session or asks it for a keyframe. The handlers pass the shared
 * AppState to two small functions, which change flags and slots there and return without waiting
 * for the stream threads to react. Both need `state.app` to be set, as neither handler tests it.
 */
#include "mgmt/session_routes.hpp"

#include <mutex>

#include "gamestream/state/launch_end.hpp"
#include "mgmt/api_error.hpp"
#include "mgmt/server.hpp"
#include "strevalix/log.hpp"

namespace strevalix_host::mgmt {

// No check for a running session comes first: with nothing active the same steps run and the
// answer is still 204, so repeating the call does no harm. end_launch reports whether video ran,
// which is used for the log line only.
http::Response stop_session(AppState& app) {
    const bool was_streaming = end_launch(app);
    {
        // The negotiated stream has its own mutex because other threads use the slot. The inner
        // braces release it before the log call.
        std::lock_guard lock(app.negotiated_stream.mutex);
        app.negotiated_stream.value.reset();
    }
    SX_INFO(LOG_TARGET, "management API: session stopped",
            strevalix::log::kv("was_streaming", was_streaming));
    return empty_response(204);
}

http::Response request_idr(AppState& app) {
    // Without this check the flag would be raised with no stream there to take it.
    if (!app.video_running.load()) return api_error(409, "no active video stream");
    // Raising a flag that is already up changes nothing, so several requests made before the
    // stream takes it merge into one keyframe.
    app.idr_requested.exchange(true);
    return empty_response(202);
}

Registration stop_session_registration() {
    Operation op;
    op.method = http::Method::Delete;
    op.handler = [](const MgmtState& state,
                    http::Request) -> boost::asio::awaitable<http::Response> {
        co_return stop_session(*state.app);
    };
    op.doc = OperationDoc{
        .operation_id = "stopSession",
        .tag = "session",
        .text =
            "Stop the active session\nKicks the connected client: stops the video/audio "
            "stream threads and clears the launch\nstate. Idempotent — succeeds even when "
            "nothing is streaming.",
        .responses = {{204, "Session stopped (or none was active)"}, unauthorized_response()},
    };
    Registration reg;
    reg.path = "/session";
    reg.operations.push_back(std::move(op));
    reg.schemas = {api_error_schema()};
    return reg;
}

Registration request_idr_registration() {
    Operation op;
    op.method = http::Method::Post;
    op.handler = [](const MgmtState& state,
                    http::Request) -> boost::asio::awaitable<http::Response> {
        co_return request_idr(*state.app);
    };
    op.doc = OperationDoc{
        .operation_id = "requestIdr",
        .tag = "session",
        .text =
            "Force a keyframe\nAsks the encoder for an IDR frame on the active video stream "
            "(what a client requests\nafter unrecoverable loss — exposed for debugging).",
        .responses = {{202, "Keyframe requested"},
                      unauthorized_response(),
                      error_response(409, "No active video stream")},
    };
    Registration reg;
    reg.path = "/session/idr";
    reg.operations.push_back(std::move(op));
    // ApiError is listed twice, once for the 401 and once for the 409.
    reg.schemas = {api_error_schema(), api_error_schema()};
    return reg;
}

}  // namespace strevalix_host::mgmt
