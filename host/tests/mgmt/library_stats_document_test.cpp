// The library and statistics operations of the OpenAPI document: paths,
// methods, operation texts, responses and the schemas' exact texts; and the
// custom entries' id derivation.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "document_support.hpp"
#include "mgmt/library_routes.hpp"
#include "stats_recorder/recording.hpp"

namespace strevalix_host::mgmt {
namespace {

using namespace doctest;

// Compares the generated document with fixed texts, so a changed word, status or member order
// shows up here and has to be changed on both sides on purpose.
TEST(LibraryDocument, PathsMethodsAndOperations) {
    const Json& paths = document()["paths"];
    // keys() gives the member names in document order, and the lists are compared in full. An
    // added method fails the test just as a missing one does.
    EXPECT_EQ(keys(paths.at("/api/v1/library")), (Keys{"get"}));
    EXPECT_EQ(keys(paths.at("/api/v1/library/custom")), (Keys{"post"}));
    // at() throws when a path is missing. The lines below use operator[] on the same const
    // document, which requires the member to exist, so these three checks have to come first.
    EXPECT_EQ(keys(paths.at("/api/v1/library/custom/{id}")), (Keys{"put", "delete"}));

    // dump() turns the whole operation into one compact line, so this covers nesting and member
    // order as well as wording. In the raw strings \n is a backslash and an n, the JSON escape for
    // a line break.
    EXPECT_EQ(
        paths["/api/v1/library"]["get"].dump(),
        R"({"tags":["library"],"summary":"List the game library","description":"Every installed-store title )"
        R"((Steam, read from the host's local files — no Steam API key)\nmerged with the user's custom entries, )"
        R"(sorted by title. Artwork fields are URLs the client\nfetches directly (the public Steam CDN for Steam )"
        R"(titles).","operationId":"getLibrary","responses":{"200":{"description":"Unified library across all )"
        R"(stores","content":{"application/json":{"schema":{"type":"array","items":{"$ref":"#/components/)"
        R"(schemas/GameEntry"}}}}},"401":{"description":"Missing or invalid bearer token","content":)"
        R"({"application/json":{"schema":{"$ref":"#/components/schemas/ApiError"}}}}}})");

    const Json& post = paths["/api/v1/library/custom"]["post"];
    // Here the value itself is compared and not its dump, so \n in this ordinary literal is a real
    // line break. Copying a text between the two styles without adjusting it would break the
    // match.
    EXPECT_EQ(post["description"],
              "Creates a user-curated title (e.g. a non-Steam game, an emulator, a ROM) with "
              "caller-supplied\nartwork URLs. The host assigns a stable id, returned in the body.");
    EXPECT_EQ(post["summary"], "Add a custom library entry");
    EXPECT_EQ(post["operationId"], "createCustomGame");
    EXPECT_EQ(
        post["requestBody"].dump(),
        R"({"content":{"application/json":{"schema":{"$ref":"#/components/schemas/CustomInput"}}},"required":true})");
    // The statuses are compared as a complete list, in document order. 409 stands for the create
    // that would make the library larger than the host can read back.
    EXPECT_EQ(keys(post["responses"]), (Keys{"201", "400", "401", "409", "500"}));
    EXPECT_EQ(post["responses"]["201"].dump(),
              R"({"description":"Entry created","content":{"application/json":{"schema":)"
              R"({"$ref":"#/components/schemas/CustomEntry"}}}})");
    EXPECT_EQ(post["responses"]["400"]["description"], "Empty title");
    EXPECT_EQ(post["responses"]["500"]["description"], "Could not persist the catalog");

    const Json& put = paths["/api/v1/library/custom/{id}"]["put"];
    const Json& del = paths["/api/v1/library/custom/{id}"]["delete"];
    // The complete list of members also shows what PUT lacks: unlike POST, it has no description
    // of its own, only a summary.
    EXPECT_EQ(keys(put),
              (Keys{"tags", "summary", "operationId", "parameters", "requestBody", "responses"}));
    EXPECT_EQ(put["summary"], "Update a custom library entry");
    EXPECT_EQ(put["operationId"], "updateCustomGame");
    // The delimiter x is needed because the text contains a closing parenthesis followed by a
    // quote, after the word "prefix". A plain raw string would end there.
    const std::string id_param =
        R"x([{"name":"id","in":"path","description":"The custom entry id (without the )x"
        R"x(`custom:` prefix)","required":true,"schema":{"type":"string"}}])x";
    EXPECT_EQ(put["parameters"].dump(), id_param);
    // PUT and DELETE act on the same path, so both have to describe the id in the same words.
    EXPECT_EQ(del["parameters"].dump(), id_param);
    EXPECT_EQ(keys(put["responses"]), (Keys{"200", "400", "401", "404", "409", "500"}));
    EXPECT_EQ(put["responses"]["200"]["description"], "Entry updated");
    EXPECT_EQ(put["responses"]["404"]["description"], "No custom entry with that id");
    EXPECT_EQ(keys(del), (Keys{"tags", "summary", "operationId", "parameters", "responses"}));
    EXPECT_EQ(del["summary"], "Delete a custom library entry");
    EXPECT_EQ(del["operationId"], "deleteCustomGame");
    // DELETE lists neither 400 nor 409: it takes no body that could be wrong, and removing entries
    // cannot make the library too large.
    EXPECT_EQ(keys(del["responses"]), (Keys{"204", "401", "404", "500"}));
    // The whole response is one description. There is no content member, in line with a status
    // that carries no body.
    EXPECT_EQ(del["responses"]["204"].dump(), R"({"description":"Entry deleted"})");
}

// Compares each library schema as one line of text. Under "properties" the members stand in
// alphabetical order, while "required" keeps an order of its own, so a new field goes into two
// differently ordered places.
TEST(LibraryDocument, SchemasWordForWord) {
    // There is no "required" list: each of the four fields may be missing, and each may also be
    // null.
    EXPECT_EQ(
        schema("Artwork").dump(),
        R"({"type":"object","description":"Cover art for a title. All fields are URLs (the Steam CDN for )"
        R"(Steam titles, user-supplied for\ncustom). The client prefers `portrait` for a grid and falls )"
        R"(back to `header` when a title has\nno 600×900 capsule (common for older Steam apps).",)"
        R"("properties":{"header":{"type":["string","null"],"description":"Horizontal header (Steam )"
        R"(`header.jpg`) — the universal fallback."},"hero":{"type":["string","null"],"description":)"
        R"("Wide background (Steam `library_hero.jpg`)."},"logo":{"type":["string","null"],)"
        R"("description":"Transparent title logo (Steam `logo.png`)."},"portrait":{"type":["string",)"
        R"("null"],"description":"Vertical capsule / poster (Steam `library_600x900.jpg`). Best for a )"
        R"(grid."}}})");
    // Unlike the art fields, kind and value are both required and neither may be null. A launch is
    // given whole or not at all.
    EXPECT_EQ(
        schema("LaunchSpec").dump(),
        R"({"type":"object","description":"How the host launches a title: a library title with one )"
        R"(is a GameStream app a client can start. Kept\nopen-ended so new stores slot in: )"
        R"(`steam_appid` → `steam )"
        R"(steam://rungameid/<value>`;\n`command` → run `<value>` nested in a gamescope session.",)"
        R"("required":["kind","value"],"properties":{"kind":{"type":"string","description":)"
        R"("`\"steam_appid\"` or `\"command\"`.","example":"steam_appid"},"value":{"type":"string",)"
        R"("description":"The appid (for `steam_appid`) or the shell command (for `command`)."}}})");
    // Shared pieces of the expected texts. art is a plain reference, so an entry that has the
    // member holds an object there and not null.
    const std::string art = R"("art":{"$ref":"#/components/schemas/Artwork"})";
    // A nullable reference is written as a choice between null and the schema, since the reference
    // itself has no place for a second type.
    const std::string launch =
        R"("launch":{"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/LaunchSpec"}]})";
    // The adjacent literals are joined by the compiler before the + operators run, so art and
    // launch land at their alphabetical places: art first, then id, launch and title. Neither is
    // in "required".
    EXPECT_EQ(
        schema("CustomEntry").dump(),
        R"({"type":"object","description":"A user-added title, kept in `library.json` in the )"
        R"(host's configuration directory\n(`~/.config/strevalix/library.json` by default). Same )"
        R"(shape the API returns and takes.","required":["id","title"],"properties":{)" +
            art +
            R"(,"id":{"type":"string","description":"Host-assigned, stable for the life of the )"
            R"(entry (the `{id}` in the CRUD path)."},)" +
            launch + R"(,"title":{"type":"string"}}})");
    // A request may give art as null.
    const std::string nullable_art =
        R"("art":{"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/Artwork"}]})";
    // Differs from CustomEntry in two ways: there is no id, and art may be null. Only the title is
    // required, which is why a PUT with nothing but a title is a complete request.
    EXPECT_EQ(schema("CustomInput").dump(),
              R"({"type":"object","description":"Request body to create or replace a custom )"
              R"(entry (no `id` — the host owns it).","required":["title"],"properties":{)" +
                  nullable_art + "," + launch + R"(,"title":{"type":"string"}}})");
    // art is required here though it is optional in CustomEntry, so a listed title carries the
    // member even when it is empty. launch is spelled out again because its reference has a
    // description beside it, which the shared piece lacks.
    EXPECT_EQ(
        schema("GameEntry").dump(),
        R"({"type":"object","description":"One title in the unified library, regardless of which )"
        R"(store it came from.","required":["id","store","title","art"],"properties":{"art":)"
        R"({"$ref":"#/components/schemas/Artwork"},"id":{"type":"string","description":"Stable, )"
        R"(store-qualified id: `steam:<appid>` or `custom:<id>`.","example":"steam:570"},"launch":)"
        R"({"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/LaunchSpec","description":"How )"
        R"(the host would launch it, when known."}]},"store":{"type":"string","description":"Which )"
        R"(store surfaced it: `\"steam\"` or `\"custom\"`.","example":"steam"},"title":{"type":)"
        R"("string"}}})");
}

