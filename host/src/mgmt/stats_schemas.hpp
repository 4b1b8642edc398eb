// The document's schemas of the statistics recorder's JSON: StatsStatus,
// CaptureMeta, Capture, and the StatsSample and StageTiming inside it.
#pragma once

#include <vector>

#include "mgmt/openapi_schema.hpp"

namespace strevalix_host::mgmt {

Json stats_status_schema();
Json capture_meta_schema();
Json capture_schema();

// What Capture refers to: CaptureMeta, StatsSample, StageTiming.
void append_capture_dependencies(std::vector<NamedSchema>& out);

}  // namespace strevalix_host::mgmt
