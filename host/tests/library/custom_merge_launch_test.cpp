/*
 * Tests how custom library entries are found, parsed, saved and edited, how lists from several
 * stores are merged, and how an entry becomes a running command. The file tests work in a private
 * temporary home: they put bytes at the path the environment selects, call the loader, saver or
 * editor, then compare both the returned list and the bytes left on disk. The launch tests go
 * further, saving an entry, looking it up by its prefixed id and starting it. The started shell
 * runs on its own, so those tests poll for files it writes instead of waiting for a return value.
 */
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <thread>

#include "fixture.hpp"
#include "library/art_cache.hpp"
#include "library/custom.hpp"
#include "library/library.hpp"
#include "library/text.hpp"
#include "log_capture.hpp"
#include "state_files.hpp"
#include "util/session_store.hpp"

using namespace strevalix_host::library;

using CustomTest = LibraryHome;

// Each step changes one variable, which shows the precedence: STREVALIX_CONFIG_DIR is used as it
// stands, XDG_CONFIG_HOME gets "strevalix" appended, and HOME gets ".config/strevalix".
TEST_F(CustomTest, FileLocationIsTheHostConfigDir) {
    EXPECT_EQ(custom_file_path(), home / ".config/strevalix/library.json");
    env.set("XDG_CONFIG_HOME", "/d");
    EXPECT_EQ(custom_file_path(), fs::path("/d/strevalix/library.json"));
    env.set("STREVALIX_CONFIG_DIR", "/srv/sx");
    EXPECT_EQ(custom_file_path(), fs::path("/srv/sx/library.json"));
    env.unset("STREVALIX_CONFIG_DIR");
    // Set but empty is not the same as unset: HOME still has a value here, yet the path falls to
    // the current directory instead of ~/.config.
    env.set("XDG_CONFIG_HOME", "");
    EXPECT_EQ(custom_file_path(), fs::current_path() / "strevalix/library.json");
    env.unset("XDG_CONFIG_HOME");
    env.unset("HOME");
    EXPECT_EQ(custom_file_path(), fs::current_path() / "strevalix/library.json");
}

