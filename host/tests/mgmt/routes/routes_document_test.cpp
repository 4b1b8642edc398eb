// The host, status and native operations and their schemas in the OpenAPI
// document, checked against the texts and shapes they must have.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "../document_support.hpp"

namespace strevalix_host::mgmt {
namespace {

using namespace doctest;

// Looks up one operation by its path below the API prefix, so op("/host", "get") reads paths, then
// "/api/v1/host", then "get". The result is a reference into the tree that document() hands out,
// not a copy, and the tests bind it as such.
const Json& op(const std::string& path, const std::string& method) {
    return document()["paths"]["/api/v1" + path][method];
}

// Builds the compact text of a schema reference, as dump() prints it: ref("PortMap") gives
// {"$ref":"#/components/schemas/PortMap"}. The name is pasted in unescaped.
std::string ref(const std::string& name) {
    return R"({"$ref":"#/components/schemas/)" + name + R"("})";
}

// Wraps schema text as the value of a "content" member. It closes only the two objects it opens,
// so the caller still writes the "content" key and the brace that ends the response around it.
std::string json_body(const std::string& schema) {
    return R"({"application/json":{"schema":)" + schema + "}}";
}

// A bare member, "401":{...}, rather than a whole object, so that it can be spliced into the
// expected "responses" text. Each use has to supply the comma before it and the braces after it.
const std::string UNAUTHORIZED =
    R"("401":{"description":"Missing or invalid bearer token","content":)" +
    json_body(ref("ApiError")) + "}";

TEST(RouteDocument, PathsMethodsAndTags) {
    // One path with what its operations must carry. The methods and ids lists run in parallel:
    // ids[i] is the operation id of methods[i], so both need the same length and order. The tag is
    // shared by every method of the path.
    struct Row {
        const char* path;
        Keys methods;
        const char* tag;
        Keys ids;
    };
    // For "/native/pair" the pairs are get with getNativePairing and delete with
    // disarmNativePairing. Methods stand in the order the document lists them, because the key
    // lists are compared as sequences.
    const std::vector<Row> rows = {
        {"/host", {"get"}, "host", {"getHostInfo"}},
        {"/compositors", {"get"}, "host", {"listCompositors"}},
        {"/status", {"get"}, "host", {"getStatus"}},
        {"/native/pair", {"get", "delete"}, "native", {"getNativePairing", "disarmNativePairing"}},
        {"/native/pair/arm", {"post"}, "native", {"armNativePairing"}},
        {"/native/clients", {"get"}, "native", {"listNativeClients"}},
        {"/native/clients/{fingerprint}", {"delete"}, "native", {"unpairNativeClient"}},
        {"/native/pending", {"get"}, "native", {"listPendingDevices"}},
        {"/native/pending/{id}/approve", {"post"}, "native", {"approvePendingDevice"}},
        {"/native/pending/{id}/deny", {"post"}, "native", {"denyPendingDevice"}},
        {"/session", {"delete"}, "session", {"stopSession"}},
        {"/session/idr", {"post"}, "session", {"requestIdr"}},
    };
    for (const auto& row : rows) {
        const Json& item = document()["paths"][std::string("/api/v1") + row.path];
        // Comparing the full key list catches an extra method on a path as well as a missing one.
        // The path is streamed into the message since every row goes through the same line.
        EXPECT_EQ(keys(item), row.methods) << row.path;
        for (std::size_t i = 0; i < row.methods.size(); ++i) {
            const Json& o = item[row.methods[i]];
            // Json::array spells out that a one-element array is meant, so an operation with a
            // second tag fails here too.
            EXPECT_EQ(o["tags"], Json::array({row.tag})) << row.path;
            EXPECT_EQ(o["operationId"], row.ids[i]) << row.path;
            // In OpenAPI an operation's own security list replaces the document-wide one. Its
            // absence means these operations take whatever the document sets at the top level, and
            // even an empty list, which would lift the requirement, fails.
            EXPECT_FALSE(o.contains("security")) << row.path;
        }
    }
    // Checks presence only. The shapes of several of these schemas are pinned by the tests below,
    // and a name that nothing else here looks at is still caught if it drops out.
    for (const char* name :
         {"ApiCodec", "ApiError", "ApprovePending", "ArmNativePairing", "AvailableCompositor",
          "Health", "HostInfo", "NativeClient", "NativePairStatus", "PendingDevice", "PortMap",
          "RuntimeStatus", "SessionInfo", "StreamInfo"}) {
        EXPECT_TRUE(document()["components"]["schemas"].contains(name)) << name;
    }
}

// Pins the totals for the whole document, including routes that the table above does not list.
// Adding or removing a route or schema anywhere means changing these numbers along with it.
TEST(RouteDocument, TableSize) {
    std::size_t operations = 0;
    // Adds up the members of each path item, so a path with get and delete counts as two. This
    // equals the number of operations only while path items hold nothing but methods; a
    // "parameters" list shared at path level would be counted as well.
    for (const auto& [path, item] : document()["paths"].items()) operations += item.size();
    EXPECT_EQ(document()["paths"].size(), 26u);
    EXPECT_EQ(operations, 29u);
    EXPECT_EQ(document()["components"]["schemas"].size(), 28u);
}

// Every declared tag is used by an operation and every operation's tag is
// declared.
TEST(RouteDocument, DeclaredTagsAreTheUsedOnes) {
    // Sets drop repeats and order, so a tag used by many operations counts once and the order of
    // the declared list does not matter.
    std::set<std::string> declared, used;
    for (const auto& t : document()["tags"]) declared.insert(t["name"].get<std::string>());
    for (const auto& [path, item] : document()["paths"].items()) {
        for (const auto& [method, o] : item.items()) {
            // Each member of a path item is read as an operation that has a "tags" array, so this
            // loop too relies on path items holding only methods.
            for (const auto& t : o["tags"]) used.insert(t.get<std::string>());
        }
    }
    EXPECT_EQ(declared, used);
}

TEST(RouteDocument, SessionOperations) {
    // Comparing the dumped text pins member order and wording together, not just the values.
    // dump() without an indent prints no spaces between tokens and writes a line break inside a
    // string as backslash and n, hence the doubled backslash in the expected literal. The dash is
    // printed as plain UTF-8, not as an escape.
    EXPECT_EQ(op("/session", "delete").dump(),
              "{\"tags\":[\"session\"],\"summary\":\"Stop the active session\","
              "\"description\":\"Kicks the connected client: stops the video/audio stream threads "
              "and clears the launch\\nstate. Idempotent \u2014 succeeds even when nothing is "
              "streaming.\",\"operationId\":\"stopSession\",\"responses\":{\"204\":"
              "{\"description\":\"Session stopped (or none was active)\"}," +
                  UNAUTHORIZED + "}}");
    // The responses are expected in the order 202, 401, 409, so the shared 401 member sits in the
    // middle and needs a comma on both sides. The last three braces close the 409 response, the
    // responses object and the operation.
    EXPECT_EQ(op("/session/idr", "post").dump(),
              "{\"tags\":[\"session\"],\"summary\":\"Force a keyframe\",\"description\":"
              "\"Asks the encoder for an IDR frame on the active video stream (what a client "
              "requests\\nafter unrecoverable loss \u2014 exposed for debugging).\","
              "\"operationId\":\"requestIdr\",\"responses\":{\"202\":{\"description\":"
              "\"Keyframe requested\"}," +
                  UNAUTHORIZED +
                  ",\"409\":{\"description\":\"No active video stream\","
                  "\"content\":" +
                  json_body(ref("ApiError")) + "}}}");
}

TEST(RouteDocument, HostOperationsAndSchemas) {
    // There is no "description" between summary and operationId: an operation without one must
    // leave the member out, and an empty or null member would fail the comparison.
    EXPECT_EQ(op("/host", "get").dump(),
              R"({"tags":["host"],"summary":"Host identity and capabilities",)"
              R"("operationId":"getHostInfo","responses":{"200":{"description":)"
              R"("Host identity, versions, codecs, and port map","content":)" +
                  json_body(ref("HostInfo")) + "}," + UNAUTHORIZED + "}}");
    const Json& comp = op("/compositors", "get");
    EXPECT_EQ(comp["summary"], "Available compositor backends");
    // This compares the string value itself and not its dump, so the line breaks in the expected
    // text are real newline characters, written with a single backslash.
    EXPECT_EQ(
        comp["description"],
        "Lists every backend the host knows how to drive, flags which are usable right now, "
        "and marks\nthe one an unspecified (`Auto`) client request resolves to. A native client "
        "asks\nfor one in its session request (Hello compositor 1 kwin, 2 wlroots, 3 mutter, "
        "4 gamescope).");
    // The list is described inline as an array whose items refer to the schema; there is no named
    // schema for the list itself. The final brace closes the 200 response.
    EXPECT_EQ(comp["responses"]["200"].dump(),
              R"({"description":"Compositor backends with availability + the auto-detected )"
              R"(default","content":)" +
                  json_body(R"({"type":"array","items":)" + ref("AvailableCompositor") + "}") +
                  "}");

