// The game library's routes: the merged list of titles, and the creation,
// replacement and removal of the user's custom entries in library.json.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.hpp"
#include "library/custom.hpp"
#include "mgmt/documented_router.hpp"

namespace strevalix_host::mgmt {

inline constexpr std::string_view EMPTY_TITLE_TEXT = "title must not be empty";
inline constexpr std::string_view NO_CUSTOM_ENTRY_TEXT = "no custom entry with that id";

// Nanoseconds since the Unix epoch, wider than any clock reading.
__extension__ typedef unsigned __int128 UnixNanos;

// A new entry's id: the lower-case hex of the first 6 bytes of the SHA-256
// of "<title as received>:<nanoseconds since the epoch in decimal>".
std::string custom_entry_id(std::string_view title, UnixNanos unix_nanos);

// The handlers' work; each blocks on files (run them off the connection).
// 200, the merged library as a JSON array.
http::Response get_library();
// 201 with the new entry; 400 for a blank title; 500 when library.json
// cannot be used or written (the failure's top-level message).
http::Response create_custom_game(const library::CustomInput& input);
// 200 with the changed entry (the first with that id); 400 blank title
// before any lookup; 404 when no entry has the id, also when library.json
// cannot be read; 500 when it cannot be written.
http::Response update_custom_game(std::string_view id, const library::CustomInput& input);
// 204 once every entry with the id is gone; 404 and 500 as for update.
http::Response delete_custom_game(std::string_view id);

// GET /library, POST /library/custom, PUT and DELETE /library/custom/{id}.
std::vector<Registration> library_registrations();

}  // namespace strevalix_host::mgmt
