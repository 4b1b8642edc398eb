/*
 * Builds the router, the access table and the OpenAPI document from the same registrations.
 * assemble walks them in order, routes each operation through bind_state, records who may call it
 * and lets collect gather its documentation; nest_into then lays the result into the frame from
 * document_header. The handlers share one StateSlot, which has to be attached before requests
 * arrive, as they answer 500 until then. Printing the document needs no state at all.
 */
#include "mgmt/documented_router.hpp"

#include <map>
#include <stdexcept>

#include <fmt/format.h>

#include "mgmt/api_error.hpp"

namespace strevalix_host::mgmt {

namespace {

constexpr std::string_view INFO_DESCRIPTION =
    "Control-plane API for managing a strevalix streaming host: host capabilities, runtime "
    "status, paired clients, the pairing PIN flow, and session control. Authentication: HTTP "
    "bearer token, enforced on every route except `/api/v1/health` when the host is started "
    "with a management token (mandatory for non-loopback binds).";

struct TagDoc {
    std::string_view name;
    std::string_view description;
};

// Written to the document in this order. Operations name their tag by plain text, so renaming one
// here means renaming it in their OperationDoc too.
constexpr TagDoc TAGS[] = {
    {"host", "Host identity, capabilities, and liveness"},
    {"clients", "Paired Moonlight client management"},
    {"pairing", "Pairing PIN delivery (the out-of-band half of the GameStream pairing handshake)"},
    {"native",
     "Native strevalix/1 pairing: arm a window, display the host PIN, manage paired devices"},
    {"session", "Active streaming session control"},
    {"library", "Game library: installed-store titles (Steam) plus user-curated custom entries"},
    {"stats",
     "Streaming performance-stats capture: arm/stop a recording, read the live + saved "
     "time-series for graphing"},
};

// The paths and components collected from the registrations, in the orders
// the document writes them.
struct Collected {
    // path -> (method rank -> (key, operation))
    std::map<std::string, std::map<int, std::pair<std::string, Json>>> paths;
    // Keyed by name, so a schema that several registrations list, such as the API error's, appears
    // once.
    std::map<std::string, Json> schemas;
};

// Captures the slot and not the state, because routes are built before a state is attached. The
// lambda is a coroutine whose captures live in the lambda object and not in the coroutine frame,
// so that object has to stay alive until the awaitable has finished. The request is a by-value
// parameter and is kept in the frame.
http::Handler bind_state(std::shared_ptr<StateSlot> slot, StateHandler handler) {
    return [slot = std::move(slot), handler = std::move(handler)](
               http::Request req) -> boost::asio::awaitable<http::Response> {
        const MgmtState* state = slot->get();
        if (state == nullptr) co_return api_error(500, "management state not attached");
        co_return co_await handler(*state, std::move(req));
    };
}

// The path entry is looked up and not created anew, so two registrations may share a path as long
// as their methods differ; a repeated method throws even across registrations.
void collect(Collected& c, const Registration& reg) {
    auto& item = c.paths[reg.path];
    for (const auto& op : reg.operations) {
        // The rank orders a path's operations in the document whatever their order in the
        // registration; the key text is stored beside it for nest_into.
        const int rank = method_rank(op.method);
        if (item.contains(rank)) {
            throw std::logic_error(
                fmt::format("method {} documented twice on {}", method_key(op.method), reg.path));
        }
        // Only Access::Open is documented as open. A TokenOrPairedRead operation is described like
        // one that needs the token.
        item.emplace(rank, std::pair{std::string(method_key(op.method)),
                                     operation_object(op.doc, op.access == Access::Open)});
    }
    // A later schema replaces an earlier one of the same name, so registrations that share a name
    // must supply the same schema.
    for (const auto& [name, schema] : reg.schemas) c.schemas[name] = schema;
}

// The collected paths under the prefix, merged into the header document.
Json nest_into(Json outer, std::string_view prefix, const Collected& c) {
    Json& paths = outer["paths"];
    for (const auto& [path, ops] : c.paths) {
        Json item = Json::object();
        for (const auto& [rank, op] : ops) item[op.first] = op.second;
        paths[http::join_path(prefix, path)] = std::move(item);
    }
    Json& schemas = outer["components"]["schemas"];
    for (const auto& [name, schema] : c.schemas) {
        // Here the first one wins, unlike in collect: a schema already in the frame is kept.
        if (!schemas.contains(name)) schemas[name] = schema;
    }
    return outer;
}

}  // namespace

Json document_header() {
    Json info;
    info["title"] = "strevalix management API";
    info["description"] = std::string(INFO_DESCRIPTION);
    info["contact"] = Json{{"name", "ixar"}};
    info["license"] = Json{{"name", "MIT OR Apache-2.0"}, {"identifier", "MIT OR Apache-2.0"}};
    info["version"] = "0.3.0";

    Json doc;
    doc["openapi"] = "3.1.0";
    doc["info"] = std::move(info);
    doc["paths"] = Json::object();
    // Schemas first: the component map writes schemas before securitySchemes.
    doc["components"]["schemas"] = Json::object();
    doc["components"]["securitySchemes"]["bearerAuth"] =
        Json{{"type", "http"}, {"scheme", "bearer"}};
    // Applies to operations that declare no requirement of their own; the inner array is empty
    // because a bearer scheme needs no scopes listed.
    doc["security"] = Json::array({Json{{"bearerAuth", Json::array()}}});
    Json tags = Json::array();
    for (const auto& t : TAGS) {
        tags.push_back(
            Json{{"name", std::string(t.name)}, {"description", std::string(t.description)}});
    }
    doc["tags"] = std::move(tags);
    return doc;
}

DocumentedRouter assemble(std::span<const Registration> registrations) {
    DocumentedRouter out;
    out.state = std::make_shared<StateSlot>();
    http::Router inner;
    Collected collected;
    auto access = std::make_shared<AccessTable>();
    for (const auto& reg : registrations) {
        for (const auto& op : reg.operations) {
            inner.route(op.method, reg.path, bind_state(out.state, op.handler));
            // The table gets the full path because authentication looks at the request path,
            // whereas the router gets the relative one and has the prefix added by nest below.
            access->add(http::join_path(API_PREFIX, reg.path), op.method, op.access);
        }
        if (reg.handler_checks_ids) inner.handler_checks_captures(reg.path);
        collect(collected, reg);
    }
    // Moves the inner router away, so every route and capture rule has to be registered before
    // this.
    out.router.nest(API_PREFIX, std::move(inner));
    out.access = std::move(access);
    out.document = nest_into(document_header(), API_PREFIX, collected);
    // An empty schema map is left out, as the header's would be without
    // any operation.
    if (out.document["components"]["schemas"].empty()) {
        out.document["components"].erase("schemas");
    }
    return out;
}

DocumentedRouter api_router_parts() {
    const auto registrations = api_registrations();
    return assemble(registrations);
}

std::string openapi_json() {
    return api_router_parts().document.dump(2) + "\n";
}

}  // namespace strevalix_host::mgmt
