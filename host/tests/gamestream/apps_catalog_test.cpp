// The apps catalogue: apps.json read strictly, the built-in entries found
// on the PATH, and the game library's titles with their folded ids.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "env_guard.hpp"
#include "gamestream/state/apps.hpp"
#include "library/custom.hpp"
#include "log_capture.hpp"

namespace {

namespace fs = std::filesystem;
namespace gs = strevalix_host::gamestream;
using gs::AppEntry;
using strevalix_host::vdisplay::Compositor;

// Makes the parent directories, then replaces whatever text the file held. The stream is a
// temporary, so it is flushed and closed when the statement ends, and a catalogue built on the
// next line reads the full text. No execute bit is set.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Takes the id without its prefix: "z" here is looked up as "custom:z" in the catalogue. With
// launch false the entry has no launch recipe, and such a title gets no catalogue entry.
strevalix_host::library::CustomEntry custom(std::string id, std::string title, bool launch) {
    strevalix_host::library::CustomEntry e{std::move(id), std::move(title), {}, std::nullopt};
    if (launch) e.launch = strevalix_host::library::LaunchSpec{"command", "true"};
    return e;
}

// Confines the catalogue to one temporary tree: tests drop programs into bin, apps.json into cfg,
// and library titles in through save_custom.
class Catalog : public ::testing::Test {
  protected:
    void SetUp() override {
        env.set("HOME", (tmp.path() / "home").string());
        env.set("STREVALIX_CONFIG_DIR", cfg.string());
        // Unset, so that values from the session running the tests can't steer the lookup out of
        // the temporary tree.
        env.unset("XDG_CONFIG_HOME");
        env.unset("XDG_DATA_HOME");
        // bin is the whole PATH, so a gamescope or steam installed on the machine is not found and
        // a test sees just the programs it wrote.
        env.set("PATH", bin.string());
        fs::create_directories(bin);
        fs::create_directories(cfg);
    }
    void apps_json(const std::string& text) { write(cfg / "apps.json", text); }
    // ASSERT_TRUE needs a void function and, on failure, leaves this helper only; the calling test
    // carries on.
    void custom_entries(const std::vector<strevalix_host::library::CustomEntry>& entries) {
        ASSERT_TRUE(strevalix_host::library::save_custom(entries));
    }

