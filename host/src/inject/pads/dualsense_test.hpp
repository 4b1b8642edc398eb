// The dualsense-test command: a virtual DualSense whose left stick sweeps
// and whose Cross button toggles, printing the feedback (rumble, light bar,
// player lights, trigger effects) that the kernel and games send to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "error.hpp"
#include "inject/pads/ds_state.hpp"
#include "inject/pads/uhid_device.hpp"
#include "strevalix/datagram.hpp"

namespace strevalix_host::inject {

struct DualSenseTestOps {
    UhidOpener opener = open_uhid;
    std::chrono::milliseconds settle{800};           // answering the driver's start-up
    std::chrono::milliseconds report_interval{300};  // between input reports
    std::chrono::milliseconds poll{15};              // between servicing passes
    // Standard output.
    std::function<void(std::string_view)> print;
};

// The run's length: the argument after the first "--seconds", 20 when there
// is none or it is not an unsigned decimal number.
std::uint64_t dualsense_test_seconds(std::span<const std::string> args);

// Report n: the left stick's X at 4 + 4n (mod 256), the other stick and
// the triggers at rest, the d-pad released, Cross pressed on odd n.
DsState dualsense_test_report(std::uint64_t n);

// "Led { pad: 0, r: 1, g: 2, b: 3 }", "Trigger { pad: 0, which: 1,
// effect: [33, 1] }" and so on.
std::string hid_output_text(const strevalix::HidOutput& item);

// The command; the pad is removed on every way out.
Result<void> run_dualsense_test(std::span<const std::string> args);
Result<void> run_dualsense_test(std::span<const std::string> args, const DualSenseTestOps& ops);

}  // namespace strevalix_host::inject
