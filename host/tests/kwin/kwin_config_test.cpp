// kscreen-doctor steps of the KWin back-end: JSON read-back, argument forms,
// warnings, and the primary-output switch with its restore.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kscreen_stub.hpp"
#include "vdisplay/linux/kwin_config.hpp"

namespace {

using namespace strevalix_host::vdisplay;
using kwintest::output_json;

// Checks the code that talks to kscreen-doctor at two levels. The read-back tests hand JSON text
// straight to the parsing functions and compare the returned values. The fixture tests put a
// recording script on PATH, run the refresh and primary-output steps, and compare the exact
// command lines, the returned values and the log lines. The script answers from a canned document,
// so that document and any refusal pattern must be written before the step under test runs, and
// the log capture must already be alive by then.
constexpr const char* kOut = "Virtual-strevalix";

// Joins the elements verbatim, with no quoting or checking, so a test can slip in entries that are
// no proper outputs, such as a bare 3 or an object without a name.
std::string doc(const std::vector<std::string>& outputs) {
    std::string s = "{\"outputs\":[";
    for (std::size_t i = 0; i < outputs.size(); ++i) s += (i ? "," : "") + outputs[i];
    return s + "]}";
}

// The one log line holding MESSAGE; empty when there is none or several.
std::string line_with(const std::vector<std::string>& lines, const std::string& message) {
    std::string found;
    for (const auto& l : lines) {
        if (l.find(message) == std::string::npos) continue;
        // A second match gives up the first one too, so a caller that finds the result non-empty
        // has also proved that the message was logged exactly once.
        if (!found.empty()) return {};
        found = l;
    }
    return found;
}

// Keeps two outcomes apart: a rate that was read but is zero or negative comes back as 0, while a
// document that yields no usable rate gives nullopt. The callers' warnings and fallback values
// depend on that difference.
TEST(KwinReadBack, CurrentModeRefreshFromJson) {
    struct Case {
        std::string json;
        std::optional<std::uint32_t> want;
    };
    // The current mode is listed second, so taking the first entry instead of matching the id
    // would yield 60 rather than 144.
    const std::string modes = R"([{"id":"1","refreshRate":60.0},{"id":"2","refreshRate":143.856}])";
    // Rates are rounded to the nearest whole hertz and clamped to the unsigned 32-bit range:
    // 143.856 gives 144, 59.5 gives 60, -0.4 and -3 give 0, and 1e12 gives 4294967295. An id may
    // be a string or a number on either side, as the 2 and "7" rows show.
    const std::vector<Case> cases{
        {doc({output_json(kOut, true, "\"2\"", modes)}), 144},
        // A numeric current id matches a string id holding the same digits.
        {doc({output_json(kOut, true, "2", modes)}), 144},
        {doc({output_json(kOut, true, "\"7\"", R"([{"id":7,"refreshRate":59.5}])")}), 60},
        {doc({output_json(kOut, true, "1", R"([{"id":1,"refreshRate":-0.4}])")}), 0},
        {doc({output_json(kOut, true, "1", R"([{"id":1,"refreshRate":120}])")}), 120},
        {doc({output_json(kOut, true, "1", R"([{"id":1,"refreshRate":0}])")}), 0},
        {doc({output_json(kOut, true, "1", R"([{"id":1,"refreshRate":-3}])")}), 0},
        {doc({output_json(kOut, true, "1", R"([{"id":1,"refreshRate":1e12}])")}), 4294967295u},
        {doc({output_json(kOut, true, "1", R"([{"id":1,"refreshRate":99999999999}])")}),
         4294967295u},
        // Ids that are no ids.
        {doc({output_json(kOut, true, "-1", R"([{"id":-1,"refreshRate":75}])")}), std::nullopt},
        {doc({output_json(kOut, true, "1.5", R"([{"id":1.5,"refreshRate":75}])")}), std::nullopt},
        {doc({output_json(kOut, true, "null", R"([{"id":null,"refreshRate":75}])")}), std::nullopt},
        // The first matching mode and the first output of the name count.
        {doc({output_json(kOut, true, "3",
                          R"([{"id":"3","refreshRate":90},{"id":3,"refreshRate":30}])")}),
         90},
        {doc({output_json("DP-1", true, "1", R"([{"id":1,"refreshRate":50}])"),
              output_json(kOut, true, "1", R"([{"id":1,"refreshRate":165}])"),
              output_json(kOut, true, "1", R"([{"id":1,"refreshRate":30}])")}),
         165},
        // Wrong types or missing pieces.
        {doc({output_json(kOut, true, "1", R"([{"id":1,"refreshRate":"144"}])")}), std::nullopt},
        {doc({output_json(kOut, true, "1", R"([{"id":2,"refreshRate":144}])")}), std::nullopt},
        {doc({output_json(kOut, true, "1", R"([{"id":1}])")}), std::nullopt},
        {doc({output_json(kOut, true, "1", R"({"id":1})")}), std::nullopt},
        {doc({output_json("Virtual-other", true, "1", R"([{"id":1,"refreshRate":144}])")}),
         std::nullopt},
        {R"({"outputs":{}})", std::nullopt},
        {R"([{"outputs":[]}])", std::nullopt},
        {"kscreen-doctor: no backend", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kwin::current_refresh_from_json(c.json, kOut), c.want) << c.json;
    }
}

TEST(KwinReadBack, EnabledOtherOutputsInArrayOrder) {
    const std::string modes = "[]";
    // Just three entries qualify. The others drop out for having no name, being the streamed
    // output itself, being disabled, carrying the string "true" instead of a boolean, having a
    // numeric name, or not being an object at all. One malformed entry must not end the scan,
    // since valid outputs follow it.
    const std::string json =
        doc({output_json("DP-1", true, "1", modes), R"({"enabled":true})",
             output_json(kOut, true, "1", modes), output_json("eDP-1", false, "1", modes),
             R"({"name":"DP-9","enabled":"true"})", R"({"name":7,"enabled":true})", "3",
             output_json("HDMI-A-1", true, "1", modes), output_json("DP-2", true, "1", modes)});
    EXPECT_EQ(kwin::enabled_other_outputs_from_json(json, kOut),
              (std::vector<std::string>{"DP-1", "HDMI-A-1", "DP-2"}));
    // An unusable document means an empty list rather than an error, so the primary switch then
    // finds nothing to disable.
    for (const std::string bad : {"", "[]", R"({"outputs":{}})", R"({"other":[]})", "nonsense"}) {
        EXPECT_TRUE(kwin::enabled_other_outputs_from_json(bad, kOut).empty()) << bad;
    }
}

// 4294967 * 1000 still fits in 32 bits; 4294968 * 1000 is 4294968000, which is above 4294967295
// and would wrap round to 704 without the clamp.
TEST(KwinReadBack, MillihertzSaturates) {
    EXPECT_EQ(kwin::millihertz(144), 144000u);
    EXPECT_EQ(kwin::millihertz(4294967), 4294967000u);
    EXPECT_EQ(kwin::millihertz(4294968), 4294967295u);
    EXPECT_EQ(kwin::millihertz(4294967295u), 4294967295u);
}

class KscreenDoctorTest : public ::testing::Test {
  protected:
    // Must be declared before tool_, whose constructor changes PATH through it; members are also
    // destroyed in reverse order, so it outlives the stub.
    vdtest::SessionVars vars_;
    kwintest::KscreenStub tool_{vars_};
};

TEST_F(KscreenDoctorTest, CustomRefreshCommandsAndOutcome) {
    struct Case {
        std::uint32_t requested;
        std::string refresh;  // the read-back "refreshRate"; empty: unreadable answer
        std::string fail;     // arguments the stand-in refuses
        // The value returned for pacing, which can differ from the achieved rate in the log: a
        // read-back of 0 returns 1, and an unreadable answer returns 60.
        std::uint32_t want;
        std::string log;  // the expected line's level, message and fields
    };
    // The applied field follows the command that selects the mode, not the one that installs it:
    // refusing addCustomMode still logs applied=true, refusing mode logs applied=false. The
    // pattern "mode" is case-sensitive, so it does not hit addCustomMode.
    const std::vector<Case> cases{
        {144, "143.856", "", 144,
         " INFO strevalix_host::vdisplay::kwin: KWin virtual output: custom refresh applied "
         "output=Virtual-strevalix requested=144 achieved=144"},
        // The mode command failed but the read-back shows the rate: still applied.
        {120, "120", "mode", 120,
         " INFO strevalix_host::vdisplay::kwin: KWin virtual output: custom refresh applied "
         "output=Virtual-strevalix requested=120 achieved=120"},
        {61, "59.5", "", 60,
         " WARN strevalix_host::vdisplay::kwin: KWin virtual output refresh below requested — "
         "pacing the encoder to the achieved rate (custom-mode install rejected? is "
         "kscreen-doctor up to date?) output=Virtual-strevalix requested=61 achieved=60 "
         "applied=true"},
        {90, "0", "addCustomMode", 1,
         " WARN strevalix_host::vdisplay::kwin: KWin virtual output refresh below requested — "
         "pacing the encoder to the achieved rate (custom-mode install rejected? is "
         "kscreen-doctor up to date?) output=Virtual-strevalix requested=90 achieved=0 "
         "applied=true"},
        {100, "", "mode", 60,
         " WARN strevalix_host::vdisplay::kwin: could not read back KWin virtual output refresh "
         "— assuming 60 Hz (is kscreen-doctor installed?) output=Virtual-strevalix "
         "requested=100 applied=false"},
        // The exit status of -j is not consulted.
        {75, "75", "-j", 75,
         " INFO strevalix_host::vdisplay::kwin: KWin virtual output: custom refresh applied "
         "output=Virtual-strevalix requested=75 achieved=75"},
    };
    for (const auto& c : cases) {
        // Calls accumulate in the log file and a refusal pattern stays in force until its file is
        // removed, so both are cleared for each case. Removing a file that does not exist is no
        // error here.
        std::filesystem::remove(tool_.dir() + "/argv.log");
        std::filesystem::remove(tool_.dir() + "/fail");
        // An empty pattern must not be written: grep matches an empty pattern against every line,
        // which would make each invocation fail.
        if (!c.fail.empty()) tool_.fail_when(c.fail);
        // DP-1 comes first with 30 Hz, so a read-back that ignored the output name would report
        // 30.
        tool_.json(
            c.refresh.empty()
                ? "not json"
                : doc({output_json("DP-1", true, "\"1\"", R"([{"id":"1","refreshRate":30}])"),
                       output_json(kOut, true, "\"5\"",
                                   R"([{"id":"5","refreshRate":)" + c.refresh + "}]")}));
        vdtest::LogCapture logs;
        EXPECT_EQ(kwin::set_custom_refresh(kOut, 2560, 1440, c.requested), c.want) << c.requested;
        const std::string hz = std::to_string(c.requested);
        // All three commands run in this order even when an earlier one is refused. The install
        // command takes millihertz, hence the "000" after the hertz figure (144 becomes 144000),
        // while the mode command takes plain hertz.
        EXPECT_EQ(tool_.calls(),
                  (std::vector<std::string>{
                      "output.Virtual-strevalix.addCustomMode.2560.1440." + hz + "000.full|",
                      "output.Virtual-strevalix.mode.2560x1440@" + hz + "|", "-j|"}));
        ASSERT_EQ(logs.lines().size(), 1u) << c.requested;
        // Compares only the tail from the level onwards, so whatever a log line starts with is not
        // pinned.
        EXPECT_TRUE(logs.lines()[0].ends_with(c.log + "\n")) << logs.lines()[0];
    }
}

TEST_F(KscreenDoctorTest, HugeRefreshSaturatesTheMillihertzArgument) {
    // A valid document without outputs is as unreadable as broken text, which is why the call
    // below returns the assumed 60.
    tool_.json("{}");
    vdtest::LogCapture logs;
    EXPECT_EQ(kwin::set_custom_refresh(kOut, 640, 480, 4294968), 60u);
    ASSERT_FALSE(tool_.calls().empty());
    // Only the millihertz argument is clamped; the mode command still carries the requested
    // 4294968 unchanged.
    EXPECT_EQ(tool_.calls()[0], "output.Virtual-strevalix.addCustomMode.640.480.4294967295.full|");
    EXPECT_EQ(tool_.calls()[1], "output.Virtual-strevalix.mode.640x480@4294968|");
}

TEST_F(KscreenDoctorTest, MissingToolFallsBackWithoutFailing) {
    // The directory does not exist and the system directories are off PATH as well, so neither the
    // stub nor an installed kscreen-doctor can be found.
    vars_.set("PATH", tool_.dir() + "/nowhere");
    vdtest::LogCapture logs;
    EXPECT_EQ(kwin::set_custom_refresh(kOut, 1920, 1080, 144), 60u);
    EXPECT_TRUE(kwin::apply_virtual_primary(kOut).empty());
    // One line comes from the refresh step and two from the primary switch, which logs its closing
    // line even though its command could not run and nothing was disabled.
    ASSERT_EQ(logs.lines().size(), 3u);
    EXPECT_NE(logs.lines()[0].find(" WARN strevalix_host::vdisplay::kwin: could not read back KWin "
                                   "virtual output refresh — assuming 60 Hz (is kscreen-doctor "
                                   "installed?) output=Virtual-strevalix requested=144 "
                                   "applied=false"),
              std::string::npos)
        << logs.lines()[0];
    EXPECT_NE(logs.lines()[1].find(" WARN strevalix_host::vdisplay::kwin: KWin: could not set the "
                                   "virtual output primary; client may see only the wallpaper"),
              std::string::npos)
        << logs.lines()[1];
    EXPECT_TRUE(logs.lines()[2].ends_with(
        " INFO strevalix_host::vdisplay::kwin: KWin: streamed output set as the sole desktop "
        "also_disabled=[]\n"))
        << logs.lines()[2];
}

TEST_F(KscreenDoctorTest, PrimarySwitchDisablesTheOtherEnabledOutputsAndRestoreEnablesThem) {
    const std::string m = R"([{"id":"1","refreshRate":60}])";
    // eDP-1 is already off, so it must not enter the returned list; restoring it later would
    // switch on an output that was dark before the session.
    tool_.json(doc({output_json("DP-1", true, "1", m), output_json("eDP-1", false, "1", m),
                    output_json(kOut, true, "1", m), output_json("HDMI-A-1", true, "1", m),
                    output_json("DP-2", true, "1", m)}));
    vdtest::LogCapture logs;
    const auto disabled = kwin::apply_virtual_primary(kOut);
    EXPECT_EQ(disabled, (std::vector<std::string>{"DP-1", "HDMI-A-1", "DP-2"}));
    // The outputs are disabled by one invocation with three arguments, which shows up as a single
    // log line.
    EXPECT_EQ(tool_.calls(),
              (std::vector<std::string>{
                  "output.Virtual-strevalix.primary|", "-j|",
                  "output.DP-1.disable|output.HDMI-A-1.disable|output.DP-2.disable|"}));
    EXPECT_FALSE(line_with(logs.lines(),
                           "KWin: streamed output set as the sole desktop "
                           "also_disabled=[\"DP-1\", \"HDMI-A-1\", \"DP-2\"]")
                     .empty());

    kwin::restore_outputs(disabled);
    ASSERT_EQ(tool_.calls().size(), 4u);
    EXPECT_EQ(tool_.calls()[3], "output.DP-1.enable|output.HDMI-A-1.enable|output.DP-2.enable|");

    // Without names no command may run at all, so the count stays at four.
    kwin::restore_outputs({});
    EXPECT_EQ(tool_.calls().size(), 4u);
}

TEST_F(KscreenDoctorTest, OutputNamesThatKscreenDoctorWouldSplitAreLeftAlone) {
    // "output.DP.1.disable" would reach an output called "DP" with the verb "1".
    tool_.json(
        doc({output_json("DP.1", true, "1", "[]"), output_json("DP-1", true, "1", "[]"),
             output_json("x.primary", true, "1", "[]"), output_json(kOut, true, "1", "[]")}));
    vdtest::LogCapture logs;
    // The two dotted names are enabled and would otherwise qualify. They are left out of the
    // returned list as well as the command, so the restore does not touch them either.
    const auto disabled = kwin::apply_virtual_primary(kOut);
    EXPECT_EQ(disabled, std::vector<std::string>{"DP-1"});
    EXPECT_EQ(tool_.calls().back(), "output.DP-1.disable|");
    for (const char* name : {"DP.1", "x.primary"}) {
        EXPECT_FALSE(line_with(logs.lines(),
                               std::string("KWin: output name cannot be given to kscreen-doctor — "
                                           "leaving that output as it is output=") +
                                   name)
                         .empty())
            << name;
    }
    kwin::restore_outputs(disabled);
    EXPECT_EQ(tool_.calls().back(), "output.DP-1.enable|");
}

TEST_F(KscreenDoctorTest, PrimaryFailureStillDisablesOthersAndLogsBoth) {
    // The pattern matches just the command that sets the primary output; the -j and disable
    // invocations still succeed.
    tool_.fail_when("primary");
    tool_.json(doc({output_json("DP-1", true, "1", "[]"), output_json(kOut, true, "1", "[]")}));
    vdtest::LogCapture logs;
    EXPECT_EQ(kwin::apply_virtual_primary(kOut), std::vector<std::string>{"DP-1"});
    EXPECT_EQ(tool_.calls().back(), "output.DP-1.disable|");
    ASSERT_EQ(logs.lines().size(), 2u);
    EXPECT_NE(logs.lines()[0].find("WARN strevalix_host::vdisplay::kwin: KWin: could not set the "
                                   "virtual output primary"),
              std::string::npos);
    EXPECT_NE(logs.lines()[1].find("also_disabled=[\"DP-1\"]"), std::string::npos);
}

TEST_F(KscreenDoctorTest, NoOtherEnabledOutputRunsNoDisableCommand) {
    tool_.json(doc({output_json(kOut, true, "1", "[]"), output_json("DP-1", false, "1", "[]")}));
    vdtest::LogCapture logs;
    EXPECT_TRUE(kwin::apply_virtual_primary(kOut).empty());
    // The listing is the last command: with nothing to disable, the tool must not be started with
    // an empty argument list.
    EXPECT_EQ(tool_.calls(),
              (std::vector<std::string>{"output.Virtual-strevalix.primary|", "-j|"}));
}

}  // namespace
