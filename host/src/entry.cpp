#include "entry.hpp"

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "strevalix/log.hpp"
#include "vdisplay/vdisplay.hpp"

namespace strevalix_host {

namespace {

constexpr std::chrono::seconds kWorkerStopLimit{15};

void install_logging() {
    using strevalix::log::Filter;
    std::optional<Filter> filter;
    if (const char* spec = std::getenv("STREVALIX_LOG")) filter = Filter::parse(spec);
    if (!filter) filter = Filter(strevalix::log::Level::Info);
    const char* no_colour = std::getenv("NO_COLOR");
    const bool colour = no_colour == nullptr || no_colour[0] == '\0';
    strevalix::log::install(std::move(*filter), colour);
}

}  // namespace

int entry(int argc, char** argv) {
    install_logging();
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    auto result = real_main(args);
    // Output workers whose outputs were just dropped finish their teardown
    // before the process goes; one that hangs does not keep it alive.
    (void)vdisplay::stop_output_workers(kWorkerStopLimit);
    if (!result) {
        SX_ERROR("strevalix_host", result.error().message());
        return 1;
    }
    return 0;
}

}  // namespace strevalix_host
