// Test support: the environment of a desktop instance started by
// scripts/desktop-harness (through the CTest fixtures desktop_sway,
// desktop_mutter and desktop_kwin).
//
// A platform test names the fixture's env file in STREVALIX_DESKTOP_ENV (the
// CTest ENVIRONMENT property) and starts with
//
//     auto desk = sxtest::load_desktop_env();
//     if (!desk.available()) GTEST_SKIP() << desk.skip_reason;
//
// so it is skipped, with the reason, wherever the harness cannot run.
#pragma once

#include <stdlib.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace sxtest {

struct DesktopEnv {
    std::map<std::string, std::string> vars;  // the instance's exported variables
    std::string skip_reason;                  // set when the instance is unavailable

    bool available() const { return skip_reason.empty(); }
    std::string get(const std::string& name) const {
        auto it = vars.find(name);
        return it == vars.end() ? std::string() : it->second;
    }
};

// Parses "export NAME='value'" lines (a quote inside a value written as '\'').
inline std::map<std::string, std::string> parse_export_lines(std::istream& in) {
    std::map<std::string, std::string> vars;
    std::string line;
    while (std::getline(in, line)) {
        const std::string prefix = "export ";
        if (line.rfind(prefix, 0) != 0) continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string name = line.substr(prefix.size(), eq - prefix.size());
        std::string raw = line.substr(eq + 1), value;
        bool quoted = false;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            char c = raw[i];
            if (c == '\'') {
                quoted = !quoted;
            } else if (c == '\\' && !quoted && i + 1 < raw.size()) {
                value += raw[++i];
            } else {
                value += c;
            }
        }
        vars[name] = value;
    }
    return vars;
}

inline DesktopEnv load_desktop_env() {
    DesktopEnv env;
    const char* path = ::getenv("STREVALIX_DESKTOP_ENV");
    if (!path || !*path) {
        env.skip_reason =
            "no desktop harness instance (STREVALIX_DESKTOP_ENV is unset; run this test through "
            "ctest, which starts scripts/desktop-harness)";
        return env;
    }
    std::ifstream in(path);
    if (!in) {
        env.skip_reason = std::string("no desktop harness instance: ") + path +
                          " does not exist (the harness start step did not run)";
        return env;
    }
    env.vars = parse_export_lines(in);
    if (auto it = env.vars.find("STREVALIX_HARNESS_UNAVAILABLE"); it != env.vars.end()) {
        env.skip_reason = "desktop harness unavailable here: " + it->second;
    } else if (!env.vars.count("STREVALIX_HARNESS_DIR") ||
               env.vars.count("STREVALIX_HARNESS_STARTING")) {
        env.skip_reason = std::string("desktop harness env file ") + path + " is incomplete";
    }
    return env;
}

}  // namespace sxtest
