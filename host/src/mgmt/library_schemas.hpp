// The document's schemas of the game library's JSON forms: Artwork,
// LaunchSpec, CustomEntry, CustomInput, and the GameEntry of the library
// list.
#pragma once

#include <vector>

#include "mgmt/openapi_schema.hpp"

namespace strevalix_host::mgmt {

Json artwork_schema();
Json launch_spec_schema();
Json custom_entry_schema();
Json custom_input_schema();
Json game_entry_schema();

// What CustomEntry and CustomInput refer to: Artwork, then LaunchSpec.
void append_custom_dependencies(std::vector<NamedSchema>& out);

}  // namespace strevalix_host::mgmt
