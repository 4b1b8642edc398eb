// A stand-in `kscreen-doctor` on PATH: records each invocation's arguments
// (one line, each argument followed by '|'), prints a canned JSON document
// for "-j" and exits 1 for an invocation whose arguments match the pattern
// set with fail_when().
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "env_guard.hpp"
#include "support.hpp"

namespace kwintest {

class KscreenStub {
  public:
    // Puts the stand-in first on the session's PATH for the scope.
    explicit KscreenStub(vdtest::SessionVars& vars) {
        vdtest::write_file(path("kscreen-doctor"),
                           "#!/bin/sh\n"
                           "d=$(dirname \"$0\")\n"
                           "printf '%s|' \"$@\" >> \"$d/argv.log\"\n"
                           "echo >> \"$d/argv.log\"\n"
                           "if [ \"$1\" = -j ]; then cat \"$d/outputs.json\"; echo 'kscreen: "
                           "noise' >&2; fi\n"
                           "if [ -f \"$d/fail\" ] && printf '%s' \"$*\" | grep -q -f \"$d/fail\"; "
                           "then exit 1; fi\n"
                           "exit 0\n",
                           0755);
        vars.set("PATH", dir_.path().string() + ":/usr/bin:/bin");
    }
    void json(const std::string& text) { vdtest::write_file(path("outputs.json"), text); }
    void fail_when(const std::string& pattern) { vdtest::write_file(path("fail"), pattern + "\n"); }
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        const std::string log = vdtest::read_file(path("argv.log"));
        std::size_t at = 0;
        while (at < log.size()) {
            const auto nl = log.find('\n', at);
            out.push_back(log.substr(at, nl - at));
            at = nl + 1;
        }
        return out;
    }
    std::string dir() const { return dir_.path().string(); }

  private:
    std::string path(const std::string& name) const { return (dir_.path() / name).string(); }
    sxtest::TempDir dir_;
};

// `kscreen-doctor -j` for outputs given as {name, enabled, current mode id,
// modes (id, refreshRate)} in JSON text.
inline std::string output_json(const std::string& name, bool enabled, const std::string& current,
                               const std::string& modes) {
    return "{\"name\":\"" + name + "\",\"enabled\":" + (enabled ? "true" : "false") +
           ",\"currentModeId\":" + current + ",\"modes\":" + modes + "}";
}

}  // namespace kwintest