// The library's state files go to the configuration directory the token
// and identity use, created owner-only.
TEST_F(CustomTest, StateFilesShareTheOwnerOnlyConfigDir) {
    // Neither this directory nor its parent exists yet, so a single save has to create two levels.
    // The modes of both are checked below.
    const fs::path cfg = tmp.path() / "cfg" / "strevalix";
    env.set("STREVALIX_CONFIG_DIR", cfg.string());
    ASSERT_TRUE(save_custom({CustomEntry{"1", "One", {}, std::nullopt}}));
    EXPECT_TRUE(fs::exists(cfg / "library.json"));
    EXPECT_FALSE(fs::exists(home / ".config"));
    struct stat st {};
    ASSERT_EQ(::stat((cfg / "library.json").c_str(), &st), 0);
    // The mask 07777 takes in the setuid, setgid and sticky bits as well, so the comparison is
    // with the exact mode and not just the rwx part.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "as every file of the directory";
    ASSERT_EQ(::stat(cfg.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(cfg.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << "missing ancestors are made owner-only too";

    // A second directory that does not exist yet makes the art cache create it, instead of finding
    // the one save_custom made with the right mode.
    const fs::path other = tmp.path() / "other";
    env.set("STREVALIX_CONFIG_DIR", other.string());
    ArtCache cache(art_cache_path());
    cache.insert("steam:1", Artwork{"p", {}, {}, {}});
    EXPECT_TRUE(fs::exists(other / "library-art-cache.json"));
    ASSERT_EQ(::stat(other.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((other / "library-art-cache.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// An edit that would take library.json past what the reader takes is
// refused with nothing written; a file found too large is reported.
TEST_F(CustomTest, FileNeverOutgrowsItsReader) {
    // A good file comes first, so that each refusal below has content whose survival can be
    // checked byte for byte.
    ASSERT_TRUE(save_custom({CustomEntry{"1", "One", {}, std::nullopt}}));
    const std::string kept = read(custom_file_path());
    // The title alone is as long as the limit, so the brackets, keys and quotes around it are
    // certain to push the file past it.
    const std::vector<CustomEntry> huge = {
        CustomEntry{"1", std::string(kMaxCustomFileBytes, 't'), {}, std::nullopt}};
    auto r = save_custom(huge);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), strevalix_host::ErrorKind::Conflict);
    EXPECT_NE(r.error().message().find("nothing was changed"), std::string::npos)
        << r.error().message();
    EXPECT_EQ(read(custom_file_path()), kept);
    // The callback itself reports success, so the refusal has to come from modify_custom when it
    // handles the changed list.
    auto edit =
        modify_custom([&](std::vector<CustomEntry>& entries) -> strevalix_host::Result<void> {
            entries = huge;
            return {};
        });
    EXPECT_FALSE(edit);
    EXPECT_EQ(read(custom_file_path()), kept);

    EXPECT_EQ(custom_file_problem(), std::nullopt);
    // The file grows with zero bytes to one byte over the limit. Loading then logs one line and
    // gives an empty list, while custom_file_problem returns a text that names the actual size.
    fs::resize_file(custom_file_path(), kMaxCustomFileBytes + 1);
    sxtest::LogCapture log;
    EXPECT_TRUE(load_custom().empty());
    EXPECT_EQ(log.count("library.json too large — ignoring custom entries"), 1u);
    const auto problem = custom_file_problem();
    ASSERT_TRUE(problem);
    EXPECT_NE(problem->find(std::to_string(kMaxCustomFileBytes + 1)), std::string::npos)
        << *problem;
}

// Each row pairs a text with a part of its error. A position is given as array index plus member,
// so a fault inside the launch object of the first entry reads "[0].launch". Unknown fields are
// accepted on their own, but a key given twice is refused even inside them and at any depth, as
// the "extra" rows show.
TEST(CustomParse, MalformedShapes) {
    struct Case {
        const char* text;
        const char* error_part;
    } cases[] = {
        {"", "unexpected end of input"},
        {"{}", "invalid type: expected a sequence"},
        {"[] x", "syntax error"},
        {R"([{"id": "a"}])", "missing field `title` at [0]"},
        {R"([{"id": 5, "title": "t"}])", "invalid type for `id`: expected a string at [0]"},
        {R"([{"id": "a", "title": "t"}, {"id": "b", "title": null}])",
         "invalid type for `title`: expected a string at [1]"},
        {R"([{"id": "a", "title": "t", "art": null}])",
         "invalid type for `art`: expected struct Artwork at [0]"},
        {R"([{"id": "a", "title": "t", "launch": {"kind": "command"}}])",
         "missing field `value` at [0].launch"},
        {R"([{"id": "a", "title": "t", "launch": []}])",
         "invalid type for `launch`: expected struct LaunchSpec at [0]"},
        {R"([{"id": "a", "id": "b", "title": "t"}])", "duplicate field `id`"},
        {R"([{"id": "a", "title": "t", "art": {"logo": "x", "logo": "y"}}])",
         "duplicate field `logo`"},
        {R"([{"id": "a", "title": "t", "launch": null, "launch": {"kind": "k", "value": "v"}}])",
         "duplicate field `launch`"},
        {R"([{"id": "a", "title": "t", "extra": 1, "extra": 2}])", "duplicate field `extra`"},
        {R"([{"id": "a", "title": "t", "extra": {"deep": [{"x": 1, "x": 1}]}}])",
         "duplicate field `x`"},
        {R"([3])", "invalid type: expected struct CustomEntry at [0]"},
        {R"([{"id": "a", "title": "t", "art": {"hero": 1}}])",
         "invalid type for `hero`: expected a string at [0].art"},
    };
    for (const auto& c : cases) {
        auto r = parse_custom_entries(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().message().find(c.error_part), std::string::npos)
            << c.text << " -> " << r.error().message();
    }
    // Input for one entry goes through similar checks, but it is a single object, so the messages
    // compared in full below carry no array index.
    auto input = parse_custom_input(R"({"id": "x"})");
    ASSERT_FALSE(input);
    EXPECT_NE(input.error().message().find("missing field `title`"), std::string::npos);
    EXPECT_EQ(parse_custom_input("[]").error().message(),
              "invalid type: expected struct CustomInput");
    EXPECT_EQ(parse_custom_input(R"({"title": "t", "title": "u"})").error().message(),
              "duplicate field `title`");
    // A null inside "art" and a null "launch" both read as absent. The Artwork fields come in the
    // order portrait, hero, logo, header, which is why "l" is third.
    auto ok =
        parse_custom_input(R"({"title": "T", "art": {"logo": "l", "hero": null}, "launch": null})");
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(*ok, (CustomInput{"T", Artwork{{}, {}, "l", {}}, std::nullopt}));
}

// Loads a loosely written file, then compares the saved form byte for byte. Unknown fields and
// nulls are gone after the save, "art" is written even when it is empty, and "launch" is left out
// when there is none.
TEST_F(CustomTest, LoadSaveRoundTripAndWrittenForm) {
    EXPECT_TRUE(load_custom().empty());  // no file
    write(custom_file_path(), R"( [
      {"id": "1", "title": "One", "extra": true, "launch": null,
       "art": {"portrait": "p", "hero": null, "unknown": 3}},
      {"id": "2", "title": "Two", "launch": {"kind": "weird", "value": "v", "more": 1}}
    ] )");
    auto entries = load_custom();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], (CustomEntry{"1", "One", Artwork{"p", {}, {}, {}}, std::nullopt}));
    // The loader keeps a launch kind that has no command. Such a kind is turned down only later,
    // when command_for is asked for a command line.
    EXPECT_EQ(entries[1].launch, (LaunchSpec{"weird", "v"}));

    ASSERT_TRUE(save_custom(entries));
    EXPECT_EQ(read(custom_file_path()),
              "[\n"
              "  {\n"
              "    \"id\": \"1\",\n"
              "    \"title\": \"One\",\n"
              "    \"art\": {\n"
              "      \"portrait\": \"p\"\n"
              "    }\n"
              "  },\n"
              "  {\n"
              "    \"id\": \"2\",\n"
              "    \"title\": \"Two\",\n"
              "    \"art\": {},\n"
              "    \"launch\": {\n"
              "      \"kind\": \"weird\",\n"
              "      \"value\": \"v\"\n"
              "    }\n"
              "  }\n"
              "]");
    EXPECT_TRUE(sxtest::temporaries_in(custom_file_path().parent_path()).empty());
    EXPECT_EQ(load_custom(), entries);

    // Saving an empty list still writes a file, holding "[]" without a line break, so the old
    // entries do not linger.
    ASSERT_TRUE(save_custom({}));
    EXPECT_EQ(read(custom_file_path()), "[]");
}

// Goes through the ways a load or save can fail, checking that what stood at the path before is
// still there afterwards and that failed writes and renames leave no temporary file.
TEST_F(CustomTest, MalformedFileIsKeptAndSaveFailuresLeaveItAlone) {
    sxtest::LogCapture log;
    // Unreadable or not UTF-8: nothing, silently.
    fs::create_directories(custom_file_path());
    // A directory stands at the file's path, so reading it fails. The loader answers with an empty
    // list and no log line.
    EXPECT_TRUE(load_custom().empty());
    fs::remove(custom_file_path());
    // The byte 0xFF never occurs in valid UTF-8, so this text is turned away as well, again
    // without a log line.
    write(custom_file_path(), "[{\"id\": \"\xff\", \"title\": \"t\"}]");
    EXPECT_TRUE(load_custom().empty());
    EXPECT_TRUE(log.lines().empty());

    // This is valid JSON with the wrong outermost type. Unlike the two cases above it is logged,
    // exactly once, and the file is left as it was.
    write(custom_file_path(), "{\"not\": \"an array\"}");
    EXPECT_TRUE(load_custom().empty());
    EXPECT_EQ(read(custom_file_path()), "{\"not\": \"an array\"}");
    EXPECT_EQ(log.count("library.json malformed — ignoring custom entries error=invalid type: "
                        "expected a sequence"),
              1u);

    // A file where the directory should be: "create <dir>".
    env.set("XDG_CONFIG_HOME", (tmp.path() / "cfg").string());
    // XDG_CONFIG_HOME points at cfg, so cfg/strevalix is where the directory belongs. A regular
    // file there makes creating the directory fail.
    write(tmp.path() / "cfg/strevalix", "file");
    auto r = save_custom({CustomEntry{"a", "A", {}, {}}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain().front(), "create " + (tmp.path() / "cfg/strevalix").string());

    // The temporary file cannot be written (a full disk), then the rename
    // fails: the old file stays as it was and no temporary file stays.
    env.unset("XDG_CONFIG_HOME");
    // Without XDG_CONFIG_HOME the path is under the home directory again, where the malformed file
    // from above still lies. That is the old content the next checks look for.
    const fs::path dir = custom_file_path().parent_path();
    {
        // The block keeps the fault to this one save, so the reads that check the result run
        // without it.
        const sxtest::WriteFault full_disk(ENOSPC);
        r = save_custom({CustomEntry{"a", "A", {}, {}}});
    }
    ASSERT_FALSE(r);
    // The front of the chain is the outermost step and the back is the system's reason. The name
    // begins with ".library.json." in the target's own directory, which lets the finished file be
    // renamed into place within one file system.
    EXPECT_TRUE(r.error().chain().front().starts_with("write " + (dir / ".library.json.").string()))
        << r.error().message();
    EXPECT_EQ(r.error().chain().back(), std::strerror(ENOSPC));
    EXPECT_EQ(read(custom_file_path()), "{\"not\": \"an array\"}");
    EXPECT_TRUE(sxtest::temporaries_in(dir).empty());
    fs::remove(custom_file_path());
    // Renaming a file over a directory fails with EISDIR. The child "occupied" lets the test see
    // that the directory and its content were not touched.
    fs::create_directories(custom_file_path() / "occupied");
    r = save_custom({CustomEntry{"a", "A", {}, {}}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(),
              (std::vector<std::string>{"rename library.json", std::strerror(EISDIR)}));
    EXPECT_TRUE(fs::is_directory(custom_file_path() / "occupied"));
    EXPECT_TRUE(sxtest::temporaries_in(dir).empty());
}

// load_custom answers an unusable file with an empty list, but an edit built on that list would
// overwrite entries that are still on disk. modify_custom therefore returns an error in those
// cases, and only a missing file counts as an empty start.
TEST_F(CustomTest, AnEditNeverStartsOverFromAFileItCouldNotUse) {
    // Four entries are fine and the fifth has "title" twice. One bad entry makes the whole file
    // unusable, so the edit does not go ahead with the four that could be read.
    const std::string five =
        R"([{"id":"1","title":"a"},{"id":"2","title":"b"},{"id":"3","title":"c"},)"
        R"({"id":"4","title":"d"},{"id":"5","title":"e","title":"twice"}])";
    write(custom_file_path(), five);
    auto add_one = [](std::vector<CustomEntry>& list) -> strevalix_host::Result<void> {
        list.push_back(CustomEntry{"6", "f", {}, {}});
        return {};
    };
    auto r = modify_custom(add_one);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              custom_file_path().string() +
                  " is malformed (duplicate field `title`); refusing to change the custom entries "
                  "until it is fixed");
    EXPECT_EQ(read(custom_file_path()), five);

    write(custom_file_path(), "[{\"id\": \"\xff\", \"title\": \"t\"}]");
    r = modify_custom(add_one);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("is not UTF-8 text"), std::string::npos);

    // Unreadable now: refused, and the entries are there again afterwards.
    write(custom_file_path(), R"([{"id":"1","title":"a"}])");
    {
        // The content is valid this time and only the read fails, so the message speaks of reading
        // and not of a malformed file.
        const sxtest::ReadFault fault(custom_file_path(), EIO);
        r = modify_custom(add_one);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(),
                  "read " + custom_file_path().string() +
                      ": Input/output error; refusing to change the custom entries until it can "
                      "be read");
    }
    const sxtest::Watchdog watchdog(60);
    // For each kind of file that make_hostile puts at the path, the loader returns an empty list
    // while the edit reports failure.
    for (sxtest::Hostile h : sxtest::ALL_HOSTILE) {
        make_hostile(custom_file_path(), h);
        EXPECT_TRUE(load_custom().empty()) << hostile_name(h);
        EXPECT_FALSE(modify_custom(add_one)) << hostile_name(h);
    }
    // A path with no file is no error: the edit starts from an empty list, so the one entry it
    // adds is the whole result.
    fs::remove(custom_file_path());
    ASSERT_TRUE(modify_custom(add_one));
    EXPECT_EQ(load_custom().size(), 1u);
}

// A save cut off at any moment must leave library.json with one complete list. One list has a
// single entry and the other 500, so a truncated or mixed file would equal neither.
TEST_F(CustomTest, KilledSavesLeaveTheOldOrTheNewListAndEditsSweepTheRest) {
    const std::vector<CustomEntry> one = {CustomEntry{"1", "one", {}, {}}};
    std::vector<CustomEntry> many;
    for (int i = 0; i < 500; ++i) many.push_back(CustomEntry{std::to_string(i), "title", {}, {}});
    ASSERT_TRUE(save_custom(one));
    // Even rounds write the long list and odd rounds the short one: round 0 saves 500 entries,
    // round 1 saves one. The second callback accepts either, because the kill may come before or
    // after the new file takes its place.
    sxtest::kill_during_writes([&](unsigned i) { (void)save_custom(i % 2 ? one : many); },
                               [&] {
                                   const auto now = load_custom();
                                   EXPECT_TRUE(now == one || now == many) << now.size();
                               });
    const fs::path dir = custom_file_path().parent_path();
    // This leftover has a fixed name, unlike the ".library.json." names of current saves, and the
    // sweep has to find both sorts.
    write(dir / "library.json.tmp", "an older writer's");
    // The callback changes nothing, so the clean-up comes with the edit itself and does not depend
    // on a changed list.
    ASSERT_TRUE(modify_custom([](auto&) -> strevalix_host::Result<void> { return {}; }));
    EXPECT_TRUE(sxtest::temporaries_in(dir).empty());
    EXPECT_FALSE(fs::exists(dir / "library.json.tmp"));
}

// Every edit is a read, a change and a write. If two of them overlapped, the later write would
// drop the earlier one's entry and the total would fall below 8 * 5 = 40.
TEST_F(CustomTest, ConcurrentEditsAreNotLost) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 5; ++i) {
                auto r = modify_custom(
                    [&](std::vector<CustomEntry>& list) -> strevalix_host::Result<void> {
                        // The ids do not collide: thread 0 uses 0 to 4 and thread 7 uses 700 to
                        // 704.
                        list.push_back(CustomEntry{std::to_string(t * 100 + i), "x", {}, {}});
                        return {};
                    });
                // ASSERT_TRUE returns from the thread's lambda only, so a failure ends this
                // thread's edits while the others carry on.
                ASSERT_TRUE(r);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(load_custom().size(), 40u);
}

// Lowering by single bytes or characters is not enough for the sort key: a capital sigma at the
// end of a word takes another form than one inside it, and one letter may turn into two code
// points.
TEST(Merge, SortKeyIsFullUnicodeLowerCase) {
    EXPECT_EQ(unicode_lower("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"),  // ΟΔΟΣ
              "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82");                // οδος with final sigma
    EXPECT_EQ(unicode_lower("\xC4\xB0"), "i\xCC\x87");            // İ -> i + combining dot

    auto g = [](std::string id, std::string title) {
        return GameEntry{std::move(id), "x", std::move(title), {}, {}};
    };
    // The literal for the accented title is split because a hex escape takes in every hex digit
    // after it, and the "c" of "clair" would count as one.
    auto sorted = merge_and_sort({g("steam:1", "Doom"), g("steam:2", "Portal 2")},
                                 {g("lutris:1",
                                    "\xC3\x89"
                                    "clair"),
                                  g("lutris:2", "Banana")},
                                 {g("heroic:a", "apple"), g("heroic:b", "Portal")},
                                 {CustomEntry{"c", "DOOM", {}, LaunchSpec{"command", "true"}}});
    // The expected order follows the lowered titles: apple, banana, doom, doom, portal, portal 2,
    // éclair. The last begins with byte 0xC3 and so sorts after ASCII letters. "Doom" and "DOOM"
    // have equal keys, and the Steam entry, passed in first, stays ahead of the custom one.
    std::vector<std::string> ids;
    for (const auto& e : sorted) ids.push_back(e.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"heroic:a", "lutris:2", "steam:1", "custom:c",
                                             "heroic:b", "steam:2", "lutris:1"}));
    EXPECT_EQ(sorted[3].store, "custom");
    EXPECT_EQ(sorted[3].launch, (LaunchSpec{"command", "true"}));
}

