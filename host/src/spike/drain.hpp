// Moving finished access units from the encoder to the output file and,
// when there is one, through the loopback check.
#pragma once

#include "encode/encoder.hpp"
#include "error.hpp"
#include "spike/counters.hpp"
#include "spike/loopback.hpp"
#include "spike/output_file.hpp"

namespace strevalix_host::spike {

// Takes every access unit the encoder has ready, in order: each is written
// to the file, counted and, with a loopback, verified.
Result<void> drain_encoder(Encoder& encoder, OutputFile& out, Loopback* loopback,
                           SpikeCounters& counters);

}  // namespace strevalix_host::spike
