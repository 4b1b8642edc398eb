/*
 * Keeps the process-wide hooks behind a mutex and hands out copies, so a later install does not
 * change a copy already taken.
 */
#include "capture/linux/zero_copy_hooks.hpp"

#include <mutex>

namespace strevalix_host::capture::pw {
namespace {

std::mutex g_mu;
ZeroCopyHooks g_hooks;

}  // namespace

void set_zero_copy_hooks(ZeroCopyHooks hooks) {
    std::lock_guard lock(g_mu);
    g_hooks = std::move(hooks);
}

ZeroCopyHooks zero_copy_hooks() {
    ZeroCopyHooks h;
    {
        std::lock_guard lock(g_mu);
        h = g_hooks;
    }
    // Each default fills its own gap, in the copy only; the stored hooks stay empty.
    if (!h.make_importer) {
        h.make_importer = []() -> Result<std::unique_ptr<FrameImporter>> {
            return err("no dmabuf importer in this build");
        };
    }
    if (!h.encoder_is_vaapi) h.encoder_is_vaapi = [] { return false; };
    return h;
}

}  // namespace strevalix_host::capture::pw
