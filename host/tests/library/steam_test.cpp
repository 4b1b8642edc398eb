/*
 * Checks how Steam games are found on disk, from single text lines up to finished library entries.
 * vdf_value reads one quoted value, steam_library_dirs follows the Steam roots under HOME and the
 * libraries they list, and SteamProvider turns the manifests found there into entries. The fixture
 * tests lay out a home directory first and scan it afterwards; the order of the directories
 * decides which of two manifests for one app is used.
 */
#include "library/steam.hpp"
#include "fixture.hpp"

using namespace strevalix_host::library;

// The key counts only with both its quotes, in the same case, at the very start of the line;
// "appidx" fails because a quote must follow appid. The value runs to the next quote with no
// unescaping: "Say \"Hi\"" stops at the quote after the first backslash and gives Say \. Text
// after the closing quote is ignored, but without a closing quote there is no value.
TEST(VdfValue, OnlyTheExactQuotedKey) {
    struct Case {
        const char* line;
        const char* key;
        std::optional<std::string> want;
    } cases[] = {
        {R"("appid"		"570")", "appid", "570"},
        {R"("appid" "")", "appid", ""},
        {R"("AppID" "570")", "appid", std::nullopt},
        {R"("appidx" "570")", "appid", std::nullopt},
        {R"( "appid" "570")", "appid", std::nullopt},
        {R"("appid")", "appid", std::nullopt},
        {R"("appid" "570)", "appid", std::nullopt},
        {R"("name" "Say \"Hi\"")", "name", "Say \\"},
        {R"("path" "/games/lib" extra)", "path", "/games/lib"},
    };
    for (const auto& c : cases) EXPECT_EQ(vdf_value(c.line, c.key), c.want) << c.line;
}

class SteamTest : public LibraryHome {
  protected:
    // The file name and the app id are given separately, so a case can spoil one and keep the
    // other valid. The appid line ends in \r\n, so an id is read correctly only if the carriage
    // return does not stick to it.
    void manifest(const fs::path& lib, const std::string& file, const std::string& appid,
                  const std::string& name) {
        write(lib / file, "\"AppState\"\n{\n\t\"appid\"\t\t\"" + appid + "\"\r\n\t\"name\"\t\t\"" +
                              name + "\"\n}\n");
    }
};

TEST_F(SteamTest, NoHomeOrNoRootsGivesNothing) {
    EXPECT_TRUE(SteamProvider().list().empty());
    env.unset("HOME");
    EXPECT_TRUE(steam_library_dirs().empty());
    EXPECT_TRUE(SteamProvider().list().empty());
}