    const Json& host = schema("HostInfo");
    EXPECT_EQ(host["description"],
              "Host identity and advertised capabilities (static for the life of the process).");
    // The extra parentheses keep the commas inside the braces from being read as separate macro
    // arguments. A braced list of plain strings becomes a JSON array, and arrays compare in order,
    // so this also pins the order of the required list.
    EXPECT_EQ(host["required"], (Json{"hostname", "uniqueid", "local_ip", "version", "abi_version",
                                      "app_version", "gfe_version", "codecs", "ports"}));
    // The same nine names as in the required list, so no property of this schema is optional. Here
    // they come in alphabetical order, while the required list keeps an order of its own.
    EXPECT_EQ(keys(host["properties"]),
              (Keys{"abi_version", "app_version", "codecs", "gfe_version", "hostname", "local_ip",
                    "ports", "uniqueid", "version"}));
    EXPECT_EQ(host["properties"]["hostname"].dump(), R"({"type":"string"})");
    // A property that is only a reference has no description of its own beside it; the text
    // belongs to the referenced schema.
    EXPECT_EQ(host["properties"]["ports"].dump(), ref("PortMap"));
    EXPECT_EQ(host["properties"]["codecs"].dump(),
              R"({"type":"array","items":)" + ref("ApiCodec") +
                  R"(,"description":"Codecs the host can encode (NVENC)."})");
    // Ties the two version properties together as whole objects, description included. Rewording
    // one of them means rewording the other.
    EXPECT_EQ(host["properties"]["version"], schema("Health")["properties"]["version"]);

