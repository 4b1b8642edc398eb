/*
 * Loads an EGL library at run time and hands out its entry points in a movable object that owns
 * the library handle. load() opens the first name that works, checks that the full EGL 1.5 core is
 * exported and only then binds the functions that callers use. Moving passes the handle on, so one
 * object closes it.
 */
#include "linux/zerocopy/egl_api.hpp"

#include <dlfcn.h>

#include <array>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace strevalix_host::zerocopy::egl {
namespace {

// The whole EGL 1.5 core; a library lacking one of them is not EGL 1.5.
constexpr std::array<std::string_view, 44> kEgl15 = {
    "eglChooseConfig",
    "eglCopyBuffers",
    "eglCreateContext",
    "eglCreatePbufferSurface",
    "eglCreatePixmapSurface",
    "eglCreateWindowSurface",
    "eglDestroyContext",
    "eglDestroySurface",
    "eglGetConfigAttrib",
    "eglGetConfigs",
    "eglGetCurrentDisplay",
    "eglGetCurrentSurface",
    "eglGetDisplay",
    "eglGetError",
    "eglGetProcAddress",
    "eglInitialize",
    "eglMakeCurrent",
    "eglQueryContext",
    "eglQueryString",
    "eglQuerySurface",
    "eglSwapBuffers",
    "eglTerminate",
    "eglWaitGL",
    "eglWaitNative",
    "eglBindTexImage",
    "eglReleaseTexImage",
    "eglSurfaceAttrib",
    "eglSwapInterval",
    "eglBindAPI",
    "eglQueryAPI",
    "eglCreatePbufferFromClientBuffer",
    "eglReleaseThread",
    "eglWaitClient",
    "eglGetCurrentContext",
    "eglCreateSync",
    "eglDestroySync",
    "eglClientWaitSync",
    "eglGetSyncAttrib",
    "eglCreateImage",
    "eglDestroyImage",
    "eglGetPlatformDisplay",
    "eglCreatePlatformWindowSurface",
    "eglCreatePlatformPixmapSurface",
    "eglWaitSync",
};

// Shared by load() and the test override; load() reads it afresh on each call, so a replacement
// takes effect at the next load.
std::vector<std::string>& library_names() {
    static std::vector<std::string> names{"libEGL.so.1", "libEGL.so"};
    return names;
}

// Fn is already a pointer type here, since the PFNEGL...PROC typedefs name function pointers.
template <class Fn>
void bind(void* library, const char* name, Fn& slot) {
    slot = reinterpret_cast<Fn>(dlsym(library, name));
}

}  // namespace

Result<EglApi> EglApi::load() {
    void* lib = nullptr;
    // Reported as it stands when the name list is empty and the loop never runs.
    std::string error = "no EGL library name to try";
    for (const auto& name : library_names()) {
        // Never unloaded: drivers keep threads and GL state behind it.
        lib = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (lib) break;
        const char* e = dlerror();
        error = e ? e : "unknown loader error";
    }
    if (!lib) return err(Error(error).context("load libEGL (EGL 1.5 dynamic instance)"));
    // All 44 core names are checked although only 14 are bound below, so an older library is
    // turned away here by name instead of failing later.
    for (std::string_view name : kEgl15) {
        // dlsym needs a terminated C string, which a string_view does not promise, hence the
        // temporary std::string.
        if (!dlsym(lib, std::string(name).c_str())) {
            dlclose(lib);
            return err(Error(fmt::format("missing EGL 1.5 entry point {}", name))
                           .context("load libEGL (EGL 1.5 dynamic instance)"));
        }
    }
    EglApi api;
    // From here the object owns the handle and its destructor closes it.
    api.library_ = lib;
    // These names all appear in kEgl15, so the lookups have already succeeded once and the slots
    // need no null check.
    bind(lib, "eglGetError", api.GetError);
    bind(lib, "eglGetPlatformDisplay", api.GetPlatformDisplay);
    bind(lib, "eglInitialize", api.Initialize);
    bind(lib, "eglTerminate", api.Terminate);
    bind(lib, "eglQueryString", api.QueryString);
    bind(lib, "eglBindAPI", api.BindAPI);
    bind(lib, "eglChooseConfig", api.ChooseConfig);
    bind(lib, "eglCreateContext", api.CreateContext);
    bind(lib, "eglDestroyContext", api.DestroyContext);
    bind(lib, "eglMakeCurrent", api.MakeCurrent);
    bind(lib, "eglGetCurrentContext", api.GetCurrentContext);
    bind(lib, "eglGetProcAddress", api.GetProcAddress);
    bind(lib, "eglCreateImage", api.CreateImage);
    bind(lib, "eglDestroyImage", api.DestroyImage);
    return api;
}

// library_ starts out null through its member initialiser, so the assignment finds no old handle
// to close.
EglApi::EglApi(EglApi&& other) noexcept {
    *this = std::move(other);
}

EglApi& EglApi::operator=(EglApi&& other) noexcept {
    if (this == &other) return *this;
    if (library_) dlclose(library_);
    GetError = other.GetError;
    GetPlatformDisplay = other.GetPlatformDisplay;
    Initialize = other.Initialize;
    Terminate = other.Terminate;
    QueryString = other.QueryString;
    BindAPI = other.BindAPI;
    ChooseConfig = other.ChooseConfig;
    CreateContext = other.CreateContext;
    DestroyContext = other.DestroyContext;
    MakeCurrent = other.MakeCurrent;
    GetCurrentContext = other.GetCurrentContext;
    GetProcAddress = other.GetProcAddress;
    CreateImage = other.CreateImage;
    DestroyImage = other.DestroyImage;
    // Taking the handle out of the source stops its destructor from closing it a second time. The
    // source's function pointers keep their values.
    library_ = std::exchange(other.library_, nullptr);
    return *this;
}

EglApi::~EglApi() {
    if (library_) dlclose(library_);
}

// eglGetError also resets the thread's error, so call this once and before any other EGL call. A
// code of 12296 reads "EGL error 0x3008".
Error EglApi::last_error() const {
    return Error(fmt::format("EGL error {:#x}", static_cast<unsigned>(GetError())));
}

namespace testing {
void set_library_names(std::vector<std::string> names) {
    library_names() = std::move(names);
}
}  // namespace testing

}  // namespace strevalix_host::zerocopy::egl