TEST(EntryJson, ArtAlwaysPresentLaunchOptional) {
    GameEntry bare{"custom:x", "custom", "X", {}, {}};
    EXPECT_EQ(dump_compact(entry_json(bare)),
              R"({"id":"custom:x","store":"custom","title":"X","art":{}})");
    // The logo is absent here, so its key is missing from the output, while the remaining art keys
    // keep the order portrait, hero, header.
    GameEntry full{"steam:1", "steam", "Y", Artwork{"p", "h", std::nullopt, "hd"},
                   LaunchSpec{"steam_appid", "1"}};
    EXPECT_EQ(
        dump_compact(entry_json(full)),
        R"({"id":"steam:1","store":"steam","title":"Y","art":{"portrait":"p","hero":"h","header":"hd"},)"
        R"("launch":{"kind":"steam_appid","value":"1"}})");
    EXPECT_EQ(dump_pretty(entries_json({})), "[]");
}

using LaunchTest = LibraryHome;

TEST_F(LaunchTest, CommandLinesPerKind) {
    const fs::path bin = tmp.path() / "bin";
    // An empty want means the spec has no command. Ids must consist of digits alone, so a sign, a
    // trailing blank or a letter rules them out, also for Lutris. A "command" value is passed on
    // with its outer blanks, but one made of blanks only is refused.
    struct Case {
        LaunchSpec spec;
        std::optional<std::string> want;
    } cases[] = {
        {{"steam_appid", "570"}, "steam steam://rungameid/570"},
        {{"steam_appid", "+570"}, std::nullopt},
        {{"steam_appid", "570 "}, std::nullopt},
        {{"steam_appid", "57a"}, std::nullopt},
        {{"steam_appid", ""}, std::nullopt},
        {{"lutris_id", "12"}, "lutris lutris:rungameid/12"},
        {{"lutris_id", "-3"}, std::nullopt},
        {{"command", "  run me  "}, "  run me  "},
        {{"command", "   "}, std::nullopt},
        {{"other", "x"}, std::nullopt},
        {{"heroic", "legendary:Sample"}, std::nullopt},  // no Heroic installed yet
    };
    for (const auto& c : cases)
        EXPECT_EQ(command_for(c.spec), c.want) << c.spec.kind << c.spec.value;

    // The Flatpak's data directory is enough to choose "flatpak run". The value is split at the
    // colon: "gog:12345" gives runner=gog and appName=12345. The URL is quoted because the shell
    // would otherwise take its "&" as the end of the command.
    fs::create_directories(home / ".var/app/com.heroicgameslauncher.hgl");
    EXPECT_EQ(command_for({"heroic", "gog:12345"}),
              "flatpak run com.heroicgameslauncher.hgl --no-gui "
              "'heroic://launch?appName=12345&runner=gog'");
    // The Flatpak directory still exists, so this shows that a heroic found on PATH is preferred.
    // The first PATH entry does not exist and is passed over.
    write(bin / "heroic", "#!/bin/sh\n");
    env.set("PATH", "/nonexistent:" + bin.string());
    EXPECT_EQ(command_for({"heroic", "legendary:Sample"}),
              "heroic --no-gui 'heroic://launch?appName=Sample&runner=legendary'");
    EXPECT_TRUE(command_for({"heroic", "nile:abc.def-1_2"}));
    // In turn: an unknown store, an empty name, a blank, a second colon, a quote that would end
    // the shell quoting, and no colon at all.
    for (const char* bad : {"epic:abc", "gog:", "gog:a b", "legendary:a:b", "gog:a'b", "gog"}) {
        EXPECT_FALSE(command_for({"heroic", bad})) << bad;
    }
}