    const Json& ports = schema("PortMap");
    EXPECT_EQ(ports["description"],
              "Every port a client integration may need (Moonlight derives the stream ports from "
              "the\nHTTP base; a control pane should not have to).");
    EXPECT_EQ(ports["required"],
              (Json{"mgmt", "http", "https", "rtsp", "video", "control", "audio"}));
    // Where a number has a description, it stands between format and minimum. The rtsp port below
    // has none and must not gain an empty one.
    EXPECT_EQ(ports["properties"]["https"].dump(),
              R"({"type":"integer","format":"int32","description":"nvhttp mutual-TLS HTTPS )"
              R"((post-pairing).","minimum":0})");
    EXPECT_EQ(ports["properties"]["rtsp"].dump(),
              R"({"type":"integer","format":"int32","minimum":0})");

    const Json& ac = schema("AvailableCompositor");
    EXPECT_EQ(ac["required"], (Json{"id", "label", "available", "default"}));
    EXPECT_EQ(ac["properties"]["id"]["description"],
              "Stable identifier (`\"kwin\"` | `\"wlroots\"` | `\"mutter\"` | `\"gamescope\"`), "
              "the word the host's\n`STREVALIX_COMPOSITOR` takes too.");
    EXPECT_EQ(ac["properties"]["available"]["description"],
              "Usable on this host right now: the live session's own compositor, or gamescope "
              "wherever\nits binary is installed.");
}

