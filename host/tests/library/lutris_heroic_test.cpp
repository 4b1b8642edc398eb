/*
 * Tests the Lutris and Heroic providers against small stores built under a private home. Each test
 * writes a SQLite database or JSON store files where the launcher would keep them, calls list()
 * and checks ids, titles, art and launch specs. Broken or missing sources must give fewer games
 * and not an error, so the log, captured at debug level, is where their reasons are checked.
 */
#include <sqlite3.h>

#include "fixture.hpp"
#include "library/lutris_heroic.hpp"
#include "log_capture.hpp"
#include "strevalix/log.hpp"

using namespace strevalix_host::library;

namespace {

// The ASSERT macros return from this helper only, so a failed set-up is reported but the calling
// test goes on. Running the statements one by one lets the message name the one that failed.
void make_db(const fs::path& path, const std::vector<std::string>& statements) {
    fs::create_directories(path.parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    for (const auto& s : statements) {
        char* msg = nullptr;
        ASSERT_EQ(sqlite3_exec(db, s.c_str(), nullptr, nullptr, &msg), SQLITE_OK)
            << (msg ? msg : "") << s;
    }
    sqlite3_close(db);
}

// SQLite does not enforce these column types, which is what lets the test store text as an id or a
// blob as a name.
const char* kSchema = "CREATE TABLE games (id INTEGER, slug TEXT, name TEXT, installed INTEGER)";

}  // namespace

using LutrisTest = LibraryHome;

TEST_F(LutrisTest, RowsImagesAndChecks) {
    // Rows 5, -3, 13 and 14 are to be listed. The others drop out: 7 is not installed, 8 has no
    // name, 9 has an empty one, 'ten' is a text id, 11 has a blob slug and 12 a blob name. A NULL
    // slug is accepted and only means no images.
    make_db(
        home / ".local/share/lutris/pga.db",
        {kSchema, "INSERT INTO games VALUES (5, 'zelda', 'zelda', 1)",
         "INSERT INTO games VALUES (-3, NULL, 'Alpha', 1)",
         "INSERT INTO games VALUES (7, 'gone', 'Beta', 0)",
         "INSERT INTO games VALUES (8, 'x', NULL, 1)", "INSERT INTO games VALUES (9, 'x', '', 1)",
         "INSERT INTO games VALUES ('ten', 'x', 'Bad id', 1)",
         "INSERT INTO games VALUES (11, X'41', 'Bad slug', 1)",
         "INSERT INTO games VALUES (12, 'x', X'4142', 1)",
         "INSERT INTO games VALUES (13, 'doom', 'Doom', 1)",
         "INSERT INTO games VALUES (14, '../escape', 'Escape', 1)"});
    // zelda: empty cover in the first directory, exact-limit cover in the
    // second; banner over the limit in the first, none elsewhere.
    write(home / ".local/share/lutris/coverart/zelda.jpg", "");
    // The limit is inclusive: this size is taken, while the banner below is one byte longer and is
    // passed over. The empty cover above does not end the search, so this directory is still
    // tried.
    write(home / ".cache/lutris/coverart/zelda.jpg", std::string(MAX_LUTRIS_IMAGE_BYTES, 'z'));
    write(home / ".local/share/lutris/banners/zelda.jpg",
          std::string(MAX_LUTRIS_IMAGE_BYTES + 1, 'b'));
    // doom: a PNG under the .jpg name is still labelled image/jpeg.
    write(home / ".var/app/net.lutris.Lutris/cache/lutris/banners/doom.jpg", "\x89PNG");
    // Row 14's slug joined to the coverart directory would lead here, as coverart/../escape.jpg,
    // so reading it would show up as art on that entry.
    write(home / ".local/share/lutris/escape.jpg", "secret");

    auto list = LutrisProvider().list();
    std::vector<std::string> ids;
    for (const auto& e : list) ids.push_back(e.id + "=" + e.title);
    // The list comes back ordered by title and not by id or by row.
    EXPECT_EQ(ids, (std::vector<std::string>{"lutris:-3=Alpha", "lutris:13=Doom",
                                             "lutris:14=Escape", "lutris:5=zelda"}));
    EXPECT_EQ(list[0].art, Artwork{});
    EXPECT_EQ(list[0].launch, (LaunchSpec{"lutris_id", "-3"}));
    // The four bytes 89 50 4E 47 encode to "iVBORw==". The label follows the .jpg name and not the
    // content.
    EXPECT_EQ(list[1].art.header, "data:image/jpeg;base64,iVBORw==");
    EXPECT_FALSE(list[1].art.portrait);
    EXPECT_EQ(list[2].art, Artwork{});  // a slug with a path in it reads nothing
    const auto& zelda = list[3];
    ASSERT_TRUE(zelda.art.portrait);
    EXPECT_TRUE(zelda.art.portrait->starts_with("data:image/jpeg;base64,enp6"));
    // The prefix "data:image/jpeg;base64," has 23 characters, and base64 writes 4 for each started
    // group of 3 bytes, hence the rounding up.
    EXPECT_EQ(zelda.art.portrait->size(), 23u + 4 * ((MAX_LUTRIS_IMAGE_BYTES + 2) / 3));
    EXPECT_FALSE(zelda.art.header);
    EXPECT_FALSE(zelda.art.hero);
    EXPECT_FALSE(zelda.art.logo);
}

TEST_F(LutrisTest, DatabaseChoiceAndFailures) {
    // XDG_DATA_HOME wins when set; a path holding '?' is opened directly.
    const fs::path odd = tmp.path() / "data?x";
    make_db(odd / "lutris/pga.db", {kSchema, "INSERT INTO games VALUES (1, NULL, 'Odd', 1)"});
    // The database in the home directory holds a different title, so the checks can tell which of
    // the two was opened.
    make_db(home / ".local/share/lutris/pga.db",
            {kSchema, "INSERT INTO games VALUES (2, NULL, 'Home', 1)"});
    env.set("XDG_DATA_HOME", odd.string());
    auto list = LutrisProvider().list();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].title, "Odd");

    // A '%' in the path is the path's own character, not a URI escape
    // (%41 would otherwise name a directory "A").
    const fs::path pct = tmp.path() / "data%41";
    make_db(pct / "lutris/pga.db", {kSchema, "INSERT INTO games VALUES (3, NULL, 'Percent', 1)"});
    env.set("XDG_DATA_HOME", pct.string());
    list = LutrisProvider().list();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].title, "Percent");

    env.unset("XDG_DATA_HOME");
    fs::remove(home / ".local/share/lutris/pga.db");
    // With the native database gone, the Flatpak location is the next one used. This database
    // opens but has no games table, so the query fails, the reason is logged and the list is
    // empty.
    make_db(home / ".var/app/net.lutris.Lutris/data/lutris/pga.db", {"CREATE TABLE other (x)"});
    sxtest::LogCapture log(strevalix::log::Level::Debug);
    EXPECT_TRUE(LutrisProvider().list().empty());
    EXPECT_TRUE(log.saw("lutris pga.db read failed — skipping error=no such table: games db="));

    log.clear();
    // SQLite does not check the content when it opens a file, only when it first reads it, so
    // plain text ends in the same log line as a missing table.
    write(home / ".var/app/net.lutris.Lutris/data/lutris/pga.db", "not a database at all, really");
    EXPECT_TRUE(LutrisProvider().list().empty());
    EXPECT_TRUE(log.saw("lutris pga.db read failed"));
}

