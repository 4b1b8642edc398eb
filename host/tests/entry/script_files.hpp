// Small file helpers for the tests that run the scripts on a copy.
#pragma once

#include <filesystem>
#include <fstream>
#include <ios>
#include <iterator>
#include <set>
#include <string>

namespace sxtest {

inline void write_file(const std::filesystem::path& path, const std::string& text,
                       bool executable = false) {
    namespace fs = std::filesystem;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    if (executable) fs::permissions(path, fs::perms::owner_all | fs::perms::group_read);
}

// A file that fails while it is read, as a /proc file of a process that
// has just ended does, reads as empty.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    try {
        return std::string(std::istreambuf_iterator<char>(in), {});
    } catch (const std::ios_base::failure&) {
        return {};
    }
}

// Every path below `dir`, relative to it.
inline std::set<std::string> tree(const std::filesystem::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        out.insert(std::filesystem::relative(it->path(), dir).string());
    }
    return out;
}

}  // namespace sxtest