TEST_F(LaunchTest, LookupByIdAndGamestreamLaunch) {
    // Entry "n" exists but has no launch spec, while "zzz" does not exist. Both give no command,
    // and the lookup does not tell them apart.
    ASSERT_TRUE(save_custom({CustomEntry{"m", "Marker", {}, LaunchSpec{"command", ""}},
                             CustomEntry{"n", "No recipe", {}, std::nullopt}}));
    EXPECT_FALSE(launch_command("custom:n"));
    EXPECT_FALSE(launch_command("custom:zzz"));
    auto r = launch_gamestream_library("custom:zzz");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "library id 'custom:zzz' has no launch recipe");

    EXPECT_EQ(launch_gamestream_command(" \t ").error().message(), "empty command");

    // Two titles with one id: the first in the sorted list decides.
    ASSERT_TRUE(save_custom({CustomEntry{"dup", "Zed", {}, LaunchSpec{"command", "zed"}},
                             CustomEntry{"dup", "alpha", {}, LaunchSpec{"command", "alpha"}}}));
    // "alpha" sorts before "Zed" although it was saved second, so its command is the one returned.
    EXPECT_EQ(launch_command("custom:dup"), "alpha");

    const fs::path marker = tmp.path() / "marker";
    // The shell writes its own process id, $$, to a second file so that the test knows which
    // process to watch. The blanks at both ends check that the lookup returns the command
    // unchanged.
    const std::string cmd =
        "  echo launched > '" + marker.string() + "'; echo $$ > '" + marker.string() + ".pid'  ";
    ASSERT_TRUE(save_custom({CustomEntry{"m", "Marker", {}, LaunchSpec{"command", cmd}}}));
    ASSERT_EQ(launch_command("custom:m"), cmd);
    ASSERT_TRUE(launch_gamestream_library("custom:m"));
    // The child ran and is reaped: its /proc entry disappears.
    std::string pid;
    // Polls for at most 200 * 25 ms = 5 s. The id counts only once its line break is there, since
    // the file may be seen before the text is complete.
    for (int i = 0; i < 200 && pid.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        pid = read(marker.string() + ".pid");
        if (!pid.empty() && pid.back() != '\n') pid.clear();
    }
    ASSERT_FALSE(pid.empty());
    EXPECT_EQ(read(marker), "launched\n");
    pid.pop_back();
    bool gone = false;
    // A child that has exited keeps its /proc entry until its parent waits for it, so a vanished
    // entry shows that it was reaped and not merely that it ended.
    for (int i = 0; i < 200 && !gone; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        gone = !fs::exists("/proc/" + pid);
    }
    EXPECT_TRUE(gone) << "shell " << pid << " was not reaped";
}