TEST(RouteDocument, StatusOperationAndSchemas) {
    EXPECT_EQ(op("/status", "get").dump(),
              R"({"tags":["host"],"summary":"Live host status","operationId":"getStatus",)"
              R"("responses":{"200":{"description":"Streaming/pairing state and the active )"
              R"(session, if any","content":)" +
                  json_body(ref("RuntimeStatus")) + "}," + UNAUTHORIZED + "}}");
    const Json& rs = schema("RuntimeStatus");
    EXPECT_EQ(rs["required"],
              (Json{"video_streaming", "audio_streaming", "pin_pending", "paired_clients"}));
    // A nullable scalar in this document lists "null" in its type, but a reference has no type to
    // extend, so the choice is written as oneOf with a null branch. The description sits inside
    // the reference branch. The property is also absent from the required list above, so a reply
    // may leave it out.
    EXPECT_EQ(rs["properties"]["session"].dump(),
              R"({"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/SessionInfo",)"
              R"("description":"The active launch session (set by Moonlight's `/launch`, )"
              R"(cleared on cancel/stop)."}]})");
    EXPECT_EQ(rs["properties"]["pin_pending"]["description"],
              "True while a pairing handshake is parked waiting for the user's PIN\n(submit it via "
              "`POST /api/v1/pair/pin`).");
    // The whole schema is compared, so any property added to it fails here. That guards the
    // promise in its description that key material does not show up. Note the two orders: required
    // runs width, height, fps, while the properties are alphabetical.
    EXPECT_EQ(schema("SessionInfo").dump(),
              R"({"type":"object","description":"Client-requested launch parameters (key )"
              R"(material is never exposed here).","required":["width","height","fps"],)"
              R"("properties":{"fps":{"type":"integer","format":"int32","minimum":0},)"
              R"("height":{"type":"integer","format":"int32","minimum":0},)"
              R"("width":{"type":"integer","format":"int32","minimum":0}}})");
    const Json& si = schema("StreamInfo");
    EXPECT_EQ(si["required"],
              (Json{"width", "height", "fps", "bitrate_kbps", "packet_size", "min_fec", "codec"}));
    EXPECT_EQ(si["properties"]["codec"].dump(), ref("ApiCodec"));
    EXPECT_EQ(si["properties"]["min_fec"]["description"],
              "Client's parity floor per FEC block (`minRequiredFecPackets`).");
}

TEST(RouteDocument, NativeWindowOperationsAndSchemas) {
    const Json& get = op("/native/pair", "get");
    EXPECT_EQ(get["description"],
              "The native (strevalix/1) pairing window. Poll while armed to show the PIN + "
              "countdown.\n`enabled: false` means no native host runs in this process (`serve` "
              "always runs one).");
    const Json& arm = op("/native/pair/arm", "post");
    // The full list of members, in document order, shows that the operation takes a body and no
    // parameters.
    EXPECT_EQ(keys(arm),
              (Keys{"tags", "summary", "description", "operationId", "requestBody", "responses"}));
    // "required":false lets a client arm the window without sending a body at all.
    EXPECT_EQ(arm["requestBody"].dump(),
              R"({"content":)" + json_body(ref("ArmNativePairing")) + R"(,"required":false})");
    EXPECT_EQ(keys(arm["responses"]), (Keys{"200", "401", "503"}));
    // The 503 text for arming differs from the one for disarming, checked further down, so the two
    // cannot be folded into one shared constant without changing the document.
    EXPECT_EQ(arm["responses"]["503"]["description"], "Native host not available in this process");
    EXPECT_EQ(arm["responses"]["200"]["description"],
              "Pairing armed; the response carries the PIN to display");
    const Json& disarm = op("/native/pair", "delete");
    EXPECT_EQ(disarm["summary"], "Disarm native pairing");
    EXPECT_EQ(disarm["responses"]["204"].dump(), R"({"description":"Pairing disarmed"})");
    EXPECT_EQ(disarm["responses"]["503"]["description"], "Native host not enabled");

    const Json& st = schema("NativePairStatus");
    EXPECT_EQ(st["description"],
              "Native (strevalix/1) pairing status. Unlike GameStream, the **host** mints the PIN "
              "(the SPAKE2\nceremony needs it client-side first): show `pin` to the user, who "
              "enters it on\ntheir device — armed on demand (POST /api/v1/native/pair/arm) for a "
              "short window.");
    // The pin and expires_in_secs properties are missing from this list, and both allow null. A
    // client has to cope with either form when the window is not armed.
    EXPECT_EQ(st["required"], (Json{"enabled", "armed", "paired_clients"}));
    EXPECT_EQ(keys(st["properties"]),
              (Keys{"armed", "enabled", "expires_in_secs", "paired_clients", "pin"}));
    EXPECT_EQ(st["properties"]["expires_in_secs"].dump(),
              R"({"type":["integer","null"],"format":"int64","description":"Seconds left in the )"
              R"(window (null when disarmed).","minimum":0})");
    const Json& pin = st["properties"]["pin"];
    EXPECT_EQ(keys(pin), (Keys{"type", "description", "example"}));
    EXPECT_EQ(pin["type"], (Json{"string", "null"}));
    // Only the length of the example is pinned, so another four-character value can replace it.
    EXPECT_EQ(pin["example"].get<std::string>().size(), 4u);

    const Json& body = schema("ArmNativePairing");
    // With no required list, an empty object is a valid body. The streamed text is printed if the
    // comparison fails.
    EXPECT_EQ(keys(body), (Keys{"type", "description", "properties"})) << "no required list";
    // This checks the documented default and limits as text only; the clamping itself is not
    // exercised here. The dash between 15 and 600 stands directly in the literal, so the source
    // has to be read as UTF-8 for the bytes to match those from dump().
    EXPECT_EQ(body["properties"]["ttl_secs"].dump(),
              R"({"type":["integer","null"],"format":"int32","description":"Window length in )"
              R"(seconds (default 120; clamped to 15–600).","example":120,"minimum":0})");
    EXPECT_EQ(
        body["properties"]["fingerprint"]["description"],
        "Optional: bind the window to ONE device fingerprint (hex SHA-256, e.g. from a "
        "pending knock).\nWhen set, only a pairing attempt from that fingerprint consumes the "
        "window — so an unpaired\nLAN peer can neither pair nor burn a window armed for a "
        "specific device.\nOmit for an unbound window (any device may "
        "use the PIN — trusted-LAN only).");
    EXPECT_EQ(body["properties"]["fingerprint"]["example"],
              "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
}