    // Must stay declared ahead of cfg and bin, whose initialisers call tmp.path(); members are
    // initialised in order of declaration.
    sxtest::TempDir tmp;
    sxtest::EnvGuard env;
    fs::path cfg = tmp.path() / "cfg";
    fs::path bin = tmp.path() / "bin";
};

TEST(AppsJson, ElementsAndIdTokens) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<AppEntry> want;
    };
    const AppEntry seven{.title = "t", .id = 7};
    // Ids are judged by how the number is spelt, not by its value: 1.0, 1e3 and -0 drop the
    // element though they equal whole numbers. Plain digits of whatever length are kept modulo
    // 2^32, so 4294967303 (2^32 + 7), 2^64 + 7 and 2^128 + 7 each give 7. A bad id or title costs
    // the element, while a bad cmd or an unknown compositor, such as "Hyprland" or " kde" with its
    // space, just leaves that field unset.
    const std::vector<Case> cases = {
        {"plain", R"([{"id":7,"title":"t"}])", {seven}},
        {"beyond 32 bits", R"([{"id":4294967303,"title":"t"}])", {seven}},
        {"beyond 64 bits", R"([{"id":18446744073709551623,"title":"t"}])", {seven}},
        {"far beyond 64 bits",
         R"([{"id":340282366920938463463374607431768211463,"title":"t"}])",
         {seven}},
        {"zero", R"([{"id":0,"title":"t"}])", {{.title = "t", .id = 0}}},
        {"negative", R"([{"id":-1,"title":"t"}])", {}},
        {"minus zero", R"([{"id":-0,"title":"t"}])", {}},
        {"fraction", R"([{"id":1.0,"title":"t"}])", {}},
        {"exponent", R"([{"id":1e3,"title":"t"}])", {}},
        {"string", R"([{"id":"7","title":"t"}])", {}},
        {"null", R"([{"id":null,"title":"t"}])", {}},
        {"no id", R"([{"title":"t"}])", {}},
        {"title not a string", R"([{"id":7,"title":7}])", {}},
        {"no title", R"([{"id":7}])", {}},
        {"not an object", R"([7,"x",[],null])", {}},
        {"title kept as is, others ignored",
         R"([{"id":7,"title":" a\u0001 ","x":1}])",
         {{.title = " a\x01 ", .id = 7}}},
        {"cmd and compositor",
         R"([{"id":1,"title":"a","cmd":" run x ","compositor":"KWin"},)"
         R"({"id":2,"title":"b","cmd":5,"compositor":"Hyprland"},)"
         R"({"id":3,"title":"c","compositor":7},{"id":4,"title":"d","compositor":"SWAY"},)"
         R"({"id":5,"title":"e","compositor":"gnome"},{"id":6,"title":"f","compositor":"gamescope"},)"
         R"({"id":7,"title":"g","compositor":" kde"}])",
         {{.title = "a", .cmd = " run x ", .id = 1, .compositor = Compositor::Kwin},
          {.title = "b", .id = 2},
          {.title = "c", .id = 3},
          {.title = "d", .id = 4, .compositor = Compositor::Wlroots},
          {.title = "e", .id = 5, .compositor = Compositor::Mutter},
          {.title = "f", .id = 6, .compositor = Compositor::Gamescope},
          {.title = "g", .id = 7}}},
        {"one good one bad", R"([{"id":7,"title":"t"},{"title":"u"}])", {seven}},
        {"duplicate ids kept", R"([{"id":7,"title":"t"},{"id":7,"title":"t"}])", {seven, seven}},
    };
    // A well-formed array yields a value even when each element in it was dropped; the list is
    // then empty.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto apps = gs::parse_apps_json(c.text);
        ASSERT_TRUE(apps.has_value());
        EXPECT_EQ(*apps, c.want);
    }
    // No value at all means the document itself failed: not JSON, text after the array, or a top
    // level that isn't an array.
    for (const char* bad : {"{}", "", "[", "7", "[] x", R"({"id":7,"title":"t"})"}) {
        EXPECT_FALSE(gs::parse_apps_json(bad).has_value()) << bad;
    }
}

TEST(LibraryAppId, FoldedFnv) {
    // The result is 32-bit FNV-1a with the top bit cleared and bit 30 set, which keeps ids within
    // 1073741824 to 2147483647. The empty string shows the fold: the hash's start value 0x811C9DC5
    // becomes 0x411C9DC5, or 1092394437. The last id is one that lands on the very top of the
    // range.
    EXPECT_EQ(gs::library_app_id("steam:570"), 1856715141u);
    EXPECT_EQ(gs::library_app_id(""), 1092394437u);
    EXPECT_EQ(gs::library_app_id("custom:w724205480"), 2147483647u);
}