// The launched shell gets the session store's environment and only the
// standard streams of the host, also when the host holds a descriptor that
// lost close-on-exec.
TEST_F(LaunchTest, LaunchedCommandGetsTheSessionEnvironmentAndNoOtherDescriptor) {
    // Far above the descriptors the shell uses for itself.
    const int leaky = ::fcntl(0, F_DUPFD, 100);
    // F_DUPFD gives the lowest free descriptor from 100 up and leaves close-on-exec off, so a
    // plain exec would pass it on.
    ASSERT_GE(leaky, 100);
    using strevalix_host::EnvAccess;
    using strevalix_host::with_env_lock;
    // The probe variable is set through the session store and not through the fixture's guard,
    // because the store is what the child's environment is checked against.
    with_env_lock(
        [](EnvAccess& e) { ASSERT_TRUE(e.set("STREVALIX_LAUNCH_PROBE", "from-the-store")); });
    const fs::path out = tmp.path() / "probe";
    // $$ is expanded by the launched shell, so the path looks into that shell's descriptors and
    // not the test's.
    const std::string fd_path = "/proc/$$/fd/" + std::to_string(leaky);
    // "done" is written last, so once it can be read the .fds and .env files are complete. The
    // loop below waits for it for up to 400 * 25 ms = 10 s.
    ASSERT_TRUE(launch_gamestream_command(
        "if [ -e " + fd_path + " ]; then echo leaked; else echo clean; fi > '" + out.string() +
        ".fds'; echo \"$STREVALIX_LAUNCH_PROBE\" > '" + out.string() + ".env'; echo done > '" +
        out.string() + "'"));
    for (int i = 0; i < 400 && read(out) != "done\n"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ::close(leaky);
    // The variable is removed before the assertion, so that a failure there does not leave it set
    // for later tests.
    with_env_lock([](EnvAccess& e) { e.unset("STREVALIX_LAUNCH_PROBE"); });
    ASSERT_EQ(read(out), "done\n");
    EXPECT_EQ(read(out.string() + ".env"), "from-the-store\n");
    EXPECT_EQ(read(out.string() + ".fds"), "clean\n");
}
