// The management API's routes and its OpenAPI document, built in one pass
// from one ordered table of registrations so that the served API and its
// description cannot disagree: each operation's method gives both the
// router's method filter and the document's operation key.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/http.hpp"
#include "mgmt/access.hpp"
#include "mgmt/openapi_schema.hpp"
#include "mgmt/state.hpp"

namespace strevalix_host::mgmt {

inline constexpr std::string_view API_PREFIX = "/api/v1";

using StateHandler =
    std::function<boost::asio::awaitable<http::Response>(const MgmtState&, http::Request)>;

struct Operation {
    http::Method method = http::Method::Get;
    StateHandler handler;
    OperationDoc doc;
    // Decides the authentication of the operation and its document's
    // security entry (an open one declares an empty requirement).
    Access access = Access::Token;
};

// One path relative to the API root ("/health", "/native/pending/{id}/deny")
// with its operations and the component schemas their bodies use.
struct Registration {
    std::string path;
    std::vector<Operation> operations;
    std::vector<NamedSchema> schemas;
    // The handlers hold the path's ids to a rule of their own and answer a
    // refused one themselves (see http::Router::handler_checks_captures).
    bool handler_checks_ids = false;
};

// Where the router's handlers find the shared state: attached once by the
// server before it serves, read-only afterwards.
class StateSlot {
  public:
    void attach(SharedMgmtState state) { state_ = std::move(state); }
    const MgmtState* get() const { return state_.get(); }

  private:
    SharedMgmtState state_;
};

struct DocumentedRouter {
    // Every route under "/api/v1"; handlers read the state of `state`.
    http::Router router;
    Json document;
    std::shared_ptr<StateSlot> state;
    // Who may call each route, from the operations' Access.
    std::shared_ptr<const AccessTable> access;
};

// The registrations of the management API, in their fixed order.
std::vector<Registration> api_registrations();

// Builds router and document from `registrations`, mounted under "/api/v1".
// A malformed path or a method registered twice on one path throws
// std::logic_error while building.
DocumentedRouter assemble(std::span<const Registration> registrations);
// assemble(api_registrations()).
DocumentedRouter api_router_parts();

// The document as the `openapi` command prints it: two-space indented JSON
// and one "\n".
std::string openapi_json();

// The document's frame: version, info, tags, the bearer security scheme
// and the document-wide requirement; no paths.
Json document_header();

}  // namespace strevalix_host::mgmt
