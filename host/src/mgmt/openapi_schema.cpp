/*
 * Turns small tables about fields and operations into the JSON of an OpenAPI document.
 * object_schema builds a type from its fields through property_schema, which writes a $ref for
 * named types and takes the JSON type of plain ones from shape_of. operation_object does the same
 * for one operation, and method_key and method_rank give its key and its place among the methods
 * of a path. Names in references are not checked here, so whoever uses one must also supply the
 * schema of that name.
 */
#include "mgmt/openapi_schema.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

namespace strevalix_host::mgmt {

namespace {

// `type` is Json and not text because nullable kinds need an array such as ["integer", "null"].
// `minimum` asks for a lower bound of 0. `required` speaks for the kind alone; is_required also
// weighs the field's `defaulted` flag.
struct KindShape {
    Json type;
    std::string_view format;
    bool minimum = false;
    bool required = true;
};

KindShape shape_of(FieldKind kind) {
    const Json nullable_int = Json::array({"integer", "null"});
    switch (kind) {
        case FieldKind::Text:
            return {"string", {}, false, true};
        case FieldKind::OptionalText:
            return {Json::array({"string", "null"}), {}, false, false};
        case FieldKind::Bool:
            return {"boolean", {}, false, true};
        case FieldKind::U32:
            // The unsigned kinds carry the signed format names and express their sign through the
            // minimum: U32 becomes integer, int32, minimum 0.
            return {"integer", "int32", true, true};
        case FieldKind::OptionalU32:
            return {nullable_int, "int32", true, false};
        case FieldKind::U64:
            return {"integer", "int64", true, true};
        case FieldKind::OptionalU64:
            return {nullable_int, "int64", true, false};
        case FieldKind::OptionalI64:
            // The one integer kind without a minimum, since its values may be negative.
            return {nullable_int, "int64", false, false};
        case FieldKind::F32:
            return {"number", "float", false, true};
        case FieldKind::List:
        case FieldKind::Named:
            // The type stays null because property_schema returns for the reference kinds before
            // it would read it; only `required` is used from these rows.
            return {nullptr, {}, false, true};
        case FieldKind::OptionalNamed:
            return {nullptr, {}, false, false};
    }
    // Reached only for a value that no case names. With no default label, a compiler can warn when
    // a new kind is not handled above.
    return {};
}

bool is_required(const FieldDoc& f) {
    return shape_of(f.kind).required && !f.defaulted;
}

}  // namespace

Json schema_ref(std::string_view name, std::string_view description) {
    Json r;
    r["$ref"] = fmt::format("{}{}", SCHEMA_PREFIX, name);
    if (!description.empty()) r["description"] = std::string(description);
    return r;
}

Json array_of(std::string_view name) {
    Json a;
    a["type"] = "array";
    a["items"] = schema_ref(name);
    return a;
}

Json property_schema(const FieldDoc& f) {
    // The three reference kinds return from this switch, so an `example` set on such a field is
    // not written.
    switch (f.kind) {
        case FieldKind::Named:
            return schema_ref(f.ref, f.description);
        case FieldKind::OptionalNamed: {
            Json p;
            // The description goes to the reference branch, giving "oneOf" with {"type": "null"}
            // first and the $ref with its description second.
            p["oneOf"] = Json::array({Json{{"type", "null"}}, schema_ref(f.ref, f.description)});
            return p;
        }
        case FieldKind::List: {
            Json p = array_of(f.ref);
            if (!f.description.empty()) p["description"] = std::string(f.description);
            return p;
        }
        default:
            break;
    }
    const KindShape shape = shape_of(f.kind);
    Json p;
    p["type"] = shape.type;
    if (!shape.format.empty()) p["format"] = std::string(shape.format);
    if (!f.description.empty()) p["description"] = std::string(f.description);
    if (f.example) p["example"] = *f.example;
    if (shape.minimum) p["minimum"] = 0;
    return p;
}

Json object_schema(std::string_view description, std::span<const FieldDoc> fields) {
    Json s;
    s["type"] = "object";
    if (!description.empty()) s["description"] = std::string(description);
    Json required = Json::array();
    std::map<std::string, Json> properties;  // byte order of the names
    for (const auto& f : fields) {
        if (is_required(f)) required.push_back(std::string(f.name));
        // Field names must be unique: emplace keeps the first schema for a repeated name, while a
        // required name would be listed twice.
        properties.emplace(std::string(f.name), property_schema(f));
    }
    if (!required.empty()) s["required"] = std::move(required);
    if (!properties.empty()) {
        Json props = Json::object();
        for (auto& [name, schema] : properties) props[name] = std::move(schema);
        s["properties"] = std::move(props);
    }
    return s;
}

NamedSchema api_error_schema() {
    const FieldDoc fields[] = {{.name = "error", .kind = FieldKind::Text}};
    return {"ApiError", object_schema("Error envelope for every non-2xx response.", fields)};
}

// Written by hand because no FieldKind yields an "enum".
NamedSchema api_codec_schema() {
    Json s;
    s["type"] = "string";
    s["description"] = "Video codec identifier.";
    s["enum"] = Json::array({"h264", "h265", "av1"});
    return {"ApiCodec", std::move(s)};
}

ResponseDoc unauthorized_response() {
    return error_response(401, "Missing or invalid bearer token");
}

// Refers to ApiError, so a registration that uses this, or unauthorized_response, also needs
// api_error_schema among its schemas.
ResponseDoc error_response(unsigned status, std::string description) {
    return ResponseDoc{status, std::move(description), schema_ref("ApiError")};
}

Json operation_object(const OperationDoc& op, bool open) {
    Json o;
    o["tags"] = Json::array({op.tag});
    // The first line of the text is the summary and the rest the description: "Unpair a native
    // client\nRemoves..." gives the summary "Unpair a native client". Without a line break, substr
    // takes the whole text as the summary and no description is written.
    const auto nl = op.text.find('\n');
    o["summary"] = op.text.substr(0, nl);
    if (nl != std::string::npos) o["description"] = op.text.substr(nl + 1);
    o["operationId"] = op.operation_id;
    if (!op.parameters.empty()) {
        Json params = Json::array();
        for (const auto& p : op.parameters) {
            Json j;
            j["name"] = p.name;
            j["in"] = "path";
            j["description"] = p.description;
            // Every parameter is written as a path parameter, and OpenAPI demands that those be
            // required.
            j["required"] = true;
            j["schema"] = p.schema;
            params.push_back(std::move(j));
        }
        o["parameters"] = std::move(params);
    }
    if (op.request_body) {
        Json body;
        body["content"]["application/json"]["schema"] = schema_ref(*op.request_body);
        body["required"] = !op.body_optional;
        o["requestBody"] = std::move(body);
    }
    std::map<std::string, Json> responses;  // byte order of the status texts
    for (const auto& r : op.responses) {
        Json j;
        j["description"] = r.description;
        if (r.schema) j["content"]["application/json"]["schema"] = *r.schema;
        // Three digits make byte order equal to numeric order. If a status is listed twice, the
        // first entry stays and the later one is dropped.
        responses.emplace(fmt::format("{:03}", r.status), std::move(j));
    }
    Json resp = Json::object();
    for (auto& [status, j] : responses) resp[status] = std::move(j);
    o["responses"] = std::move(resp);
    // An empty requirement object means that no credentials are needed, and it overrides the
    // document's own security setting. When `open` is false the key is left out and that setting
    // applies.
    if (open) o["security"] = Json::array({Json::object()});
    return o;
}

// Path items use lower-case method names as keys. A method without a case of its own falls to
// "trace".
std::string_view method_key(http::Method m) {
    switch (m) {
        case http::Method::Get:
            return "get";
        case http::Method::Put:
            return "put";
        case http::Method::Post:
            return "post";
        case http::Method::Delete:
            return "delete";
        case http::Method::Options:
            return "options";
        case http::Method::Head:
            return "head";
        case http::Method::Patch:
            return "patch";
        default:
            return "trace";
    }
}

// The rank is the key's position, from 0 for get through 3 for delete to 7 for trace. A key newly
// added to method_key must be added to this list too, or it would rank 8, past the end.
int method_rank(http::Method m) {
    static constexpr std::string_view order[] = {"get",     "put",  "post",  "delete",
                                                 "options", "head", "patch", "trace"};
    const auto key = method_key(m);
    return static_cast<int>(std::find(std::begin(order), std::end(order), key) - std::begin(order));
}

}  // namespace strevalix_host::mgmt
