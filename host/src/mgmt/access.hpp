// Who may call each operation of the management API. Every registered
// operation carries its Access; the route table collects them into one
// AccessTable that the authentication layer consults, so that the served
// routes, the document's security entries and the authentication rule come
// from the same registrations.
#pragma once

#include <string_view>
#include <vector>

#include "http/http.hpp"

namespace strevalix_host::mgmt {

enum class Access {
    // The bearer token only.
    Token,
    // The bearer token, or a GET from a client whose certificate the native
    // trust store lists.
    TokenOrPairedRead,
    // No credentials: the path is open to every method (the router then
    // answers the methods it does not serve with 405).
    Open,
};

class AccessTable {
  public:
    // `pattern` is the route's full path ("/api/v1/native/clients/{id}").
    void add(std::string_view pattern, http::Method method, Access access);

    // Whether a route whose pattern matches `path` is open.
    bool open_path(std::string_view path) const;
    // Whether the GET route that `path` reaches (the first matching pattern
    // with a GET operation, as the router picks it) admits paired clients.
    bool paired_read(std::string_view path) const;

  private:
    struct Entry {
        http::PathPattern pattern;
        http::Method method;
        Access access;
    };
    std::vector<Entry> entries_;
};

}  // namespace strevalix_host::mgmt
