// The JSON body reader: refusal order and texts, the body limit, member
// rules, exact integers and the dotted path and position of the failing
// value, for the three body types read here.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "mgmt/bodies.hpp"

namespace strevalix_host::mgmt {
namespace {

// An empty content_type leaves the header out altogether, so the empty string in the list of
// refused types tests a missing header rather than a blank one.
http::Request post(std::string body, std::string content_type = "application/json") {
    http::Request r;
    r.method = http::Method::Post;
    r.method_text = "POST";
    r.target = "/api/v1/x";
    if (!content_type.empty()) r.headers.set("content-type", std::move(content_type));
    r.body = std::move(body);
    return r;
}

// The refusal's status and error text, or 0 and "" when the body passes.
template <class T>
std::pair<unsigned, std::string> refusal(const http::Request& req) {
    auto v = ApiJson<T>::from_request(req);
    if (v) return {0, ""};
    // Each refusal that passes through here is also checked for its shape: a JSON body with error
    // as its single member. Returning 0 for success is unambiguous, since it is no HTTP status.
    EXPECT_EQ(v.error().headers.get("content-type"), "application/json");
    const nlohmann::json body = nlohmann::json::parse(v.error().body);
    EXPECT_EQ(body.size(), 1u);
    return {v.error().status, body.at("error").get<std::string>()};
}

// A type passes as application/json or as application/ with a +json suffix, in any letter case,
// and parameters after the semicolon do not matter. application/json+xml fails because its suffix
// is xml. The body is valid, so the header alone decides.
TEST(ApiJson, ContentTypesAcceptedAndRefused) {
    const std::string body = R"({"ttl_secs": 30})";
    for (const char* ok :
         {"application/json", "Application/JSON", "application/json; charset=utf-8",
          "application/problem+json", "application/vnd.api+JSON;v=1"}) {
        EXPECT_EQ(refusal<ArmNativePairing>(post(body, ok)).first, 0u) << ok;
    }
    for (const char* bad : {"", "text/plain", "text/json", "application/jsonx", "application/",
                            "json", "application/json+xml", "application /json"}) {
        const auto [status, text] = refusal<ArmNativePairing>(post(body, bad));
        EXPECT_EQ(status, 415u) << bad;
        EXPECT_EQ(text, "Expected request with `Content-Type: application/json`");
    }
    // A byte above 0x7E makes the header unreadable as text.
    EXPECT_EQ(refusal<ArmNativePairing>(post(body, "application/json; x=\xC3\xA9")).first, 415u);
}

TEST(ApiJson, ContentTypeIsCheckedBeforeLengthAndLengthBeforeSyntax) {
    // This body is one byte too long and also not JSON, so the status shows which rule was checked
    // first: 415 with the wrong type, then 413 and not 400 with the right one.
    const std::string big(BODY_LIMIT + 1, 'x');
    EXPECT_EQ(refusal<ApprovePending>(post(big, "text/plain")).first, 415u);
    EXPECT_EQ(refusal<ApprovePending>(post(big)),
              (std::pair<unsigned, std::string>{
                  413, "Failed to buffer the request body: length limit exceeded"}));
}

TEST(ApiJson, BodyOfExactlyTheLimitIsRead) {
    // {"name":"aaa…"} padded to exactly 2,097,152 bytes, then one more byte.
    const std::string head = R"({"name":")";
    const std::string tail = R"("})";
    // The head takes 9 bytes and the tail 2, so the name is filled with 2097152 - 11 = 2097141
    // letters.
    std::string body = head + std::string(BODY_LIMIT - head.size() - tail.size(), 'a') + tail;
    ASSERT_EQ(body.size(), 2097152u);
    auto v = ApiJson<ApprovePending>::from_request(post(body));
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->name->size(), BODY_LIMIT - head.size() - tail.size());
    // A space after the closing brace is legal JSON, so only the length can refuse this body.
    body.push_back(' ');
    EXPECT_EQ(refusal<ApprovePending>(post(body)).first, 413u);
}

// One body and its expected outcome; status 0 means accepted. The tables leave the fixed prefix
// out of text, and the loops put it in front before comparing.
struct Row {
    const char* body;
    unsigned status;
    const char* text;  // the whole error text
};

TEST(ApiJson, ArmNativePairingTable) {
    const std::string syntax = "Failed to parse the request body as JSON: ";
    const std::string data = "Failed to deserialize the JSON body into the target type: ";
    // Columns count from 1 and point at the last character of a value that is refused: in
    // {"ttl_secs": -1} the value takes columns 14 and 15. A repeated field is reported at the end
    // of its second value. Unknown members are ignored, even repeated ones; 1e3 is refused as
    // floating point though it is whole. An array is read as the members in order, where too few
    // elements give 422 and too many give 400.
    const Row rows[] = {
        {R"({})", 0, ""},
        {R"({"ttl_secs": null, "fingerprint": null})", 0, ""},
        {R"({"ttl_secs": 4294967295, "other": [1, {"x": 2}], "other": 1})", 0, ""},
        {R"([60, "ab"])", 0, ""},
        {R"({"ttl_secs": -1})", 422,
         "ttl_secs: invalid value: integer `-1`, expected u32 at line 1 column 15"},
        {R"({"ttl_secs": 2.5})", 422,
         "ttl_secs: invalid type: floating point `2.5`, expected u32 at line 1 column 16"},
        {R"({"ttl_secs": 1e3})", 422,
         "ttl_secs: invalid type: floating point `1000.0`, expected u32 at line 1 column 16"},
        {R"({"ttl_secs": "60"})", 422,
         "ttl_secs: invalid type: string \"60\", expected u32 at line 1 column 17"},
        {R"({"ttl_secs": 4294967296})", 422,
         "ttl_secs: invalid value: integer `4294967296`, expected u32 at line 1 column 23"},
        {"{\n  \"fingerprint\": 7\n}", 422,
         "fingerprint: invalid type: integer `7`, expected a string at line 2 column 18"},
        {R"({"ttl_secs": 5, "ttl_secs": 6})", 422,
         "duplicate field `ttl_secs` at line 1 column 29"},
        {R"("arm")", 422,
         "invalid type: string \"arm\", expected struct ArmNativePairing at line 1 column 5"},
        {R"([])", 422,
         "invalid length 0, expected struct ArmNativePairing with 2 elements at line 1 column 2"},
        {R"([60, "ab", 1])", 400, "trailing characters at line 1 column 12"},
        {R"({} x)", 400, "trailing characters at line 1 column 4"},
        {"{}\n\t \r\n", 0, ""},
    };
    for (const auto& row : rows) {
        const auto [status, text] = refusal<ArmNativePairing>(post(row.body));
        EXPECT_EQ(status, row.status) << row.body;
        if (row.status == 0) continue;
        // A 400 carries the syntax prefix and a 422 the data prefix.
        EXPECT_EQ(text, (row.status == 400 ? syntax : data) + row.text) << row.body;
    }
}

