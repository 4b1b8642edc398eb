// Test support: set or unset environment variables for one scope and a
// private temporary directory removed afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace sxtest {

// Undoes a test's changes to the process environment and the file system when a scope ends.
// EnvGuard notes a variable's state before first changing it and puts it back on destruction;
// TempDir makes a uniquely named directory and deletes it with its contents.
class EnvGuard {
  public:
    EnvGuard() = default;
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;
    ~EnvGuard() {
        for (auto& [k, v] : saved_) {
            if (v)
                ::setenv(k.c_str(), v->c_str(), 1);
            else
                ::unsetenv(k.c_str());
        }
    }
    void set(const std::string& k, const std::string& v) {
        remember(k);
        ::setenv(k.c_str(), v.c_str(), 1);
    }
    void unset(const std::string& k) {
        remember(k);
        ::unsetenv(k.c_str());
    }

  private:
    void remember(const std::string& k) {
        // Only the state before the first change is kept, so setting a variable twice still
        // restores the original. nullopt stands for unset, which differs from an empty value.
        if (saved_.count(k)) return;
        const char* v = ::getenv(k.c_str());
        saved_[k] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

class TempDir {
  public:
    TempDir() {
        // mkdtemp replaces the X characters in place, so it needs a writable string.
        std::string tmpl = (std::filesystem::temp_directory_path() / "sxtest.XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        // Owner rights are added back in case a test took them from the directory, and errors go
        // to ec because a destructor must not throw.
        std::error_code ec;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace sxtest
