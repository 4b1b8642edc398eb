#include <cstdio>

#include "entry.hpp"
#include "strevalix/log.hpp"
#include "version.hpp"

namespace strevalix_host {

Result<void> real_main(std::span<const std::string> args) {
    if (args.size() == 1 && (args[0] == "--version" || args[0] == "-V" || args[0] == "version")) {
        std::printf("%s\n", VERSION_LINE);
        return {};
    }
    SX_INFO("strevalix_host", fmt::format("{} {} (strevalix_core ABI v{})", PROGRAM_NAME, VERSION, 2));
    if (args.empty()) return err("no command given");
    return errf("unknown command {}", args[0]);
}

}  // namespace strevalix_host