TEST(ApiJson, SyntaxErrorsNameTheirPosition) {
    // An empty body counts as a syntax error too. Only the prefix and the presence of a position
    // are checked, so the detailed wording may change.
    for (const char* body :
         {"", "{", R"({"name": })", "{\n\"name\": nul\n}", "{\"name\": \"a\",}"}) {
        const auto [status, text] = refusal<ApprovePending>(post(body));
        EXPECT_EQ(status, 400u) << body;
        EXPECT_TRUE(text.starts_with("Failed to parse the request body as JSON: ")) << text;
        EXPECT_NE(text.find(" at line "), std::string::npos) << text;
        EXPECT_NE(text.find(" column "), std::string::npos) << text;
    }
    // The broken word stands on the second line, which proves that newlines in the body are
    // counted.
    const auto [status, text] = refusal<ApprovePending>(post("{\n\"name\": nul\n}"));
    EXPECT_NE(text.find("at line 2 column"), std::string::npos) << text;
}

TEST(ApiJson, ReadsTheValuesGiven) {
    auto arm = ApiJson<ArmNativePairing>::from_request(
        post(R"({"fingerprint": "AbC", "ttl_secs": 600, "x": 1})"));
    ASSERT_TRUE(arm.has_value());
    // The struct takes ttl_secs first, whatever the order in the body, and the fingerprint keeps
    // its letter case.
    EXPECT_EQ(*arm, (ArmNativePairing{600u, "AbC"}));
    // In array form the single element fills name, and null reads as unset.
    auto approve = ApiJson<ApprovePending>::from_request(post(R"([null])"));
    ASSERT_TRUE(approve.has_value());
    EXPECT_FALSE(approve->name.has_value());
    auto custom = ApiJson<CustomInput>::from_request(post(
        R"({"title": " T ", "art": {"hero": "h", "zzz": 1}, "launch": {"kind": "command", "value": "v"}})"));
    ASSERT_TRUE(custom.has_value());
    // Surrounding spaces survive: the reader does not trim.
    EXPECT_EQ(custom->title, " T ");
    EXPECT_EQ(custom->art.hero, "h");
    EXPECT_FALSE(custom->art.portrait.has_value());
    EXPECT_EQ(custom->launch, (LaunchSpec{"command", "v"}));
    auto bare = ApiJson<CustomInput>::from_request(post(R"({"title": "t", "launch": null})"));
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(bare->art, Artwork{});
    EXPECT_FALSE(bare->launch.has_value());
    // A null art, or one with null members, in either form leaves it unset.
    const std::pair<const char*, Artwork> nulls[] = {
        {R"({"title": "t", "art": null})", Artwork{}},
        {R"(["t", null, null])", Artwork{}},
        {R"({"title": "t", "art": [null, "h", null, null]})", Artwork{{}, "h", {}, {}}},
        {R"(["t", {"logo": null, "header": "x"}, null])", Artwork{{}, {}, {}, "x"}},
    };
    for (const auto& [body, art] : nulls) {
        auto input = ApiJson<CustomInput>::from_request(post(body));
        ASSERT_TRUE(input.has_value()) << body;
        EXPECT_EQ(input->art, art) << body;
    }
}

// The path leads to the value at fault. A wrong type is blamed on the member itself, art.hero,
// while a missing or repeated member is blamed on the object around it, launch. Column 44 is the
// brace that ends launch, the first point at which value is known to be missing. Faults of the
// outer object itself have no path in front.
TEST(ApiJson, NestedMembersAreNamedByDottedPath) {
    const std::string data = "Failed to deserialize the JSON body into the target type: ";
    const Row rows[] = {
        {R"({"title": "t", "art": {"hero": 5}})", 422,
         "art.hero: invalid type: integer `5`, expected a string at line 1 column 32"},
        {R"({"title": "t", "launch": {"kind": "command"}})", 422,
         "launch: missing field `value` at line 1 column 44"},
        {R"({"art": {}})", 422, "missing field `title` at line 1 column 11"},
        {R"({"title": "t", "launch": {"kind": "a", "value": "b", "kind": "c"}})", 422,
         "launch: duplicate field `kind` at line 1 column 64"},
        {R"(["t"])", 422,
         "invalid length 1, expected struct CustomInput with 3 elements at line 1 column 5"},
    };
    for (const auto& row : rows) {
        const auto [status, text] = refusal<CustomInput>(post(row.body));
        EXPECT_EQ(status, row.status) << row.body;
        EXPECT_EQ(text, data + row.text) << row.body;
    }
}

}  // namespace
}  // namespace strevalix_host::mgmt
