// The game library's readers of other programs' files: the first byte picks
// a Steam app manifest (read through the Steam provider from a scratch home)
// or one of Heroic's three store caches, the rest is the file. Whatever
// title comes out, its launch command must split in the shell into exactly
// the words the recipe means: nothing from the file may reach `sh -c`
// unquoted.
#include <unistd.h>
#include <wordexp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "library/library.hpp"
#include "library/lutris_heroic.hpp"
#include "library/steam.hpp"

namespace {

namespace fs = std::filesystem;
namespace lib = strevalix_host::library;

struct Scratch {
    fs::path home;
    Scratch() {
        char tmpl[] = "/tmp/fuzz-library-XXXXXX";
        if (!::mkdtemp(tmpl)) __builtin_trap();
        home = tmpl;
        fs::create_directories(home / ".local/share/Steam/steamapps");
        fs::create_directories(home / "bin");
        std::ofstream(home / "bin/heroic") << "#!/bin/sh\n";
        // Set before any thread exists; the readers take both from here.
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("PATH", (home / "bin").c_str(), 1);
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(home, ec);
    }
};

std::vector<std::string> shell_words(const std::string& command) {
    wordexp_t w{};
    if (::wordexp(command.c_str(), &w, WRDE_NOCMD | WRDE_UNDEF) != 0) __builtin_trap();
    std::vector<std::string> out(w.we_wordv, w.we_wordv + w.we_wordc);
    ::wordfree(&w);
    return out;
}

void check_launch(const lib::GameEntry& e) {
    if (!e.launch) return;
    const auto command = lib::command_for(*e.launch);
    if (!command) return;
    const std::string& v = e.launch->value;
    std::vector<std::string> want;
    if (e.launch->kind == "steam_appid") {
        want = {"steam", "steam://rungameid/" + v};
    } else if (e.launch->kind == "heroic") {
        const auto colon = v.find(':');
        want = {"heroic", "--no-gui",
                "heroic://launch?appName=" + v.substr(colon + 1) + "&runner=" + v.substr(0, colon)};
    } else {
        __builtin_trap();  // these readers make no other kind
    }
    if (shell_words(*command) != want) __builtin_trap();
}

void write_file(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Scratch scratch;
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const unsigned pick = data[0] % 4;
    if (pick == 0) {
        const fs::path manifest = scratch.home / ".local/share/Steam/steamapps/appmanifest_1.acf";
        write_file(manifest, text);
        for (const auto& e : lib::SteamProvider("https://art.example").list()) check_launch(e);
        fs::remove(manifest);
        return 0;
    }
    static constexpr const char* kStores[][2] = {
        {"legendary", "library"}, {"gog", "games"}, {"nile", "library"}};
    const fs::path file = scratch.home / "store.json";
    write_file(file, text);
    if (auto games = lib::heroic_games(file, kStores[pick - 1][0], kStores[pick - 1][1])) {
        for (const auto& e : *games) check_launch(e);
    }
    return 0;
}
