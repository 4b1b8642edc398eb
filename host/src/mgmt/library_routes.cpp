/*
 * Serves the merged game library and the creation, update and deletion of custom entries. A
 * handler takes the path id and body from the request and moves them into a task for the blocking
 * pool. There the public functions edit the list in a callback given to library::modify_custom,
 * which reports whether the edit was saved. Their outcome is then mapped to a status code, and
 * local-network art is warned of only after a successful save. The registrations at the end bind
 * the handlers to their paths and documentation.
 */
#include "mgmt/library_routes.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "library/art_fetch.hpp"
#include "library/library.hpp"
#include "mgmt/api_error.hpp"
#include "mgmt/bodies.hpp"
#include "mgmt/library_schemas.hpp"
#include "mgmt/path_id.hpp"
#include "mgmt/server.hpp"
#include "strevalix/hex.hpp"
#include "strevalix/log.hpp"
#include "util/runtime.hpp"
#include "util/text.hpp"

namespace strevalix_host::mgmt {

namespace {

namespace asio = boost::asio;
using library::CustomEntry;
using library::CustomInput;
using strevalix::log::kv;

// A title of nothing but white space counts as empty. The trimmed text is used for this test only;
// a title that passes is stored just as it was sent.
bool blank(std::string_view title) {
    return text::trim(title).empty();
}

// Seconds and the rest below a second are converted apart and joined in UnixNanos, so the
// multiplication takes place in that type and not in the clock's own. 5.25 seconds become 5 *
// 1000000000 + 250000000.
UnixNanos unix_nanos_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto sub = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    // A clock set before 1970 gives 0, so no negative count reaches the casts below.
    if (since.count() < 0) return 0;
    return static_cast<UnixNanos>(secs.count()) * 1'000'000'000u +
           static_cast<UnixNanos>(sub.count());
}

// Digits come out lowest first and are reversed at the end: 120 yields "021", then "120". Zero is
// handled on its own because the loop would leave the text empty.
std::string decimal(UnixNanos n) {
    if (n == 0) return "0";
    std::string out;
    while (n != 0) {
        out.push_back(static_cast<char>('0' + static_cast<int>(n % 10)));
        n /= 10;
    }
    std::reverse(out.begin(), out.end());
    return out;
}

// A failed edit's answer: the top-level message of its error; 409 for an
// edit that would make the list too large to read back.
http::Response storage_failure(const Error& e) {
    return api_error(e.kind() == ErrorKind::Conflict ? 409 : 500, e.chain().front());
}

// An edit of the entries with `id`. `change` answers whether it found any.
struct EditOutcome {
    bool loaded = false;  // library.json could be used
    // Tells something only when loaded is true.
    bool found = false;
    // Also holds an error when nothing was found, so callers look at loaded and found before this.
    Result<void> saved;
};

// Records how far the edit got, which the Result alone would not tell: loaded stays false when the
// callback is never reached, and found is what the change answered. A change that found nothing is
// handed back to modify_custom as a NotFound error, not as a success.
EditOutcome edit_entries(const std::function<bool(std::vector<CustomEntry>&)>& change) {
    EditOutcome out;
    out.saved = library::modify_custom([&](std::vector<CustomEntry>& entries) -> Result<void> {
        out.loaded = true;
        out.found = change(entries);
        if (!out.found) return err(std::string(NO_CUSTOM_ENTRY_TEXT), ErrorKind::NotFound);
        return {};
    });
    return out;
}

// Builds the entry from the input alone. On an update, art or a launch value left out of the body
// is therefore cleared, not carried over from the old entry.
CustomEntry entry_of(std::string id, const CustomInput& input) {
    return CustomEntry{std::move(id), input.title, input.art, input.launch};
}

// Art on the local network is never fetched for the clients (only public
// addresses are): the operator hears of it when the entry is saved.
void warn_of_local_art(const CustomEntry& entry) {
    // The table points at the members of the entry, pairing each with the name that the log line
    // shows.
    const std::pair<std::string_view, const std::optional<std::string>*> images[] = {
        {"portrait", &entry.art.portrait},
        {"hero", &entry.art.hero},
        {"logo", &entry.art.logo},
        {"header", &entry.art.header}};
    for (const auto& [member, url] : images) {
        // Tests the optional behind the pointer, not the pointer itself: an image without a URL is
        // skipped.
        if (!*url) continue;
        if (auto host = library::local_network_host(**url)) {
            SX_WARN(LOG_TARGET,
                    "management API: custom entry art on the local network is never fetched for "
                    "clients (only public addresses are); give a public URL or a data: URL",
                    kv("id", entry.id), kv("art", member), kv("host", *host));
        }
    }
}

}  // namespace

