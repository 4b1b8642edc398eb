/*
 * Builds the JSON forms of library entries from the inside out: entries_json calls entry_json for
 * each title, which nests the artwork and launch objects. ordered_json keeps keys in the order
 * they are inserted, so the order of the assignments is the order in the output.
 */
#include "library/model.hpp"

namespace strevalix_host::library {

using nlohmann::ordered_json;

ordered_json artwork_json(const Artwork& art) {
    ordered_json o = ordered_json::object();
    // An absent image gets no key at all rather than a null.
    if (art.portrait) o["portrait"] = *art.portrait;
    if (art.hero) o["hero"] = *art.hero;
    if (art.logo) o["logo"] = *art.logo;
    if (art.header) o["header"] = *art.header;
    return o;
}

ordered_json launch_json(const LaunchSpec& launch) {
    ordered_json o = ordered_json::object();
    o["kind"] = launch.kind;
    o["value"] = launch.value;
    return o;
}

ordered_json entry_json(const GameEntry& e) {
    ordered_json o = ordered_json::object();
    o["id"] = e.id;
    o["store"] = e.store;
    o["title"] = e.title;
    o["art"] = artwork_json(e.art);
    if (e.launch) o["launch"] = launch_json(*e.launch);
    return o;
}

ordered_json entries_json(const std::vector<GameEntry>& entries) {
    ordered_json a = ordered_json::array();
    for (const auto& e : entries) a.push_back(entry_json(e));
    return a;
}

std::string dump_compact(const ordered_json& value) {
    // An indent of -1 puts everything on one line. The replace handler matters because the default
    // one throws on invalid UTF-8.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_pretty(const ordered_json& value) {
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace strevalix_host::library
