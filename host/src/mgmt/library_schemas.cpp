/*
 * Builds the schemas of the game library's JSON, each from a local table of FieldDoc rows handed
 * to object_schema. A row's kind decides the type that is written and, with `defaulted`, whether
 * the name goes into "required". Artwork and LaunchSpec are referred to by name and not written
 * inline, so a document that uses the entry schemas has to carry those two as well;
 * append_custom_dependencies supplies them.
 */
#include "mgmt/library_schemas.hpp"

namespace strevalix_host::mgmt {

// Every row is OptionalText, so nothing is required: object_schema leaves the "required" key out
// and an empty object satisfies the schema.
Json artwork_schema() {
    const FieldDoc fields[] = {
        {.name = "portrait",
         .kind = FieldKind::OptionalText,
         .description =
             "Vertical capsule / poster (Steam `library_600x900.jpg`). Best for a grid."},
        {.name = "hero",
         .kind = FieldKind::OptionalText,
         .description = "Wide background (Steam `library_hero.jpg`)."},
        {.name = "logo",
         .kind = FieldKind::OptionalText,
         .description = "Transparent title logo (Steam `logo.png`)."},
        {.name = "header",
         .kind = FieldKind::OptionalText,
         .description = "Horizontal header (Steam `header.jpg`) — the universal fallback."},
    };
    return object_schema(
        "Cover art for a title. All fields are URLs (the Steam CDN for Steam titles, "
        "user-supplied for\ncustom). The client prefers `portrait` for a grid and falls back to "
        "`header` when a title has\nno 600×900 capsule (common for older Steam apps).",
        fields);
}

// Both fields are required. The two kinds are named in the description only and no enum is
// written, so the schema itself accepts other strings.
Json launch_spec_schema() {
    const FieldDoc fields[] = {
        {.name = "kind",
         .kind = FieldKind::Text,
         .description = "`\"steam_appid\"` or `\"command\"`.",
         .example = Json("steam_appid")},
        {.name = "value",
         .kind = FieldKind::Text,
         .description = "The appid (for `steam_appid`) or the shell command (for `command`)."},
    };
    return object_schema(
        "How the host launches a title: a library title with one is a GameStream app a client "
        "can start. Kept\nopen-ended so new stores slot in: `steam_appid` → `steam "
        "steam://rungameid/<value>`;\n`command` → run `<value>` nested in a gamescope session.",
        fields);
}

namespace {

// `art` a plain reference that may be left out (and, in a request, be
// null), `launch` null or a reference; neither carries a description.
const FieldDoc ART_FIELD = {
    .name = "art", .kind = FieldKind::Named, .ref = "Artwork", .defaulted = true};
// Here the kind alone keeps the field out of "required"; ART_FIELD depends on `defaulted` for
// that, because Named counts as required.
const FieldDoc ART_INPUT_FIELD = {
    .name = "art", .kind = FieldKind::OptionalNamed, .ref = "Artwork", .defaulted = true};
const FieldDoc LAUNCH_FIELD = {
    .name = "launch", .kind = FieldKind::OptionalNamed, .ref = "LaunchSpec"};

}  // namespace

Json custom_entry_schema() {
    // Gives "required" as id, title: ART_FIELD drops out by its flag and LAUNCH_FIELD by its kind.
    const FieldDoc fields[] = {
        {.name = "id",
         .kind = FieldKind::Text,
         .description =
             "Host-assigned, stable for the life of the entry (the `{id}` in the CRUD path)."},
        {.name = "title", .kind = FieldKind::Text},
        ART_FIELD,
        LAUNCH_FIELD,
    };
    return object_schema(
        "A user-added title, kept in `library.json` in the host's configuration directory\n"
        "(`~/.config/strevalix/library.json` by default). Same shape the API returns and takes.",
        fields);
}

Json custom_input_schema() {
    // Only title is required. No row for `id` means it is undocumented, not forbidden:
    // object_schema writes nothing that rules out extra keys.
    const FieldDoc fields[] = {
        {.name = "title", .kind = FieldKind::Text},
        ART_INPUT_FIELD,
        LAUNCH_FIELD,
    };
    return object_schema(
        "Request body to create or replace a custom entry (no `id` — the host owns it).", fields);
}

Json game_entry_schema() {
    // `art` is spelled out here without `defaulted`, so unlike in CustomEntry it is required, and
    // the list reads id, store, title, art. The description of `launch` ends up beside the $ref
    // inside "oneOf", not on the property itself.
    const FieldDoc fields[] = {
        {.name = "id",
         .kind = FieldKind::Text,
         .description = "Stable, store-qualified id: `steam:<appid>` or `custom:<id>`.",
         .example = Json("steam:570")},
        {.name = "store",
         .kind = FieldKind::Text,
         .description = "Which store surfaced it: `\"steam\"` or `\"custom\"`.",
         .example = Json("steam")},
        {.name = "title", .kind = FieldKind::Text},
        {.name = "art", .kind = FieldKind::Named, .ref = "Artwork"},
        {.name = "launch",
         .kind = FieldKind::OptionalNamed,
         .description = "How the host would launch it, when known.",
         .ref = "LaunchSpec"},
    };
    return object_schema(
        "One title in the unified library, regardless of which store it came from.", fields);
}

// Appends without looking for names already in `out`; a second call on the same vector leaves both
// schemas there twice.
void append_custom_dependencies(std::vector<NamedSchema>& out) {
    out.emplace_back("Artwork", artwork_schema());
    out.emplace_back("LaunchSpec", launch_spec_schema());
}

}  // namespace strevalix_host::mgmt