TEST_F(SteamTest, RootsLibrariesAndManifests) {
    const fs::path native = home / ".local/share/Steam";
    fs::create_directories(native / "steamapps");
    fs::create_directories(home / ".steam");
    // Both links lead to the native root, which is then reachable by three paths but must be
    // counted once.
    fs::create_directory_symlink(native, home / ".steam/steam");
    fs::create_directory_symlink(native, home / ".steam/root");
    const fs::path flatpak = home / ".var/app/com.valvesoftware.Steam/.local/share/Steam";
    fs::create_directories(flatpak / "steamapps");

    const fs::path extra = tmp.path() / "games";
    fs::create_directories(extra / "steamapps");
    fs::create_directory_symlink(extra, tmp.path() / "games-link");
    const fs::path missing = tmp.path() / "nolib";  // listed but without steamapps
    fs::create_directories(missing);
    // Four paths are listed: the native root itself, the extra library, a link to that same
    // library, and the folder without steamapps. Only the extra library adds a directory.
    write(native / "steamapps/libraryfolders.vdf",
          "\"libraryfolders\"\n{\n  \"0\"\n  {\n    \"path\"  \"" + native.string() +
              "\"\n  }\n  \"1\" {\n\t\t\"path\"\t\t\"" + extra.string() + "\"\n  }\n  \"path\" \"" +
              (tmp.path() / "games-link").string() + "\"\n  \"path\" \"" + missing.string() +
              "\"\n}\n");

    auto dirs = steam_library_dirs();
    ASSERT_EQ(dirs.size(), 3u);
    EXPECT_EQ(dirs[0], fs::canonical(native / "steamapps"));
    EXPECT_EQ(dirs[1], fs::canonical(extra / "steamapps"));
    EXPECT_EQ(dirs[2], fs::canonical(flatpak / "steamapps"));

    manifest(native / "steamapps", "appmanifest_570.acf", "570", "Dota 2");
    // App 570 is also in the native library, which is scanned first, so the title Dota 2 wins over
    // this one.
    manifest(extra / "steamapps", "appmanifest_570.acf", "570", "Dota Later");
    // A leading plus sign is accepted, and the entry's id comes out as steam:10 without it.
    manifest(extra / "steamapps", "appmanifest_10.acf", "+10", "Counter-Strike");
    manifest(flatpak / "steamapps", "appmanifest_400.acf", "400", "Portal");
    // An empty name still makes an entry, unlike a manifest with no name line (app 16 below).
    manifest(flatpak / "steamapps", "appmanifest_20.acf", "20", "");
    // Skipped manifests: bad app ids, wrong names, tools.
    manifest(native / "steamapps", "appmanifest_1.acf", "-1", "Neg");
    manifest(native / "steamapps", "appmanifest_2.acf", "2 ", "Space");
    manifest(native / "steamapps", "appmanifest_3.acf", "", "Empty");
    // One more than the largest 32-bit unsigned value, 4294967295, so the id does not fit.
    manifest(native / "steamapps", "appmanifest_4.acf", "4294967296", "Big");
    manifest(native / "steamapps", "notmanifest_5.acf", "5", "Not a manifest");
    manifest(native / "steamapps", "appmanifest_6.acf.bak", "6", "Backup");
    manifest(extra / "steamapps", "appmanifest_1493710.acf", "1493710", "Some Tool");
    manifest(extra / "steamapps", "appmanifest_7.acf", "7", "Proton 8.0");
    manifest(extra / "steamapps", "appmanifest_8.acf", "8", "Steamworks Common Redistributables");
    manifest(extra / "steamapps", "appmanifest_9.acf", "9", "SteamVR");
    manifest(extra / "steamapps", "appmanifest_11.acf", "11", "Steam Linux Runtime 3.0");
    // Kept: the runtime's name excludes an app only when the title starts with it. The word proton
    // is matched anywhere and in any case, so PROTONIC Saga below is dropped.
    manifest(extra / "steamapps", "appmanifest_12.acf", "12", "My Steam Linux Runtime Game");
    manifest(extra / "steamapps", "appmanifest_13.acf", "13", "PROTONIC Saga");
    manifest(extra / "steamapps", "appmanifest_14.acf", "14", "\xC3\x89PROTON");  // ÉPROTON
    write(extra / "steamapps/appmanifest_15.acf", "\"AppID\" \"15\"\n\"name\" \"Case\"\n");
    write(extra / "steamapps/appmanifest_16.acf", "\"appid\" \"16\"\n");
    // Unreadable entries are skipped, not fatal: a directory in a manifest's
    // place, and one in place of the Flatpak root's library list.
    fs::create_directories(extra / "steamapps/appmanifest_17.acf");
    fs::create_directories(flatpak / "steamapps/libraryfolders.vdf");

    auto list = SteamProvider("https://cdn.test/steam/apps").list();
    std::vector<std::string> got;
    for (const auto& e : list) got.push_back(e.id + "=" + e.title);
    // Entries come in ascending order of app id, not by title or in the order of the scan.
    EXPECT_EQ(got, (std::vector<std::string>{"steam:10=Counter-Strike",
                                             "steam:12=My Steam Linux Runtime Game",
                                             "steam:20=", "steam:400=Portal", "steam:570=Dota 2"}));
    const auto& dota = list.back();
    EXPECT_EQ(dota.store, "steam");
    EXPECT_EQ(dota.art.portrait, "https://cdn.test/steam/apps/570/library_600x900.jpg");
    EXPECT_EQ(dota.art.hero, "https://cdn.test/steam/apps/570/library_hero.jpg");
    EXPECT_EQ(dota.art.logo, "https://cdn.test/steam/apps/570/logo.png");
    EXPECT_EQ(dota.art.header, "https://cdn.test/steam/apps/570/header.jpg");
    ASSERT_TRUE(dota.launch);
    EXPECT_EQ(dota.launch->kind, "steam_appid");
    EXPECT_EQ(dota.launch->value, "570");
}

TEST(SteamExclusions, NamesAndIds) {
    EXPECT_TRUE(steam_app_excluded(228980, "Steamworks"));
    EXPECT_TRUE(steam_app_excluded(1, "xxPrOtOnxx"));
    EXPECT_TRUE(steam_app_excluded(1, "steam linux runtime - soldier"));
    EXPECT_FALSE(steam_app_excluded(1, " Steam Linux Runtime"));
    EXPECT_FALSE(steam_app_excluded(1, "Pro ton"));
    // Non-ASCII capitals are not folded: "PROTŌN" has no "proton" in it.
    EXPECT_FALSE(steam_app_excluded(1, "PROT\xC5\x8CN"));
}
