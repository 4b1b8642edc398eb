/*
 * Turns a parsed JSON value into the typed request bodies, with one reader for each body type. A
 * reader passes StructMembers::read a list of member names and then picks the members by their
 * index in that list, so names and indices have to change together. The first step that fails ends
 * the reader, and its error goes back to the caller. CustomInput's reader hands its nested values
 * on to the readers of Artwork and LaunchSpec.
 */
#include "mgmt/bodies.hpp"

namespace strevalix_host::mgmt {

// Expands to two statements and declares var in the enclosing scope, so it can't be the unbraced
// body of an if. Commas in expr must sit inside parentheses; braces alone don't shield them from
// the preprocessor.
#define SX_TRY(var, expr) \
    auto var = (expr);    \
    if (!var) return std::unexpected(std::move(var.error()))

BodyResult<ArmNativePairing> BodyReader<ArmNativePairing>::read(const JsonValue& v) {
    SX_TRY(m, StructMembers::read(v, "ArmNativePairing", {"ttl_secs", "fingerprint"}));
    SX_TRY(ttl, read_optional_u32((*m)[0]));
    SX_TRY(fingerprint, read_optional_text((*m)[1]));
    return ArmNativePairing{*ttl, std::move(*fingerprint)};
}

BodyResult<SubmitPin> BodyReader<SubmitPin>::read(const JsonValue& v) {
    // The array form may leave the handshake out, as the object form may.
    const bool pin_alone = v.json().is_array() && v.json().size() == 1;
    SX_TRY(m, pin_alone ? StructMembers::read(v, "SubmitPin", {"pin"})
                        : StructMembers::read(v, "SubmitPin", {"pin", "handshake"}));
    SX_TRY(pin_value, m->required(0));
    SX_TRY(pin, read_text(*pin_value));
    // The one-name list has no index 1, so a lone PIN must not look there and passes an absent
    // handshake instead.
    SX_TRY(handshake, read_optional_text(pin_alone ? std::nullopt : (*m)[1]));
    return SubmitPin{std::move(*pin), std::move(*handshake)};
}

BodyResult<ApprovePending> BodyReader<ApprovePending>::read(const JsonValue& v) {
    SX_TRY(m, StructMembers::read(v, "ApprovePending", {"name"}));
    SX_TRY(name, read_optional_text((*m)[0]));
    return ApprovePending{std::move(*name)};
}

BodyResult<Artwork> BodyReader<Artwork>::read(const JsonValue& v) {
    SX_TRY(m, StructMembers::read(v, "Artwork", {"portrait", "hero", "logo", "header"}));
    Artwork art;
    // Same order as the names above, which is all that ties a name to its field: i = 2 reads
    // "logo" into art.logo.
    std::optional<std::string>* slots[] = {&art.portrait, &art.hero, &art.logo, &art.header};
    for (std::size_t i = 0; i < 4; ++i) {
        SX_TRY(text, read_optional_text((*m)[i]));
        *slots[i] = std::move(*text);
    }
    return art;
}

BodyResult<LaunchSpec> BodyReader<LaunchSpec>::read(const JsonValue& v) {
    SX_TRY(m, StructMembers::read(v, "LaunchSpec", {"kind", "value"}));
    SX_TRY(kind_value, m->required(0));
    SX_TRY(kind, read_text(*kind_value));
    SX_TRY(value_value, m->required(1));
    SX_TRY(value, read_text(*value_value));
    return LaunchSpec{std::move(*kind), std::move(*value)};
}

BodyResult<CustomInput> BodyReader<CustomInput>::read(const JsonValue& v) {
    SX_TRY(m, StructMembers::read(v, "CustomInput", {"title", "art", "launch"}));
    CustomInput in;
    SX_TRY(title_value, m->required(0));
    SX_TRY(title, read_text(*title_value));
    in.title = std::move(*title);
    // Presence is tested before the dereference, and a null leaves the default Artwork without
    // reaching its reader.
    if ((*m)[1] && !(*m)[1]->json().is_null()) {
        SX_TRY(art, BodyReader<Artwork>::read(*(*m)[1]));
        in.art = std::move(*art);
    }
    if ((*m)[2] && !(*m)[2]->json().is_null()) {
        SX_TRY(launch, BodyReader<LaunchSpec>::read(*(*m)[2]));
        in.launch = std::move(*launch);
    }
    return in;
}

#undef SX_TRY

}  // namespace strevalix_host::mgmt