// The id is the first 12 hex digits, 48 bits, of the SHA-256 of title and time joined by a colon.
// "Doom" at 1500000000000000000 hashes the text "Doom:1500000000000000000". The time makes a
// second entry with the same title hash a different text. The id is computed only on creation; a
// later change of title leaves it alone.
std::string custom_entry_id(std::string_view title, UnixNanos unix_nanos) {
    const std::string digest =
        strevalix::sha256_hex(fmt::format("{}:{}", title, decimal(unix_nanos)));
    return digest.substr(0, 12);
}

// Gathers the library anew on each call, so it belongs on the blocking pool, where
// handle_library_list runs it.
http::Response get_library() {
    return json_response(200, library::entries_json(library::all_games()));
}

http::Response create_custom_game(const CustomInput& input) {
    if (blank(input.title)) return api_error(400, EMPTY_TITLE_TEXT);
    // Filled inside the callback and read only after modify_custom has reported success.
    std::optional<CustomEntry> created;
    auto saved = library::modify_custom([&](std::vector<CustomEntry>& entries) -> Result<void> {
        created = entry_of(custom_entry_id(input.title, unix_nanos_now()), input);
        // The list gets a copy, because the created entry is still needed for the warning and the
        // answer.
        entries.push_back(*created);
        return {};
    });
    if (!saved) return storage_failure(saved.error());
    warn_of_local_art(*created);
    return json_response(201, library::custom_entry_json(*created));
}

// Replaces the entry as a whole but keeps its id, so references to it stay valid. Only the first
// entry with that id is changed.
http::Response update_custom_game(std::string_view id, const CustomInput& input) {
    if (blank(input.title)) return api_error(400, EMPTY_TITLE_TEXT);
    std::optional<CustomEntry> changed;
    const EditOutcome out = edit_entries([&](std::vector<CustomEntry>& entries) {
        auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const CustomEntry& e) { return e.id == id; });
        // Answering false makes edit_entries report NotFound, which ends as the 404 below.
        if (it == entries.end()) return false;
        *it = entry_of(it->id, input);
        // The iterator belongs to the list that the callback was lent, so a copy is taken for use
        // after the callback has returned.
        changed = *it;
        return true;
    });
    // This check must come before the one on saved: a missing entry leaves an error there too, and
    // storage_failure would turn its NotFound into a 500. A list that could not be loaded also
    // answers 404.
    if (!out.loaded || !out.found) return api_error(404, NO_CUSTOM_ENTRY_TEXT);
    if (!out.saved) return storage_failure(out.saved.error());
    warn_of_local_art(*changed);
    return json_response(200, library::custom_entry_json(*changed));
}

// Removes all entries with that id, and counts as found when at least one went. Repeating the same
// deletion therefore answers 404.
http::Response delete_custom_game(std::string_view id) {
    const EditOutcome out = edit_entries([&](std::vector<CustomEntry>& entries) {
        return std::erase_if(entries, [&](const CustomEntry& e) { return e.id == id; }) != 0;
    });
    if (!out.loaded || !out.found) return api_error(404, NO_CUSTOM_ENTRY_TEXT);
    if (!out.saved) return storage_failure(out.saved.error());
    return empty_response(204);
}