TEST_F(Catalog, BuiltInEntriesFollowThePath) {
    // Builds the catalogue anew at each call, so the checks below follow the files as they change.
    const auto titles = [] {
        std::vector<std::pair<std::string, std::uint32_t>> out;
        for (const auto& a : gs::catalog()) out.emplace_back(a.title, a.id);
        return out;
    };
    using List = std::vector<std::pair<std::string, std::uint32_t>>;
    EXPECT_EQ(titles(), (List{{"Desktop", 1}}));
    write(bin / "steam", "");
    write(bin / "vkcube", "");
    // vkcube is present too, yet is not listed: both entries depend on gamescope.
    EXPECT_EQ(titles(), (List{{"Desktop", 1}})) << "no gamescope, no Steam";
    // A link to a regular file counts; a directory does not; no execute bit
    // is needed.
    write(tmp.path() / "real-gamescope", "");
    fs::create_symlink(tmp.path() / "real-gamescope", bin / "gamescope");
    // With a directory in its place vkcube drops out, leaving Desktop and Steam.
    fs::remove(bin / "vkcube");
    fs::create_directories(bin / "vkcube");
    const auto apps = gs::catalog();
    ASSERT_EQ(apps.size(), 2u);
    EXPECT_EQ(apps[1], (AppEntry{.title = "Steam",
                                 .cmd = "steam -gamepadui",
                                 .id = 2,
                                 .compositor = Compositor::Gamescope}));
    fs::remove(bin / "vkcube");
    write(bin / "vkcube", "");
    EXPECT_EQ(titles(), (List{{"Desktop", 1}, {"Steam", 2}, {"vkcube (test)", 3}}));
    // Removes the link, not its target; the name must be free before another link can be made
    // there.
    fs::remove(bin / "gamescope");
    fs::create_symlink(tmp.path() / "missing", bin / "gamescope");
    EXPECT_EQ(titles(), (List{{"Desktop", 1}})) << "a dangling link is no file";
}

TEST_F(Catalog, WhichSplitsThePathKeepingEmptyComponents) {
    const fs::path work = tmp.path() / "work";
    write(work / "prog", "");
    write(bin / "other", "");
    // The working directory belongs to the whole process, so it is put back at the end. The checks
    // between are EXPECTs, which don't return early and skip that.
    const fs::path before = fs::current_path();
    fs::current_path(work);
    struct Case {
        std::string path;
        const char* name;
        bool want;
    };
    // An empty component stands for the current directory, where prog lies. "/nonexistent::/x"
    // splits into "/nonexistent", "" and "/x" and finds it; with a single colon there is no empty
    // part and the search fails. An empty PATH is one empty component.
    const std::vector<Case> cases = {
        {bin.string(), "other", true},
        {bin.string(), "prog", false},
        {":" + bin.string(), "prog", true},
        {bin.string() + ":", "prog", true},
        {"/nonexistent::/x", "prog", true},
        {"/nonexistent:/x", "prog", false},
        {"", "prog", true},
    };
    for (const auto& c : cases) {
        env.set("PATH", c.path);
        EXPECT_EQ(gs::which(c.name), c.want) << c.path << " " << c.name;
    }
    // Unset differs from empty: nothing is searched, although prog is still in the current
    // directory.
    env.unset("PATH");
    EXPECT_FALSE(gs::which("prog"));
    fs::current_path(before);
}