using HeroicTest = LibraryHome;

TEST_F(HeroicTest, StoreFilesAndGameChecks) {
    const fs::path cfg = home / ".config/heroic/store_cache";
    const fs::path installed = tmp.path() / "installed";
    fs::create_directories(installed);
    const std::string ip = installed.string();
    // Three of these are listed: Sample, NoTitle and Blank. The others drop out because "true" is
    // a string and not a boolean, the install path does not exist, the app_name is empty, or the
    // element is no object. A bad element does not spoil its neighbours.
    write(cfg / "legendary_library.json", R"({"library": [
        {"is_installed": true, "install": {"install_path": ")" +
                                              ip + R"("}, "app_name": "Sample",
         "title": "Sample Game", "art_square": "https://a/sq.jpg", "art_background": "/local/bg.jpg",
         "art_cover": "https://a/cover.jpg", "art_logo": "http://a/logo.png"},
        {"is_installed": "true", "install": {"install_path": ")" +
                                              ip + R"("}, "app_name": "StrTrue"},
        {"is_installed": true, "install": {"install_path": "/nonexistent/x"}, "app_name": "Gone"},
        {"is_installed": true, "install": {"install_path": ")" +
                                              ip + R"("}, "app_name": ""},
        {"is_installed": true, "install": {"install_path": ")" +
                                              ip + R"("}, "app_name": "NoTitle"},
        {"is_installed": true, "install": {"install_path": ")" +
                                              ip + R"("}, "app_name": "Blank", "title": ""},
        7
    ]})");
    write(cfg / "nile_library.json", R"({"library": [
        {"is_installed": true, "install": {"install_path": ")" +
                                         ip + R"("}, "app_name": "abc.def-1_2",
         "art_background": "https://n/bg.jpg"}]})");
    // A Flatpak directory beside the native one is not read.
    write(home / ".var/app/com.heroicgameslauncher.hgl/config/heroic/store_cache/gog_library.json",
          R"({"games": [{"is_installed": true, "install": {"install_path": ")" + ip +
              R"("}, "app_name": "Flat"}]})");

    // A store file that cannot be read (a directory in its place) is skipped.
    fs::create_directories(cfg / "gog_library.json");
    sxtest::LogCapture log(strevalix::log::Level::Debug);
    // Three games from the legendary file and one from the nile file: the unreadable gog store
    // costs only its own games.
    EXPECT_EQ(HeroicProvider().list().size(), 4u);
    EXPECT_TRUE(log.saw("heroic store_cache not read (store unused?) error=Is a directory file=" +
                        (cfg / "gog_library.json").string()));
    fs::remove(cfg / "gog_library.json");
    log.clear();

    // GOG games under the wrong key: the store is skipped with a debug line.
    write(cfg / "gog_library.json", R"({"library": []})");
    auto list = HeroicProvider().list();
    std::vector<std::string> ids;
    for (const auto& e : list) ids.push_back(e.id + "=" + e.title);
    // A missing title falls back to the app_name, while a title that is present but empty is kept.
    // "Sample Game" comes before "NoTitle", so the provider keeps the file's order and leaves
    // sorting to the merge.
    EXPECT_EQ(ids, (std::vector<std::string>{
                       "heroic:legendary:Sample=Sample Game", "heroic:legendary:NoTitle=NoTitle",
                       "heroic:legendary:Blank=", "heroic:nile:abc.def-1_2=abc.def-1_2"}));
    const auto& s = list[0];
    EXPECT_EQ(s.art.portrait, "https://a/sq.jpg");
    EXPECT_EQ(s.art.hero, "https://a/cover.jpg");  // background not a web URL
    EXPECT_EQ(s.art.header, "https://a/cover.jpg");
    EXPECT_EQ(s.art.logo, "http://a/logo.png");
    EXPECT_EQ(s.launch, (LaunchSpec{"heroic", "legendary:Sample"}));
    // The nile game has a web background, which is used as hero. It has no cover, so the header
    // stays empty and is not filled from the background.
    EXPECT_EQ(list[3].art.hero, "https://n/bg.jpg");
    EXPECT_FALSE(list[3].art.header);
    EXPECT_TRUE(log.saw("heroic store_cache not read (store unused?) error=no 'games' array in " +
                        (cfg / "gog_library.json").string()));
}

TEST_F(HeroicTest, OnlyTheFirstConfigDirectoryCounts) {
    // The directory's existence alone decides: although it holds no store files, the Flatpak
    // directory with an installed game is not consulted.
    fs::create_directories(home / ".config/heroic");  // native, empty
    write(
        home / ".var/app/com.heroicgameslauncher.hgl/config/heroic/store_cache/nile_library.json",
        R"({"library": [{"is_installed": true, "install": {"install_path": "/"}, "app_name": "x"}]})");
    EXPECT_TRUE(HeroicProvider().list().empty());
    // Once the native directory is gone the Flatpak one is the first that exists. Its game has the
    // install path "/", which is present on every system, so it counts as installed.
    fs::remove_all(home / ".config/heroic");
    EXPECT_EQ(HeroicProvider().list().size(), 1u);
}
