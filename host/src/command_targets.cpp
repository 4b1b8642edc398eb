// Where each command meets the subsystem that runs it. Until a subsystem is
// part of the build, its command reports that it is not available.
#include <cstdio>
#include "commands.hpp"

#include "gamestream/serve/serve.hpp"
#include "inject/input_test.hpp"
#include "inject/pads/dualsense_test.hpp"
#include "library/library.hpp"
#include "linux/zerocopy/gpu_diagnostics.hpp"
#include "linux/zerocopy/nv12_selftest.hpp"
#include "mgmt/documented_router.hpp"
#include "spike/run.hpp"
#include "strevalix1/host.hpp"
#include "vdisplay/compositor.hpp"

namespace strevalix_host::commands {

Result<void> serve(const ServeOptions& options, std::uint16_t native_port, bool pairing_required,
                   bool gamestream) {
    // The bool parameter has the same name as the namespace. This still compiles because lookup of
    // a name before :: ignores variables.
    return gamestream::serve(options, native_port, pairing_required, gamestream);
}

Result<void> strevalix1_host(const Strevalix1Options& options) {
    return strevalix1::run(options);
}

Result<void> spike(const SpikeOptions& options) {
    return spike::run(options);
}

Result<void> openapi() {
    const std::string text = mgmt::openapi_json();
    // Output to stdout is buffered, so a full disk or a similar failure may show up only at the
    // flush. Checking both calls keeps a cut-off document from being reported as a success.
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) != 0) {
        return err("write OpenAPI document");
    }
    return {};
}

Result<void> probe_compositor() {
    return vdisplay::run_probe_compositor();
}

// The parameter has no name because extra arguments are ignored; it is there to match the
// signature shared by the diagnostic commands.
Result<void> library(std::span<const std::string> /*args*/) {
    return run_library_command();
}

Result<void> input_test(std::span<const std::string> /*args*/) {
    return inject::run_input_test();
}

Result<void> dualsense_test(std::span<const std::string> args) {
    // Alone among the diagnostic commands, this one passes its arguments on, since it has an
    // option of its own, --seconds.
    return inject::run_dualsense_test(args);
}

Result<void> zerocopy_probe(std::span<const std::string> /*args*/) {
    return zerocopy::probe();
}

Result<void> nv12_selftest(std::span<const std::string> /*args*/) {
    // The stream to write to is chosen here and handed to the self-test.
    return zerocopy::nv12_selftest::run(stdout);
}

}  // namespace strevalix_host::commands
