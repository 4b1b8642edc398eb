/*
 * Builds the host identity answer and the compositor list, together with the registrations that
 * document them. The identity answer is put together directly from the shared state and constants.
 * The compositor answer first runs detection on the blocking pool and then matches the result
 * against a fixed table, so the entries and their order stay the same whatever was detected. The
 * schema functions describe the same JSON by hand, so a key added to a body has to be added to its
 * schema as well.
 */
#include "mgmt/host_routes.hpp"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "gamestream/state/advertised.hpp"
#include "gamestream/state/api_codec.hpp"
#include "mgmt/api_error.hpp"
#include "mgmt/health.hpp"
#include "strevalix/messages.hpp"
#include "util/runtime.hpp"
#include "version.hpp"

namespace strevalix_host::mgmt {

namespace {

using vdisplay::Compositor;

// The id and label go into the answer as they are; kind is what the detection results are compared
// with.
struct CompositorRow {
    std::string_view id;
    std::string_view label;
    Compositor kind;
};

// The answer follows the order of this table. A backend without a row here does not show up in the
// list, even when detection reports it as usable.
constexpr CompositorRow COMPOSITORS[] = {
    {"kwin", "KWin / KDE Plasma", Compositor::Kwin},
    {"gamescope", "gamescope", Compositor::Gamescope},
    {"mutter", "Mutter / GNOME", Compositor::Mutter},
    {"wlroots", "wlroots (Sway / Hyprland)", Compositor::Wlroots},
};

// Carries both detection results in one value from the blocking pool back to the coroutine. An
// empty resolved means that no default could be worked out, which is not an error for the list.
struct Detection {
    std::vector<Compositor> usable;
    std::optional<Compositor> resolved;
};

// Runs both probes in one call, so that a single trip to the blocking pool covers them. It takes
// no arguments, which lets list_compositors pass it to run_blocking as it is.
Detection detect_now() {
    Detection d;
    d.usable = vdisplay::available();
    // A failed resolution only means that no entry is the default.
    if (auto c = vdisplay::detect()) d.resolved = *c;
    return d;
}

// The codecs and ports fields refer to ApiCodec and PortMap by name only; host_info_registration
// puts those two schemas beside this one.
NamedSchema host_info_schema() {
    const FieldDoc fields[] = {
        {.name = "hostname", .kind = FieldKind::Text},
        {.name = "uniqueid",
         .kind = FieldKind::Text,
         .description = "Stable per-host id (persisted across restarts), matched on pairing."},
        {.name = "local_ip", .kind = FieldKind::Text, .description = "Best-effort primary LAN IP."},
        {.name = "version", .kind = FieldKind::Text, .description = VERSION_DESCRIPTION},
        {.name = "abi_version", .kind = FieldKind::U32, .description = ABI_VERSION_DESCRIPTION},
        {.name = "app_version",
         .kind = FieldKind::Text,
         .description = "GameStream host version advertised to Moonlight clients."},
        {.name = "gfe_version",
         .kind = FieldKind::Text,
         .description = "GFE version advertised to Moonlight clients."},
        {.name = "codecs",
         .kind = FieldKind::List,
         .description = "Codecs the host can encode (NVENC).",
         .ref = "ApiCodec"},
        {.name = "ports", .kind = FieldKind::Named, .ref = "PortMap"},
    };
    return {"HostInfo",
            object_schema(
                "Host identity and advertised capabilities (static for the life of the process).",
                fields)};
}

// Describes the nested ports object of get_host_info, key for key.
NamedSchema port_map_schema() {
    const FieldDoc fields[] = {
        {.name = "mgmt", .kind = FieldKind::U32, .description = "This management API."},
        {.name = "http",
         .kind = FieldKind::U32,
         .description = "nvhttp plain HTTP (serverinfo, pairing)."},
        {.name = "https",
         .kind = FieldKind::U32,
         .description = "nvhttp mutual-TLS HTTPS (post-pairing)."},
        {.name = "rtsp", .kind = FieldKind::U32},
        {.name = "video", .kind = FieldKind::U32},
        {.name = "control", .kind = FieldKind::U32},
        {.name = "audio", .kind = FieldKind::U32},
    };
    return {"PortMap",
            object_schema("Every port a client integration may need (Moonlight derives the stream "
                          "ports from the\nHTTP base; a control pane should not have to).",
                          fields)};
}

// Describes one element of the array that compositor_entries returns; the array itself is declared
// by the registration with array_of.
NamedSchema available_compositor_schema() {
    const FieldDoc fields[] = {
        {.name = "id",
         .kind = FieldKind::Text,
         .description = "Stable identifier (`\"kwin\"` | `\"wlroots\"` | `\"mutter\"` | "
                        "`\"gamescope\"`), the word the host's\n`STREVALIX_COMPOSITOR` takes too."},
        {.name = "label", .kind = FieldKind::Text, .description = "Human-readable label for UIs."},
        {.name = "available",
         .kind = FieldKind::Bool,
         .description = "Usable on this host right now: the live session's own compositor, or "
                        "gamescope wherever\nits binary is installed."},
        {.name = "default",
         .kind = FieldKind::Bool,
         .description =
             "True for the backend an `Auto` (unspecified) request resolves to right now."},
    };
    return {"AvailableCompositor",
            object_schema("A compositor backend the host can drive a virtual output on, and "
                          "whether it's usable now.",
                          fields)};
}

}  // namespace

// The ports come from three places: the management port from the state, http and https from the
// host record, and the four others from constants. A changed http port therefore does not move the
// rtsp, video, control or audio port reported here.
http::Response get_host_info(const MgmtState& state) {
    const Host& host = state.app->host;
    Json ports;
    ports["mgmt"] = state.mgmt_port;
    ports["http"] = host.http_port;
    ports["https"] = host.https_port;
    ports["rtsp"] = GAMESTREAM_RTSP_PORT;
    ports["video"] = GAMESTREAM_VIDEO_PORT;
    ports["control"] = GAMESTREAM_CONTROL_PORT;
    ports["audio"] = GAMESTREAM_AUDIO_PORT;
    Json codecs = Json::array();
    // The list is the constant codec table turned into text, so its content and order are the same
    // on each call.
    for (const ApiCodec c : ALL_API_CODECS) codecs.push_back(std::string(api_codec_text(c)));
    Json body;
    body["hostname"] = host.hostname;
    body["uniqueid"] = host.uniqueid;
    body["local_ip"] = host.local_ip.to_string();
    body["version"] = VERSION;
    body["abi_version"] = strevalix::kAbiVersion;
    body["app_version"] = std::string(GAMESTREAM_APP_VERSION);
    body["gfe_version"] = std::string(GAMESTREAM_GFE_VERSION);
    body["codecs"] = std::move(codecs);
    body["ports"] = std::move(ports);
    return json_response(200, body);
}

// Depends on its arguments alone, so it can be called without probing the machine. With usable
// holding Kwin and Gamescope and resolved set to Kwin, the kwin entry gets available and default
// true, gamescope gets available true and default false, and mutter and wlroots get false for
// both.
Json compositor_entries(std::span<const Compositor> usable, std::optional<Compositor> resolved) {
    Json list = Json::array();
    for (const auto& row : COMPOSITORS) {
        Json entry;
        entry["id"] = std::string(row.id);
        entry["label"] = std::string(row.label);
        // Availability and default are worked out apart from each other: the default flag does not
        // look at usable.
        entry["available"] = std::find(usable.begin(), usable.end(), row.kind) != usable.end();
        // An empty optional compares unequal to a plain value, so a failed resolution leaves
        // default false in all four entries without a check of its own.
        entry["default"] = resolved == row.kind;
        list.push_back(std::move(entry));
    }
    return list;
}

// Nothing is kept between calls: each request probes again, so a compositor started since the last
// one can show up. The table is matched only after the coroutine has resumed with the result.
boost::asio::awaitable<http::Response> list_compositors() {
    auto op = run_blocking(detect_now);
    const Detection d = co_await std::move(op);
    co_return json_response(200, compositor_entries(d.usable, d.resolved));
}

Registration host_info_registration() {
    Operation op;
    op.method = http::Method::Get;
    // Because this route asks for credentials, its documented responses include the unauthorized
    // answer.
    op.access = Access::TokenOrPairedRead;
    // The answer needs only values already in memory, so it is built right here, without the
    // blocking pool that the compositor list uses.
    op.handler = [](const MgmtState& state,
                    http::Request) -> boost::asio::awaitable<http::Response> {
        co_return get_host_info(state);
    };
    op.doc = OperationDoc{
        .operation_id = "getHostInfo",
        .tag = "host",
        .text = "Host identity and capabilities",
        .responses = {{200, "Host identity, versions, codecs, and port map",
                       schema_ref("HostInfo")},
                      unauthorized_response()},
    };
    Registration reg;
    reg.path = "/host";
    reg.operations.push_back(std::move(op));
    // HostInfo names ApiCodec and PortMap, so both are registered along with it.
    reg.schemas = {host_info_schema(), api_codec_schema(), port_map_schema(), api_error_schema()};
    return reg;
}

Registration compositors_registration() {
    Operation op;
    op.method = http::Method::Get;
    op.access = Access::TokenOrPairedRead;
    // The state parameter has no name because detection does not depend on it.
    op.handler = [](const MgmtState&, http::Request) -> boost::asio::awaitable<http::Response> {
        co_return co_await list_compositors();
    };
    op.doc = OperationDoc{
        .operation_id = "listCompositors",
        .tag = "host",
        .text =
            "Available compositor backends\n"
            "Lists every backend the host knows how to drive, flags which are usable right "
            "now, and marks\nthe one an unspecified (`Auto`) client request resolves to. "
            "A native client asks\nfor one in its session request (Hello compositor 1 kwin, 2 "
            "wlroots, 3 mutter, 4 gamescope).",
        .responses = {{200, "Compositor backends with availability + the auto-detected default",
                       array_of("AvailableCompositor")},
                      unauthorized_response()},
    };
    Registration reg;
    reg.path = "/compositors";
    reg.operations.push_back(std::move(op));
    reg.schemas = {available_compositor_schema(), api_error_schema()};
    return reg;
}

}  // namespace strevalix_host::mgmt
