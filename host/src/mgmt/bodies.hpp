// The request bodies of the management API and their readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "library/custom.hpp"
#include "library/model.hpp"
#include "mgmt/api_json.hpp"

namespace strevalix_host::mgmt {

using library::Artwork;
using library::CustomInput;
using library::LaunchSpec;

// Opens a native pairing window; both members may be missing or null. The
// array form holds them in this order.
struct ArmNativePairing {
    std::optional<std::uint32_t> ttl_secs;
    std::optional<std::string> fingerprint;
    bool operator==(const ArmNativePairing&) const = default;
};

// Approves a knocking device; no name keeps the one it knocked with.
struct ApprovePending {
    std::optional<std::string> name;
    bool operator==(const ApprovePending&) const = default;
};

// The PIN a Moonlight client shows while it pairs, and optionally the id
// of the waiting handshake it is for; the array form holds them in this
// order.
struct SubmitPin {
    std::string pin;
    std::optional<std::string> handshake;
    bool operator==(const SubmitPin&) const = default;
};

template <>
struct BodyReader<SubmitPin> {
    static BodyResult<SubmitPin> read(const JsonValue& v);
};
template <>
struct BodyReader<ArmNativePairing> {
    static BodyResult<ArmNativePairing> read(const JsonValue& v);
};
template <>
struct BodyReader<ApprovePending> {
    static BodyResult<ApprovePending> read(const JsonValue& v);
};
template <>
struct BodyReader<Artwork> {
    static BodyResult<Artwork> read(const JsonValue& v);
};
template <>
struct BodyReader<LaunchSpec> {
    static BodyResult<LaunchSpec> read(const JsonValue& v);
};
// `art` absent: empty artwork; `launch` absent or null: none.
template <>
struct BodyReader<CustomInput> {
    static BodyResult<CustomInput> read(const JsonValue& v);
};

}  // namespace strevalix_host::mgmt