TEST(RouteDocument, NativeClientAndPendingOperationsAndSchemas) {
    EXPECT_EQ(op("/native/clients", "get").dump(),
              R"({"tags":["native"],"summary":"List native paired clients",)"
              R"("operationId":"listNativeClients","responses":{"200":{"description":)"
              R"("Paired native clients","content":)" +
                  json_body(R"({"type":"array","items":)" + ref("NativeClient") + "}") + "}," +
                  UNAUTHORIZED + "}}");
    const Json& unpair = op("/native/clients/{fingerprint}", "delete");
    // The second literal uses the delimiter x because its text contains a closing parenthesis
    // followed by a quote, after "case-insensitive", which would end a plain raw string early.
    EXPECT_EQ(unpair["parameters"].dump(),
              R"([{"name":"fingerprint","in":"path","description":"Hex SHA-256 of the client )"
              R"x(certificate (case-insensitive)","required":true,"schema":{"type":"string"}}])x");
    EXPECT_EQ(keys(unpair["responses"]), (Keys{"204", "401", "404", "503"}));
    EXPECT_EQ(unpair["responses"]["204"].dump(), R"({"description":"Client unpaired"})");
    EXPECT_EQ(schema("NativeClient").dump(),
              R"({"type":"object","description":"A paired native (strevalix/1) client.",)"
              R"("required":["name","fingerprint"],"properties":{"fingerprint":{"type":"string",)"
              R"("description":"Hex SHA-256 of the client certificate — its stable id here."},)"
              R"("name":{"type":"string","description":"The name the client supplied when )"
              R"(pairing.","example":"Living Room iPad"}}})");

    // Approve and deny must describe the id in exactly the same way, so both are compared with
    // this one text. The id is a non-negative integer, unlike the fingerprint, which is a string.
    const std::string id_param =
        R"([{"name":"id","in":"path","description":"Pending-request id from the pending list",)"
        R"("required":true,"schema":{"type":"integer","format":"int32","minimum":0}}])";
    const Json& approve = op("/native/pending/{id}/approve", "post");
    EXPECT_EQ(approve["parameters"].dump(), id_param);
    EXPECT_EQ(
        approve["description"],
        "Pairs the device's certificate fingerprint — it can connect immediately (no PIN). "
        "Optionally\nrelabel it via the body; send `{}`, or no body, to keep the name it knocked "
        "with.");
    // Besides the codes for a bad token, an unknown id and an absent native host, approving can
    // fail with 500, because it has to store the newly paired device.
    EXPECT_EQ(keys(approve["responses"]), (Keys{"200", "401", "404", "500", "503"}));
    EXPECT_EQ(approve["responses"]["404"]["description"],
              "No pending request with that id (expired?)");
    EXPECT_EQ(approve["responses"]["500"]["description"], "Could not persist the trust store");
    // The body is optional here, in line with the description, which accepts `{}` or nothing.
    // Denying, below, must have no requestBody member at all.
    EXPECT_EQ(approve["requestBody"]["required"], false);
    const Json& deny = op("/native/pending/{id}/deny", "post");
    EXPECT_EQ(deny["parameters"].dump(), id_param);
    EXPECT_EQ(deny["description"],
              "Drops the request. Not a blocklist — the device's next attempt knocks again.");
    EXPECT_EQ(deny["responses"]["204"].dump(), R"({"description":"Request dropped"})");
    EXPECT_FALSE(deny.contains("requestBody"));
    EXPECT_EQ(
        op("/native/pending", "get")["responses"]["200"]["content"]["application/json"]["schema"]
            .dump(),
        R"({"type":"array","items":)" + ref("PendingDevice") + "}");

    const Json& pd = schema("PendingDevice");
    EXPECT_EQ(pd["required"], (Json{"id", "name", "fingerprint", "age_secs"}));
    EXPECT_EQ(pd["properties"]["age_secs"].dump(),
              R"({"type":"integer","format":"int64","description":"Seconds since the device )"
              R"(last knocked.","minimum":0})");
    // As with the PIN example, only the length in bytes is fixed, not the name itself.
    EXPECT_EQ(pd["properties"]["name"]["example"].get<std::string>().size(), 16u);
    EXPECT_EQ(pd["description"],
              "An unpaired device that tried to connect while the host requires pairing — "
              "awaiting\n**delegated approval** (approve it here instead of fetching the host PIN "
              "out of band).");
    // The absence of a required list is part of the compared text: it is what makes the `{}` named
    // in the description valid.
    EXPECT_EQ(schema("ApprovePending").dump(),
              R"({"type":"object","description":"Approve-pending-device request body. Send `{}` )"
              R"(to keep the device's own name.","properties":{"name":{"type":["string","null"],)"
              R"("description":"Operator-chosen label for the device (defaults to the name it )"
              R"(knocked with).","example":"Living Room TV"}}})");
}

}  // namespace
}  // namespace strevalix_host::mgmt