// One expected operation of the statistics group. statuses has to be in the order the document
// lists them, since it is compared as a sequence.
struct StatsOp {
    const char* path;
    const char* method;
    const char* id;
    const char* summary;
    Keys statuses;
};

// Checks the group from two sides: a count over the whole document finds an operation that has no
// row here, and the rows find one that is missing or altered.
TEST(StatsDocument, SevenOperationsUnderTheStatsTag) {
    // One row for each method, so the path of a single recording appears twice, once for get and
    // once for delete.
    const StatsOp ops[] = {
        {"/api/v1/stats/capture/start",
         "post",
         "statsCaptureStart",
         "Start a stats capture",
         {"200", "401"}},
        {"/api/v1/stats/capture/stop",
         "post",
         "statsCaptureStop",
         "Stop the stats capture",
         {"200", "204", "401", "500"}},
        {"/api/v1/stats/capture/status",
         "get",
         "statsCaptureStatus",
         "Stats capture status",
         {"200", "401"}},
        {"/api/v1/stats/capture/live",
         "get",
         "statsCaptureLive",
         "Live in-progress capture",
         {"200", "401", "404"}},
        {"/api/v1/stats/recordings",
         "get",
         "statsRecordingsList",
         "List saved recordings",
         {"200", "401"}},
        {"/api/v1/stats/recordings/{id}",
         "get",
         "statsRecordingGet",
         "Get a saved recording",
         {"200", "401", "404", "500"}},
        {"/api/v1/stats/recordings/{id}",
         "delete",
         "statsRecordingDelete",
         "Delete a saved recording",
         {"204", "401", "404", "500"}},
    };
    const Json& paths = document()["paths"];
    std::size_t stats_ops = 0;
    std::set<std::string> ids;
    for (const auto& [path, item] : paths.items()) {
        for (const auto& [method, op] : item.items()) {
            // insert() reports false in second when the id is already in the set. The loop runs
            // over all paths and not only those for statistics, so operation ids are shown to be
            // unique in the whole document.
            EXPECT_TRUE(ids.insert(op["operationId"].get<std::string>()).second)
                << op["operationId"];
            // Counts an operation when "stats" is its one and only tag; a second tag would drop it
            // from the count and fail the comparison below.
            if (op["tags"] == Json::array({"stats"})) ++stats_ops;
        }
    }
    // A statistics operation added to the document without a row in ops fails here, before the
    // rows are looked at one by one.
    EXPECT_EQ(stats_ops, std::size(ops));
    for (const auto& o : ops) {
        // The same checks run for each row, so the operation id is added to any failure message to
        // tell which row it came from.
        SCOPED_TRACE(o.id);
        const Json& op = paths.at(o.path).at(o.method);
        EXPECT_EQ(op["operationId"], o.id);
        EXPECT_EQ(op["summary"], o.summary);
        EXPECT_EQ(op["tags"], Json::array({"stats"}));
        EXPECT_EQ(keys(op["responses"]), o.statuses);
        EXPECT_FALSE(op.contains("requestBody"));
        // In OpenAPI a "security" member on an operation replaces the document's general rule. Its
        // absence means that these operations keep the general one.
        EXPECT_FALSE(op.contains("security"));
    }
    // The rows would not notice an extra method with another tag on these two paths, so their
    // methods are listed in full.
    EXPECT_EQ(keys(paths.at("/api/v1/stats/recordings/{id}")), (Keys{"get", "delete"}));
    EXPECT_EQ(keys(paths.at("/api/v1/stats/capture/start")), (Keys{"post"}));

    EXPECT_EQ(paths["/api/v1/stats/capture/start"]["post"]["description"],
              "Arms a new performance-stats capture. Idempotent: if a capture is already running "
              "this returns\nthe current status unchanged. While armed, the streaming loops emit "
              "aggregated samples (~ every\n1–2 s) into the in-progress capture, readable live "
              "via `GET /stats/capture/live`.");
    // Stopping has two good outcomes: 200 with the summary of the saved capture, and 204 without
    // content when no capture was running. A client must not expect a body in the second case.
    EXPECT_EQ(
        paths["/api/v1/stats/capture/stop"]["post"]["responses"].dump(),
        R"({"200":{"description":"Capture stopped and saved","content":{"application/json":)"
        R"({"schema":{"$ref":"#/components/schemas/CaptureMeta"}}}},"204":{"description":)"
        R"("Nothing was recording"},"401":{"description":"Missing or invalid bearer token",)"
        R"("content":{"application/json":{"schema":{"$ref":"#/components/schemas/ApiError"}}}},)"
        R"("500":{"description":"Could not write the recording to disk","content":)"
        R"({"application/json":{"schema":{"$ref":"#/components/schemas/ApiError"}}}}})");
    // The items are CaptureMeta and not Capture, so the list carries summaries and the samples
    // have to be fetched one recording at a time.
    EXPECT_EQ(paths["/api/v1/stats/recordings"]["get"]["responses"]["200"].dump(),
              R"({"description":"Saved capture summaries, newest first","content":)"
              R"({"application/json":{"schema":{"type":"array","items":{"$ref":)"
              R"("#/components/schemas/CaptureMeta"}}}}})");
    EXPECT_EQ(paths["/api/v1/stats/recordings"]["get"]["description"],
              "Every saved capture's summary (the `meta` head only — not the sample body), newest "
              "first.");
    // Needs the delimiter x for the same reason as the entry id above: "stem" is followed by a
    // closing parenthesis and a quote.
    const std::string id_param =
        R"x([{"name":"id","in":"path","description":"The recording id (its filename stem)",)x"
        R"x("required":true,"schema":{"type":"string"}}])x";
    for (const char* m : {"get", "delete"}) {
        EXPECT_EQ(paths["/api/v1/stats/recordings/{id}"][m]["parameters"].dump(), id_param) << m;
    }
    // The same status means different things on the two methods, a failed read for GET and a
    // failed removal for DELETE, so each text is checked by itself.
    EXPECT_EQ(paths["/api/v1/stats/recordings/{id}"]["get"]["responses"]["500"]["description"],
              "The recording file is unreadable");
    EXPECT_EQ(paths["/api/v1/stats/recordings/{id}"]["delete"]["responses"]["500"]["description"],
              "Could not delete the recording");
}

// Small schemas are compared whole. For the larger CaptureMeta and StatsSample the required list
// and selected properties are compared here, and RecordingsHoldWhatTheSchemasDeclare checks the
// complete set of names.
TEST(StatsDocument, SchemasWordForWord) {
    // All four members are required, so an idle recorder still answers each of them, with 0 as the
    // start time. The counts and times are unsigned, which shows as "minimum":0.
    EXPECT_EQ(
        schema("StatsStatus").dump(),
        R"({"type":"object","description":"Snapshot of the in-progress capture for the management )"
        R"(API.","required":["armed","sample_count","started_unix_ms","kind"],"properties":{"armed":)"
        R"({"type":"boolean","description":"Capture currently running."},"kind":{"type":"string",)"
        R"("description":"`\"native\" | \"gamestream\"`."},"sample_count":{"type":"integer","format":)"
        R"("int32","description":"Samples in the in-progress capture.","minimum":0},)"
        R"("started_unix_ms":{"type":"integer","format":"int64","description":"Unix start time of )"
        R"(the in-progress capture (`0` if idle).","minimum":0}}})");
    const Json& meta = schema("CaptureMeta");
    EXPECT_EQ(meta["description"],
              "Capture summary — the filename stem plus the negotiated mode/codec/client. Stored "
              "at the head\nof each on-disk recording and listed standalone (without the sample "
              "body) by\n[`StatsRecorder::list`].");
    // A brace list of plain strings builds a JSON array, and arrays are compared in order. This is
    // the order in which a recording is written, not the alphabetical one used under "properties".
    EXPECT_EQ(meta["required"], (Json{"id", "started_unix_ms", "duration_ms", "kind", "width",
                                      "height", "fps", "codec", "client", "sample_count"}));
    EXPECT_EQ(meta["properties"]["id"].dump(),
              R"({"type":"string","description":"e.g. `\"2026-06-26T20-14-03Z_5120x1440\"` — also )"
              R"(the filename stem."})");
    EXPECT_EQ(meta["properties"]["codec"].dump(),
              R"({"type":"string","description":"`\"h264\" | \"hevc\" | \"av1\"`."})");
    EXPECT_EQ(meta["properties"]["client"].dump(),
              R"({"type":"string","description":"Short label / fingerprint prefix, or `\"\"` if )"
              R"(unknown."})");
    // Times in milliseconds are int64, while frame rates and sizes in pixels fit int32. The pair
    // of checks fixes this difference in the format member.
    EXPECT_EQ(meta["properties"]["duration_ms"].dump(),
              R"({"type":"integer","format":"int64","minimum":0})");
    EXPECT_EQ(meta["properties"]["fps"].dump(),
              R"({"type":"integer","format":"int32","minimum":0})");
    // Both members are required, so a capture without samples still has its array. The two levels
    // below it are referenced and not written out.
    EXPECT_EQ(
        schema("Capture").dump(),
        R"({"type":"object","description":"A full capture: summary + the sample time-series. The )"
        R"(wire + on-disk shape.","required":["meta","samples"],"properties":{"meta":{"$ref":)"
        R"("#/components/schemas/CaptureMeta"},"samples":{"type":"array","items":{"$ref":)"
        R"("#/components/schemas/StatsSample"}}}})");
    const Json& sample = schema("StatsSample");
    EXPECT_EQ(sample["description"],
              "One aggregated sample (~ every 2 s native, ~ every 1 s GameStream).");
    // Each member is required, including the counters, so a sample that lost nothing states 0
    // instead of leaving the member out.
    EXPECT_EQ(sample["required"],
              (Json{"t_ms", "session_id", "stages", "fps", "repeat_fps", "mbps", "bitrate_kbps",
                    "frames_dropped", "packets_dropped", "send_dropped", "fec_recovered"}));
    EXPECT_EQ(sample["properties"]["t_ms"]["description"],
              "Milliseconds since capture start (monotonic; stamped by "
              "[`StatsRecorder::push_sample`]).");
    // Stages are an array and not an object because their order carries meaning: it follows the
    // pipeline.
    EXPECT_EQ(sample["properties"]["stages"].dump(),
              R"({"type":"array","items":{"$ref":"#/components/schemas/StageTiming"},)"
              R"("description":"Ordered pipeline stages for this path."})");
    EXPECT_EQ(sample["properties"]["mbps"].dump(),
              R"({"type":"number","format":"float","description":"Transmit goodput (Mb/s)."})");
    EXPECT_EQ(sample["properties"]["packets_dropped"]["description"],
              "Packets dropped this window (receiver-side / reassembler, where known).");
    // The latencies are floating-point numbers and so have no "minimum", unlike the unsigned
    // counters elsewhere in these schemas.
    EXPECT_EQ(
        schema("StageTiming").dump(),
        R"({"type":"object","description":"One pipeline stage's latency in an aggregation window )"
        R"((microseconds).","required":["name","p50_us","p99_us"],"properties":{"name":{"type":)"
        R"("string","description":"`\"capture\" | \"submit\" | \"encode\" | \"packetize\" | )"
        R"(\"send\"` (path-dependent)."},"p50_us":{"type":"number","format":"float"},"p99_us":)"
        R"({"type":"number","format":"float"}}})");
}

// Pins the id for known inputs, so any change to how title and time go into the hash shows up.
// Each expected value has the twelve lowercase hex digits that the create route also returns.
TEST(CustomEntryId, HashOfTitleAndNanoseconds) {
    struct Row {
        std::string title;
        // Has to be wider than 64 bits for the last row. A narrower type would cut that value
        // without any error and produce another id.
        UnixNanos nanos;
        const char* want;
    };
    // The last time is 18446744073709551616123, built from two parts because no integer literal
    // can be that long. It equals 1000 times 2^64 plus 123, so a version that kept only 64 bits
    // would hash "123" instead. Its title is one non-ASCII letter given as its two UTF-8 bytes.
    const Row rows[] = {
        {"Half-Life", 1765766400123456789u, "08b809229d0f"},
        // The title as received, blanks included; zero is "0".
        {"  Doom ", 0, "29dcfbc26fde"},
        // Past 64 bits: all the digits.
        {"\xC3\xA9", static_cast<UnixNanos>(1844674407370955161u) * 10000u + 6123u, "5fe1f1100d50"},
    };
    for (const auto& r : rows) EXPECT_EQ(custom_entry_id(r.title, r.nanos), r.want) << r.title;
}

// A written recording holds, at every level, exactly the members its
// schema declares (listed by name) and requires (listed in the written
// order); and reads back.
TEST(StatsDocument, RecordingsHoldWhatTheSchemasDeclare) {
    using namespace stats_recorder;
    Capture c;
    // The values are given by position, in the order of the required list: start 1, duration 2,
    // width 3, height 4, frame rate 5. The last 1 is the sample count and agrees with the single
    // sample added below.
    c.meta = CaptureMeta{"id", 1, 2, "native", 3, 4, 5, "av1", "client", 1};
    // Members not named here keep their default values and must still be written, since the schema
    // requires them. 1.5 and 2.5 are exact in binary, so the comparison after reading back is not
    // disturbed by rounding.
    c.samples.push_back(
        StatsSample{.t_ms = 6, .session_id = 7, .stages = {{"encode", 1.5F, 2.5F}}, .fps = 60});
    const Json written = Json::parse(to_json(c));
    // Pairs a schema name with the matching part of the written recording. The first sample and
    // its first stage stand for their kind, which is why the capture above needs at least one of
    // each.
    struct Level {
        const char* schema;
        Json value;
    } levels[] = {
        {"Capture", written},
        {"CaptureMeta", written["meta"]},
        {"StatsSample", written["samples"][0]},
        {"StageTiming", written["samples"][0]["stages"][0]},
    };
    for (const auto& l : levels) {
        const Json& s = schema(l.schema);
        // Sorts a copy, because "properties" is alphabetical while the recording is not. The
        // comparison of names below would otherwise fail on order alone.
        Keys written_sorted = keys(l.value);
        std::sort(written_sorted.begin(), written_sorted.end());
        EXPECT_EQ(written_sorted, keys(s.at("properties"))) << l.schema;  // by name
        // The unsorted names have to equal "required" exactly, so the written order counts as
        // well. A member added to the recording needs both entries in its schema, and its place in
        // "required" must match.
        EXPECT_EQ(Keys(s.at("required").begin(), s.at("required").end()), keys(l.value))
            << l.schema;
    }
    // Holds either the capture or an error. The ASSERT has to come before the dereference below,
    // and on failure it prints the parser's own message.
    const auto back = parse_capture(to_json(c));
    ASSERT_TRUE(back) << back.error().message();
    // Compares the whole capture, so a member that is written but not read back is noticed when
    // its value here differs from the default.
    EXPECT_EQ(*back, c);
}

}  // namespace
}  // namespace strevalix_host::mgmt
