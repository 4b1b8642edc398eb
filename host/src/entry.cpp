#include "entry.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "capture/linux/gpu_frame_importer.hpp"
#include "capture/linux/zero_copy_hooks.hpp"
#include "encode/encoder_choice.hpp"
#include "strevalix/log.hpp"
#include "vdisplay/vdisplay.hpp"

namespace strevalix_host {

namespace {

constexpr std::chrono::seconds kWorkerStopLimit{15};

// Set by note_host_stopped; main thread only.
bool host_stopped = false;

void install_logging() {
    using strevalix::log::Filter;
    std::optional<Filter> filter;
    if (const char* spec = std::getenv("STREVALIX_LOG")) filter = Filter::parse(spec);
    if (!filter) filter = Filter(strevalix::log::Level::Info);
    // Colour only for a person at a terminal: never into a file or a pipe,
    // and never when NO_COLOR says so.
    const char* no_colour = std::getenv("NO_COLOR");
    const bool colour =
        (no_colour == nullptr || no_colour[0] == '\0') && ::isatty(STDERR_FILENO) == 1;
    strevalix::log::install(std::move(*filter), colour);
}

// Capture streams with zero-copy on start the GPU importer, and hand LINEAR
// dmabufs to VAAPI when that is the zero-copy encoder.
void install_zero_copy_hooks() {
    capture::pw::set_zero_copy_hooks(
        {&capture::pw::GpuFrameImporter::start, &linux_zero_copy_is_vaapi});
}

}  // namespace

int entry(int argc, char** argv) {
    install_logging();
    install_zero_copy_hooks();
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    auto result = real_main(args);
    // Output workers whose outputs were just dropped finish their teardown
    // before the process goes; one that hangs does not keep it alive.
    (void)vdisplay::stop_output_workers(kWorkerStopLimit);
    if (!result) {
        // The reason the program ends is written whatever the filter lets
        // through: a filter that names one module would otherwise end the
        // run without a word.
        strevalix::log::write(strevalix::log::Level::Error, "strevalix_host",
                              result.error().message());
        return 1;
    }
    if (host_stopped) SX_INFO("strevalix_host", "strevalix-host stopped");
    return 0;
}

void note_host_stopped() {
    host_stopped = true;
}

}  // namespace strevalix_host
