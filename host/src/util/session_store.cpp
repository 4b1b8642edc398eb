#include "util/session_store.hpp"

#include <cstdlib>
#include <map>

extern char** environ;

namespace strevalix_host {

std::mutex ENV_LOCK;

namespace {

using Store = std::map<std::string, std::optional<std::string>, std::less<>>;

// Values written through EnvAccess; a nullopt entry records a removal.
// Variables never written are read from the process environment, which the
// host never changes: setenv() while other threads call getenv() (our own
// code or a library's) can crash them. Guarded by ENV_LOCK; never destroyed,
// as threads may still read it while the process exits.
Store& store() {
    static auto* values = new Store;
    return *values;
}

}  // namespace

std::optional<std::string> EnvAccess::get(std::string_view name) const {
    auto& values = store();
    if (auto it = values.find(name); it != values.end()) return it->second;
    const std::string key(name);
    if (const char* v = ::getenv(key.c_str())) return std::string(v);
    return std::nullopt;
}

Result<void> EnvAccess::set(std::string_view name, std::string_view value) {
    if (name.empty() || name.find('=') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        return errf("invalid environment variable name '{}'", name);
    }
    if (value.find('\0') != std::string_view::npos) {
        return errf("value for {} holds a NUL byte", name);
    }
    store()[std::string(name)] = std::string(value);
    return {};
}

void EnvAccess::unset(std::string_view name) {
    store()[std::string(name)] = std::nullopt;
}

proc::EnvBlock EnvAccess::snapshot() const {
    std::map<std::string, std::string, std::less<>> merged;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        const auto eq = kv.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        merged.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
    for (const auto& [k, v] : store()) {
        if (v) {
            merged[k] = *v;
        } else {
            merged.erase(k);
        }
    }
    proc::EnvBlock out;
    out.reserve(merged.size());
    for (const auto& [k, v] : merged) out.push_back(k + "=" + v);
    return out;
}

std::optional<std::string> session_var(std::string_view name) {
    return with_env_lock([&](EnvAccess& env) { return env.get(name); });
}

bool session_var_present(std::string_view name) {
    return session_var(name).has_value();
}

proc::EnvBlock child_environment(const std::vector<EnvOverride>& overrides) {
    proc::EnvBlock block = with_env_lock([](EnvAccess& env) { return env.snapshot(); });
    for (const auto& [name, value] : overrides) {
        const std::string prefix = name + "=";
        std::erase_if(block, [&](const std::string& e) { return e.starts_with(prefix); });
        if (value) block.push_back(prefix + *value);
    }
    return block;
}

}  // namespace strevalix_host
