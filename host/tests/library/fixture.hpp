/*
 * Gives the library tests a private home directory. SetUp runs before each test, points HOME into
 * a temporary directory and clears the variables that would lead lookups elsewhere.
 */
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "env_guard.hpp"

namespace fs = std::filesystem;

// A private HOME with no XDG variables, so every source looks only there.
class LibraryHome : public ::testing::Test {
  protected:
    void SetUp() override {
        home = tmp.path() / "home";
        fs::create_directories(home);
        env.set("HOME", home.string());
        env.unset("XDG_CONFIG_HOME");
        env.unset("XDG_DATA_HOME");
        env.unset("STREVALIX_CONFIG_DIR");
        env.set("PATH", "/usr/bin:/bin");
    }

    static void write(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    // A missing file reads as an empty string, so tests can poll for a file not yet written.
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    sxtest::TempDir tmp;
    sxtest::EnvGuard env;
    fs::path home;
};