TEST_F(Catalog, FileReplacesTheBuiltInEntriesOrWarns) {
    write(bin / "gamescope", "");
    write(bin / "steam", "");
    const std::string path = (cfg / "apps.json").string();
    struct Case {
        const char* text;
        std::vector<std::uint32_t> ids;
        const char* warning;  // empty: none
    };
    // Every file that is there but not used whole gets a line naming it.
    const Case cases[] = {
        {R"([{"id":7,"title":"t"}])", {7}, ""},
        {R"([{"id":7,"title":"t"},{"title":"no id"}])", {7}, "apps.json entries skipped"},
        {"[]", {1, 2}, "apps.json parsed to zero entries — using defaults"},
        {R"([{"id":-1,"title":"t"}])", {1, 2}, "apps.json parsed to zero entries — using defaults"},
        {R"({"id":7,"title":"t"})", {1, 2}, "apps.json malformed — using defaults"},
        {"[", {1, 2}, "apps.json malformed — using defaults"},
        {"\xff", {1, 2}, "apps.json is not UTF-8 text — using defaults"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        apps_json(c.text);
        // Created before the catalogue is built and anew for each case, so the counts cover this
        // case's lines alone.
        sxtest::LogCapture logs;
        std::vector<std::uint32_t> ids;
        for (const auto& a : gs::catalog()) ids.push_back(a.id);
        EXPECT_EQ(ids, c.ids);
        if (*c.warning) {
            ASSERT_EQ(logs.count(c.warning), 1u);
            EXPECT_TRUE(logs.saw(path));
            EXPECT_TRUE(logs.saw("strevalix_host::gamestream::apps"));
        } else {
            EXPECT_TRUE(logs.lines().empty());
        }
    }
    fs::remove(cfg / "apps.json");
    {
        sxtest::LogCapture logs;
        EXPECT_EQ(gs::catalog().size(), 2u) << "missing: built-in entries, silently";
        EXPECT_TRUE(logs.lines().empty());
    }
    // A directory under the file's name exists but can't be read as a file, which sets it apart
    // from the silent missing case.
    fs::create_directories(cfg / "apps.json");
    sxtest::LogCapture logs;
    EXPECT_EQ(gs::catalog().size(), 2u) << "unreadable: built-in entries";
    EXPECT_EQ(logs.count("apps.json unreadable — using defaults"), 1u);
    EXPECT_TRUE(logs.saw(path));
}

TEST_F(Catalog, LibraryTitlesAfterTheBaseWithUnusedIds) {
    const std::uint32_t zed = gs::library_app_id("custom:z");
    // The file claims two ids that library titles hash to, Zed's own and 2147483647, to force both
    // kinds of collision.
    apps_json(R"([{"id":)" + std::to_string(zed) +
              R"(,"title":"Zed's twin"},{"id":2147483647,"title":"top"}])");
    custom_entries({custom("z", "Zed", true), custom("none", "No recipe", false),
                    custom("w724205480", "Wraps", true), custom("y", "Another", true)});
    const auto apps = gs::catalog();
    ASSERT_EQ(apps.size(), 5u);
    EXPECT_EQ(apps[0].id, zed);
    EXPECT_EQ(apps[1].id, 2147483647u);
    // The library in title order: Another, Wraps, Zed.
    EXPECT_EQ(apps[2], (AppEntry{.title = "Another",
                                 .library_id = "custom:y",
                                 .id = gs::library_app_id("custom:y")}));
    // Its hash 2147483647 is taken by "top", and the next id wraps to the bottom of the range,
    // 1073741824, instead of leaving it.
    EXPECT_EQ(apps[3],
              (AppEntry{.title = "Wraps", .library_id = "custom:w724205480", .id = 1073741824u}));
    EXPECT_EQ(apps[4].title, "Zed");
    // Zed moves one up from its taken id. Were that id the top of the range, the wrap would meet
    // 1073741824, already given to Wraps, and go on to 1073741825.
    EXPECT_EQ(apps[4].id, zed == 2147483647u ? 1073741825u : zed + 1);

    EXPECT_EQ(gs::by_id(zed)->title, "Zed's twin") << "the first entry with an id wins";
    EXPECT_EQ(gs::by_id(1073741824u)->library_id, "custom:w724205480");
    // Desktop's id is unknown here, since the file replaced the built-in entries.
    EXPECT_FALSE(gs::by_id(1).has_value());
    EXPECT_FALSE(gs::by_id(gs::library_app_id("custom:none")).has_value());
}

TEST_F(Catalog, EveryBuildReadsAfresh) {
    // Only Desktop so far. The files written next must show up in the second build, which a list
    // kept from this call would miss.
    EXPECT_EQ(gs::catalog().size(), 1u);
    apps_json(R"([{"id":9,"title":"nine"}])");
    custom_entries({custom("a", "A", true)});
    const auto apps = gs::catalog();
    ASSERT_EQ(apps.size(), 2u);
    EXPECT_EQ(apps[0], (AppEntry{.title = "nine", .id = 9}));
    EXPECT_EQ(apps[1].library_id, "custom:a");
}

}  // namespace