namespace strevalix_host::mgmt {
namespace {

using namespace doctest;

TEST(RouteDocument, GamestreamPairingAndClientOperations) {
    const Json& doc = document();
    const std::string error = R"({"$ref":"#/components/schemas/ApiError"})";
    // Builds the full text of an error response, from the opening brace to the last of the three
    // that close the media type, the content and the response. The text goes in unescaped, so it
    // must not contain quotes or backslashes. The lambda captures by reference and is used only
    // inside this test, while error is alive.
    const auto answer = [&](const char* text) {
        return std::string(R"({"description":")") + text +
               R"(","content":{"application/json":{"schema":)" + error + "}}}";
    };
    const Json& pin = doc["paths"]["/api/v1/pair/pin"];
    EXPECT_EQ(keys(pin), (Keys{"post"}));
    EXPECT_EQ(keys(doc["paths"]["/api/v1/pair"]), (Keys{"get"}));
    // The list is compared in order and in full, so a new failure code for the PIN submission has
    // to be added here as well.
    EXPECT_EQ(keys(pin["post"]["responses"]),
              (Keys{"204", "400", "401", "404", "409", "415", "422"}));
    EXPECT_EQ(pin["post"]["responses"]["204"].dump(),
              R"({"description":"PIN delivered to the waiting handshake"})");
    // The 404 and 409 answers split on whether the request names a handshake. A named id that is
    // not waiting gives 404; with no name, 409 covers both none waiting and several waiting, where
    // the host cannot tell which is meant.
    EXPECT_EQ(pin["post"]["responses"]["404"].dump(),
              answer("No handshake with the named id is waiting for a PIN"));
    EXPECT_EQ(pin["post"]["responses"]["409"].dump(),
              answer("No pairing handshake is waiting for a PIN, or more than one is and none "
                     "was named"));
    // This body is mandatory, in contrast to those for arming and approving, since its schema
    // requires the pin.
    EXPECT_EQ(pin["post"]["requestBody"].dump(),
              R"({"content":{"application/json":{"schema":{"$ref":"#/components/schemas/)"
              R"(SubmitPin"}}},"required":true})");
    const Json& unpair = doc["paths"]["/api/v1/clients/{fingerprint}"]["delete"];
    EXPECT_EQ(unpair["operationId"], "unpairClient");
    EXPECT_EQ(unpair["tags"], Json::array({"clients"}));
    // Unlike unpairing a native client, this operation documents 400 for a malformed fingerprint
    // and has no 503.
    EXPECT_EQ(keys(unpair["responses"]), (Keys{"204", "400", "401", "404"}));
    EXPECT_EQ(unpair["responses"]["400"].dump(), answer("Malformed fingerprint"));
    // Only the middle literal needs the x delimiter, as it alone holds a closing parenthesis
    // followed by a quote. Adjacent literals with different delimiters still join into one string.
    EXPECT_EQ(unpair["parameters"].dump(),
              R"([{"name":"fingerprint","in":"path","description":"Hex SHA-256 fingerprint of )"
              R"x(the client certificate DER (64 chars, case-insensitive)","required":true,)x"
              R"("schema":{"type":"string"}}])");
    EXPECT_EQ(doc["paths"]["/api/v1/clients"]["get"]["operationId"], "listPairedClients");
    EXPECT_EQ(doc["paths"]["/api/v1/pair"]["get"]["operationId"], "getPairingStatus");

    EXPECT_EQ(schema("PairingStatus").dump(),
              R"({"type":"object","description":"Pairing-flow status.","required":)"
              R"(["pin_pending","handshakes"],"properties":{"handshakes":{"type":"array",)"
              R"("items":{"$ref":"#/components/schemas/WaitingHandshake"},"description":)"
              R"("The handshakes waiting for a PIN, oldest first."},"pin_pending":{"type":)"
              R"("boolean","description":"True while a pairing handshake is parked waiting )"
              R"(for the user's PIN."}}})");
    // The example fingerprint is split over two literals of 32 digits each and joins into 64, the
    // length of a SHA-256 in hex. All four properties are required.
    EXPECT_EQ(schema("WaitingHandshake").dump(),
              R"({"type":"object","description":"A GameStream pairing handshake waiting for )"
              R"(the user's PIN.","required":["id","address","waited_secs","fingerprint"],)"
              R"("properties":{"address":{"type":"string","description":"IP address the )"
              R"(client's pairing request came from.","example":"192.168.1.20"},)"
              R"("fingerprint":{"type":"string","description":"Lowercase hex SHA-256 of the )"
              R"(DER certificate the client sent.","example":"9f86d081884c7d659a2feaa0c55ad015)"
              R"(a3bf4f1b2b0b822cd15d6c15b0f00a08"},"id":{"type":"string","description":)"
              R"("Names this handshake in `SubmitPin.handshake`.","example":"3fa2c1d0"},)"
              R"("waited_secs":{"type":"integer","format":"int64","description":"Seconds the )"
              R"(handshake has been waiting.","minimum":0}}})");
    // Only the pin is required. The handshake may be left out or null, which is enough while a
    // single handshake waits; with several waiting, that is the 409 case above.
    EXPECT_EQ(schema("SubmitPin").dump(),
              R"({"type":"object","description":"The PIN Moonlight displays during pairing.",)"
              R"("required":["pin"],"properties":{"handshake":{"type":["string","null"],)"
              R"("description":"Id of the waiting handshake the PIN is for (`GET )"
              R"(/api/v1/pair`); needed when more than one waits.","example":"3fa2c1d0"},)"
              R"("pin":{"type":"string","description":"1–16 ASCII digits (Moonlight shows )"
              R"(4).","example":"1234"}}})");
    // Only the fingerprint is required; the subject and both validity times allow null. The two
    // times carry no minimum, unlike waited_secs, so the schema admits negative values, which in
    // unix seconds are dates before 1970.
    EXPECT_EQ(schema("PairedClient").dump(),
              R"({"type":"object","description":"A paired (certificate-pinned) Moonlight )"
              R"(client.","required":["fingerprint"],"properties":{"fingerprint":{"type":)"
              R"("string","description":"Lowercase hex SHA-256 of the client certificate DER )"
              R"(— the client's stable id here.","example":"9f86d081884c7d659a2feaa0c55ad015a3)"
              R"(bf4f1b2b0b822cd15d6c15b0f00a08"},"not_after_unix":{"type":["integer","null"],)"
              R"("format":"int64","description":"Certificate validity end (unix seconds)."},)"
              R"("not_before_unix":{"type":["integer","null"],"format":"int64","description":)"
              R"("Certificate validity start (unix seconds)."},"subject":{"type":["string",)"
              R"("null"],"description":"Certificate subject (e.g. `CN=NVIDIA GameStream )"
              R"(Client`), if the DER parses."}}})");
}

}  // namespace
}  // namespace strevalix_host::mgmt