namespace {

asio::awaitable<http::Response> handle_library_list(const MgmtState&, http::Request) {
    auto op = run_blocking([] { return get_library(); });
    co_return co_await std::move(op);
}

// A body that cannot be read is answered at once, before any work reaches the blocking pool. The
// input is moved into the task, which so owns its data and does not refer to the request.
asio::awaitable<http::Response> handle_create(const MgmtState&, http::Request req) {
    auto input = ApiJson<CustomInput>::from_request(req);
    if (!input) co_return std::move(input.error());
    auto op = run_blocking([input = std::move(*input)] { return create_custom_game(input); });
    co_return co_await std::move(op);
}

// Both the id and the input are moved into the task, for the same reason as in handle_create.
asio::awaitable<http::Response> handle_update(const MgmtState&, http::Request req) {
    std::string id = path_id(req);
    auto input = ApiJson<CustomInput>::from_request(req);
    if (!input) co_return std::move(input.error());
    auto op = run_blocking(
        [id = std::move(id), input = std::move(*input)] { return update_custom_game(id, input); });
    co_return co_await std::move(op);
}

// Takes nothing but the id from the request; a body, if sent, is not looked at.
asio::awaitable<http::Response> handle_library_delete(const MgmtState&, http::Request req) {
    auto op = run_blocking([id = path_id(req)] { return delete_custom_game(id); });
    co_return co_await std::move(op);
}

// The name "id" is the placeholder in the path of entry_registration; the two have to change
// together.
ParameterDoc entry_id_parameter() {
    return ParameterDoc{"id", "The custom entry id (without the `custom:` prefix)",
                        Json{{"type", "string"}}};
}

ResponseDoc persist_failure() {
    return error_response(500, "Could not persist the catalog");
}

// Documents the 409 that storage_failure gives for a Conflict error.
ResponseDoc too_large() {
    return error_response(409,
                          "The change would make the custom entries larger than the host "
                          "reads back; nothing was changed");
}

// The only registration here that names its access, which lets paired clients read the library;
// the editing operations leave it out and so take the default of Operation.
Registration list_registration() {
    Operation op{
        http::Method::Get, handle_library_list,
        OperationDoc{
            .operation_id = "getLibrary",
            .tag = "library",
            .text = "List the game library\nEvery installed-store title (Steam, read from the "
                    "host's local files — no Steam API key)\nmerged with the user's custom "
                    "entries, sorted by title. Artwork fields are URLs the client\nfetches "
                    "directly (the public Steam CDN for Steam titles).",
            .responses = {{200, "Unified library across all stores", array_of("GameEntry")},
                          unauthorized_response()},
        },
        Access::TokenOrPairedRead};
    Registration reg{"/library", {}, {}};
    reg.operations.push_back(std::move(op));
    reg.schemas.emplace_back("GameEntry", game_entry_schema());
    append_custom_dependencies(reg.schemas);
    reg.schemas.push_back(api_error_schema());
    return reg;
}

// Shared by the two editing registrations, since both take a CustomInput and answer with a
// CustomEntry.
void append_body_schemas(std::vector<NamedSchema>& out) {
    out.emplace_back("CustomInput", custom_input_schema());
    append_custom_dependencies(out);
    out.emplace_back("CustomEntry", custom_entry_schema());
    append_custom_dependencies(out);
}

// Creation sits on the path without an id, because the host makes the id itself.
Registration create_registration() {
    Operation op{
        http::Method::Post, handle_create,
        OperationDoc{
            .operation_id = "createCustomGame",
            .tag = "library",
            .text = "Add a custom library entry\nCreates a user-curated title (e.g. a non-Steam "
                    "game, an emulator, a ROM) with caller-supplied\nartwork URLs. The host "
                    "assigns a stable id, returned in the body.",
            .request_body = "CustomInput",
            .responses = {{201, "Entry created", schema_ref("CustomEntry")},
                          error_response(400, "Empty title"),
                          unauthorized_response(),
                          too_large(),
                          persist_failure()},
        }};
    Registration reg{"/library/custom", {}, {}};
    reg.operations.push_back(std::move(op));
    append_body_schemas(reg.schemas);
    reg.schemas.push_back(api_error_schema());
    return reg;
}

// Update and deletion share one path, so they are two operations of a single registration and use
// the same parameter description.
Registration entry_registration() {
    Operation put{http::Method::Put, handle_update,
                  OperationDoc{
                      .operation_id = "updateCustomGame",
                      .tag = "library",
                      .text = "Update a custom library entry",
                      .parameters = {entry_id_parameter()},
                      .request_body = "CustomInput",
                      .responses = {{200, "Entry updated", schema_ref("CustomEntry")},
                                    error_response(400, "Empty title"),
                                    unauthorized_response(),
                                    error_response(404, "No custom entry with that id"),
                                    too_large(),
                                    persist_failure()},
                  }};
    Operation del{http::Method::Delete, handle_library_delete,
                  OperationDoc{
                      .operation_id = "deleteCustomGame",
                      .tag = "library",
                      .text = "Delete a custom library entry",
                      .parameters = {entry_id_parameter()},
                      .responses = {{204, "Entry deleted"},
                                    unauthorized_response(),
                                    error_response(404, "No custom entry with that id"),
                                    persist_failure()},
                  }};
    Registration reg{"/library/custom/{id}", {}, {}};
    reg.operations.push_back(std::move(put));
    reg.operations.push_back(std::move(del));
    append_body_schemas(reg.schemas);
    reg.schemas.push_back(api_error_schema());
    // Any decodable id is looked up (and matches nothing when it is not one).
    reg.handler_checks_ids = true;
    return reg;
}

}  // namespace

// Gathers the three paths for the caller; a new library route has to be added here to be part of
// what is returned.
std::vector<Registration> library_registrations() {
    std::vector<Registration> out;
    out.push_back(list_registration());
    out.push_back(create_registration());
    out.push_back(entry_registration());
    return out;
}

}  // namespace strevalix_host::mgmt
