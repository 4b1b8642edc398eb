// Building blocks of the management API's OpenAPI 3.1 document: object
// schemas from field lists, references, the shared ApiError and ApiCodec
// schemas, responses, parameters and operations, each written with its
// members in the document's fixed order.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/http.hpp"

namespace strevalix_host::mgmt {

using Json = nlohmann::ordered_json;
// A component schema and its name.
using NamedSchema = std::pair<std::string, Json>;

inline constexpr std::string_view SCHEMA_PREFIX = "#/components/schemas/";

enum class FieldKind {
    Text,
    OptionalText,
    Bool,
    U32,  // also 16-bit
    OptionalU32,
    U64,
    OptionalU64,
    OptionalI64,
    F32,
    List,           // of `ref`
    Named,          // `ref`
    OptionalNamed,  // `ref`
};

struct FieldDoc {
    std::string_view name;
    FieldKind kind = FieldKind::Text;
    std::string_view description = {};
    std::optional<Json> example = std::nullopt;
    std::string_view ref = {};  // the named type of List, Named, OptionalNamed
    // Takes a default value when absent from the input: never required.
    bool defaulted = false;
};

// {"$ref": "#/components/schemas/<name>"[, "description": ...]}.
Json schema_ref(std::string_view name, std::string_view description = {});
// {"type": "array", "items": <ref>}.
Json array_of(std::string_view name);

Json property_schema(const FieldDoc& field);
Json object_schema(std::string_view description, std::span<const FieldDoc> fields);

NamedSchema api_error_schema();
NamedSchema api_codec_schema();

struct ResponseDoc {
    unsigned status = 200;
    std::string description;
    std::optional<Json> schema = std::nullopt;  // no body when absent
};

// A 401 answer of the authentication layer.
ResponseDoc unauthorized_response();
// A documented error answer: ApiError body.
ResponseDoc error_response(unsigned status, std::string description);

struct ParameterDoc {
    std::string name;
    std::string description;
    Json schema;
};

struct OperationDoc {
    std::string operation_id;
    std::string tag;
    // The operation's text: the first line is the summary, the rest (when
    // there is more) the description.
    std::string text;
    std::vector<ParameterDoc> parameters = {};
    // The body type's schema name; none for operations without a body.
    std::optional<std::string> request_body = std::nullopt;
    // The request may come without a body (every member may be left out).
    bool body_optional = false;
    std::vector<ResponseDoc> responses = {};
};

// An `open` operation declares its own empty security requirement: no
// credentials needed.
Json operation_object(const OperationDoc& op, bool open);

// The document's key of a method ("get") and back: the same value yields
// the router's method filter and the document's operation key.
std::string_view method_key(http::Method m);
// Position of a method key in a path item: get, put, post, delete,
// options, head, patch, trace.
int method_rank(http::Method m);

}  // namespace strevalix_host::mgmt
