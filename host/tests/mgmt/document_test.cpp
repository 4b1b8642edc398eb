// The OpenAPI document: its frame, the schema and operation rules, the
// assembly from registrations (nesting, orders, merging of components),
// and the text the `openapi` command prints.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "mgmt/bodies.hpp"
#include "mgmt/documented_router.hpp"
#include "mgmt/health.hpp"

namespace strevalix_host::mgmt {
namespace {

// Lists the keys in the order the object stores them, without sorting, so comparing the result
// also tests the order in which the document was built.
std::vector<std::string> keys(const Json& j) {
    std::vector<std::string> out;
    for (const auto& [k, v] : j.items()) out.push_back(k);
    return out;
}

using Keys = std::vector<std::string>;

TEST(OpenApiDocument, HeaderFrame) {
    const Json doc = api_router_parts().document;
    EXPECT_EQ(keys(doc), (Keys{"openapi", "info", "paths", "components", "security", "tags"}));
    EXPECT_EQ(doc["openapi"], "3.1.0");
    const Json& info = doc["info"];
    EXPECT_EQ(keys(info), (Keys{"title", "description", "contact", "license", "version"}));
    EXPECT_EQ(info["title"], "strevalix management API");
    EXPECT_EQ(info["version"], "0.3.0");
    // The double braces matter: a list of name and value pairs becomes an object, where a plain
    // list of strings would become an array.
    EXPECT_EQ(info["contact"], (Json{{"name", "ixar"}}));
    EXPECT_EQ(info["license"],
              (Json{{"name", "MIT OR Apache-2.0"}, {"identifier", "MIT OR Apache-2.0"}}));
    EXPECT_TRUE(
        info["description"].get<std::string>().starts_with("Control-plane API for managing"));
    EXPECT_EQ(info["description"].get<std::string>().find('\n'), std::string::npos);
    // The requirement for the whole document: an operation without a security member of its own
    // needs the bearer token.
    EXPECT_EQ(doc["security"].dump(), R"([{"bearerAuth":[]}])");
    EXPECT_EQ(keys(doc["components"]), (Keys{"schemas", "securitySchemes"}));
    EXPECT_EQ(doc["components"]["securitySchemes"].dump(),
              R"({"bearerAuth":{"type":"http","scheme":"bearer"}})");
    Keys tag_names;
    for (const auto& t : doc["tags"]) {
        EXPECT_EQ(keys(t), (Keys{"name", "description"}));
        tag_names.push_back(t["name"]);
    }
    EXPECT_EQ(tag_names,
              (Keys{"host", "clients", "pairing", "native", "session", "library", "stats"}));
}

TEST(OpenApiDocument, HealthOperationAndSchema) {
    const Json doc = api_router_parts().document;
    const Json& get = doc["paths"]["/api/v1/health"]["get"];
    // Comparing the dumped text fixes the member order as well as the values. The empty
    // requirement in security lifts the document's bearer rule for this one operation.
    EXPECT_EQ(
        get.dump(),
        R"({"tags":["host"],"summary":"Liveness probe","description":"Always available without )"
        R"(authentication.","operationId":"getHealth","responses":{"200":{"description":"Host is up",)"
        R"("content":{"application/json":{"schema":{"$ref":"#/components/schemas/Health"}}}}},)"
        R"("security":[{}]})");
    const Json& health = doc["components"]["schemas"]["Health"];
    EXPECT_EQ(keys(health), (Keys{"type", "description", "required", "properties"}));
    // Required keeps an order of its own while properties are sorted by name, so the two lists
    // differ though they hold the same three fields.
    EXPECT_EQ(health["required"], (Json{"status", "version", "abi_version"}));
    EXPECT_EQ(keys(health["properties"]), (Keys{"abi_version", "status", "version"}));
    EXPECT_EQ(
        health["properties"]["abi_version"].dump(),
        R"({"type":"integer","format":"int32","description":"`strevalix-core` C ABI version.","minimum":0})");
    EXPECT_EQ(
        health["properties"]["status"].dump(),
        R"({"type":"string","description":"Always `\"ok\"` when the host responds.","example":"ok"})");
}

TEST(OpenApiDocument, FieldKindsRenderByTheRules) {
    const FieldDoc fields[] = {
        {.name = "ttl_secs",
         .kind = FieldKind::OptionalU32,
         .description = "Window.",
         .example = Json(120)},
        {.name = "session",
         .kind = FieldKind::OptionalNamed,
         .description = "Launch.",
         .ref = "SessionInfo"},
        {.name = "launch", .kind = FieldKind::OptionalNamed, .ref = "LaunchSpec"},
        {.name = "codecs", .kind = FieldKind::List, .description = "Codecs.", .ref = "ApiCodec"},
        {.name = "ports", .kind = FieldKind::Named, .ref = "PortMap"},
        {.name = "art", .kind = FieldKind::Named, .ref = "Artwork", .defaulted = true},
        {.name = "hostname", .kind = FieldKind::Text},
        {.name = "not_before_unix", .kind = FieldKind::OptionalI64},
        {.name = "age_secs", .kind = FieldKind::U64},
        {.name = "fps", .kind = FieldKind::F32},
        {.name = "subject", .kind = FieldKind::OptionalText},
    };
    const Json s = object_schema("", fields);
    EXPECT_EQ(keys(s), (Keys{"type", "required", "properties"}));
    // A field is required unless its kind is optional or it is marked defaulted. That leaves five
    // of the eleven: five are optional, and art is a plain reference but has a default.
    EXPECT_EQ(s["required"], (Json{"codecs", "ports", "hostname", "age_secs", "fps"}));
    const Json& p = s["properties"];
    EXPECT_EQ(keys(p), (Keys{"age_secs", "art", "codecs", "fps", "hostname", "launch",
                             "not_before_unix", "ports", "session", "subject", "ttl_secs"}));
    // An optional number allows null through a type array. The unsigned kinds carry a minimum of
    // 0, while not_before_unix, being signed, has none.
    EXPECT_EQ(
        p["ttl_secs"].dump(),
        R"({"type":["integer","null"],"format":"int32","description":"Window.","example":120,"minimum":0})");
    // A bare reference has no type member to which null could be added, so the optional form
    // offers null or the reference in oneOf, with the description beside the reference.
    EXPECT_EQ(
        p["session"].dump(),
        R"({"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/SessionInfo","description":"Launch."}]})");
    EXPECT_EQ(p["launch"].dump(),
              R"({"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/LaunchSpec"}]})");
    EXPECT_EQ(
        p["codecs"].dump(),
        R"({"type":"array","items":{"$ref":"#/components/schemas/ApiCodec"},"description":"Codecs."})");
    EXPECT_EQ(p["ports"].dump(), R"({"$ref":"#/components/schemas/PortMap"})");
    EXPECT_EQ(p["hostname"].dump(), R"({"type":"string"})");
    EXPECT_EQ(p["not_before_unix"].dump(), R"({"type":["integer","null"],"format":"int64"})");
    EXPECT_EQ(p["age_secs"].dump(), R"({"type":"integer","format":"int64","minimum":0})");
    EXPECT_EQ(p["fps"].dump(), R"({"type":"number","format":"float"})");
    EXPECT_EQ(p["subject"].dump(), R"({"type":["string","null"]})");
    // Without fields, both required and properties are left out rather than written empty.
    EXPECT_EQ(object_schema("Empty.", {}).dump(), R"({"type":"object","description":"Empty."})");
}

TEST(OpenApiDocument, SharedSchemas) {
    EXPECT_EQ(api_error_schema().first, "ApiError");
    EXPECT_EQ(api_error_schema().second.dump(),
              R"({"type":"object","description":"Error envelope for every non-2xx response.",)"
              R"("required":["error"],"properties":{"error":{"type":"string"}}})");
    EXPECT_EQ(api_codec_schema().first, "ApiCodec");
    EXPECT_EQ(
        api_codec_schema().second.dump(),
        R"({"type":"string","description":"Video codec identifier.","enum":["h264","h265","av1"]})");
}

// Fills the handler slot of the test operations. The co_return makes it a coroutine, as its return
// type demands; the tests here assemble documents and send no request, so it is not run.
boost::asio::awaitable<http::Response> no_answer(const MgmtState&, http::Request) {
    co_return http::Response{};
}

// No access is given, so Operation's default applies; the check on disarm below shows that it adds
// no security member. The one-line text becomes a summary without a description.
Operation op(http::Method m, std::string id, std::vector<ResponseDoc> responses,
             std::optional<std::string> body = std::nullopt,
             std::vector<ParameterDoc> params = {}) {
    return Operation{m, no_answer,
                     OperationDoc{.operation_id = std::move(id),
                                  .tag = "native",
                                  .text = "One line",
                                  .parameters = std::move(params),
                                  .request_body = std::move(body),
                                  .responses = std::move(responses)}};
}

TEST(OpenApiDocument, AssemblyOrdersPathsMethodsResponsesAndMergesSchemas) {
    const ParameterDoc id{"id", "Pending id.",
                          Json{{"type", "integer"}, {"format", "int32"}, {"minimum", 0}}};
    // The table is out of order, and /native/pair is registered twice with different methods,
    // which is allowed and gives one path with both. Several registrations bring the same ApiError
    // schema.
    std::vector<Registration> regs;
    regs.push_back(health_registration());
    regs.push_back({"/native/pair",
                    {op(http::Method::Delete, "disarm",
                        {{204, "Disarmed"},
                         error_response(503, "Native host not enabled"),
                         unauthorized_response()})},
                    {api_error_schema()}});
    regs.push_back({"/native/pending/{id}/deny",
                    {op(http::Method::Post, "deny", {{204, "Denied"}, unauthorized_response()},
                        std::nullopt, {id})},
                    {api_error_schema()}});
    regs.push_back({"/native/pair",
                    {op(http::Method::Get, "status",
                        {{200, "Status", array_of("ApiCodec")}, unauthorized_response()})},
                    {api_codec_schema(), api_error_schema()}});
    regs.push_back({"/library/custom/{id}",
                    {op(http::Method::Delete, "del", {{204, "Gone"}}),
                     op(http::Method::Put, "put", {{200, "Put"}}, std::string("CustomInput"))},
                    {}});
    const Json doc = assemble(regs).document;
    // Paths are sorted by name and carry the /api/v1 prefix that the registrations leave out.
    EXPECT_EQ(keys(doc["paths"]),
              (Keys{"/api/v1/health", "/api/v1/library/custom/{id}", "/api/v1/native/pair",
                    "/api/v1/native/pending/{id}/deny"}));
    // Get comes before delete although delete was registered first, so methods follow a fixed
    // order and not that of the table. On the next path put likewise moves ahead of delete.
    EXPECT_EQ(keys(doc["paths"]["/api/v1/native/pair"]), (Keys{"get", "delete"}));
    EXPECT_EQ(keys(doc["paths"]["/api/v1/library/custom/{id}"]), (Keys{"put", "delete"}));
    const Json& disarm = doc["paths"]["/api/v1/native/pair"]["delete"];
    // Given as 204, 503 and 401, the responses come out sorted by status.
    EXPECT_EQ(keys(disarm["responses"]), (Keys{"204", "401", "503"}));
    EXPECT_FALSE(disarm["responses"]["204"].contains("content"));
    EXPECT_FALSE(disarm.contains("security"));
    // Assembly adds that the parameter is in the path and required; the table gives just its name,
    // description and schema.
    EXPECT_EQ(doc["paths"]["/api/v1/native/pending/{id}/deny"]["post"]["parameters"].dump(),
              R"([{"name":"id","in":"path","description":"Pending id.","required":true,)"
              R"("schema":{"type":"integer","format":"int32","minimum":0}}])");
    EXPECT_EQ(
        doc["paths"]["/api/v1/library/custom/{id}"]["put"]["requestBody"].dump(),
        R"({"content":{"application/json":{"schema":{"$ref":"#/components/schemas/CustomInput"}}},"required":true})");
    EXPECT_EQ(keys(doc["paths"]["/api/v1/library/custom/{id}"]["put"]),
              (Keys{"tags", "summary", "operationId", "requestBody", "responses"}));
    // ApiError is supplied three times and appears once. CustomInput is absent although the put
    // refers to it: the list holds the schemas that registrations bring, and a reference alone
    // adds none.
    EXPECT_EQ(keys(doc["components"]["schemas"]), (Keys{"ApiCodec", "ApiError", "Health"}));
    EXPECT_EQ(keys(doc["components"]), (Keys{"schemas", "securitySchemes"}));
}

TEST(OpenApiDocument, ConstructionRefusesBrokenTables) {
    std::vector<Registration> twice;
    twice.push_back({"/native/pair", {op(http::Method::Get, "a", {{200, "A"}})}, {}});
    // The same method on the same path is refused even with a different operation id, in contrast
    // to the two /native/pair registrations above.
    twice.push_back({"/native/pair", {op(http::Method::Get, "b", {{200, "B"}})}, {}});
    EXPECT_THROW(assemble(twice), std::logic_error);
    // A path has to start with a slash, and a parameter is written in braces: the colon and star
    // forms are refused.
    for (const char* bad : {"native", "/x/:id", "/x/*rest"}) {
        std::vector<Registration> one;
        one.push_back({bad, {op(http::Method::Get, "a", {{200, "A"}})}, {}});
        EXPECT_THROW(assemble(one), std::logic_error) << bad;
    }
}

TEST(OpenApiDocument, CommandTextIsIndentedWithOneNewlineAndStable) {
    const std::string text = openapi_json();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    // With the check above, this means the text ends in exactly one newline.
    EXPECT_NE(text[text.size() - 2], '\n');
    EXPECT_TRUE(text.starts_with("{\n  \"openapi\": \"3.1.0\",\n  \"info\": {\n    \"title\": "));
    EXPECT_NE(text.find("\"bearerAuth\": []"), std::string::npos);
    // Parsing the printed text gives back the assembled document, so the command and the router
    // cannot drift apart unnoticed.
    EXPECT_EQ(Json::parse(text), api_router_parts().document);
    EXPECT_EQ(text, openapi_json());
    // Two separate assemblies must dump the same bytes, or comparing saved output would show
    // changes where there are none.
    EXPECT_EQ(api_router_parts().document.dump(), api_router_parts().document.dump());
}

}  // namespace
}  // namespace strevalix_host::mgmt
