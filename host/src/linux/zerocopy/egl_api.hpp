// The EGL 1.5 entry points, loaded at run time from the system's EGL
// library so that the host starts without one. The library is opened with
// immediate binding and never unloaded: closing a handle leaves it mapped,
// since GL state made through it may outlive the handle.
#pragma once

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <string>
#include <vector>

#include "error.hpp"

namespace strevalix_host::zerocopy::egl {

// One opened EGL library. Moving keeps the handle; the destructor closes it
// (the library stays loaded).
class EglApi {
  public:
    // "libEGL.so.1", else "libEGL.so"; every EGL 1.5 entry point must be
    // there.
    static Result<EglApi> load();

    EglApi(const EglApi&) = delete;
    EglApi& operator=(const EglApi&) = delete;
    EglApi(EglApi&& other) noexcept;
    EglApi& operator=(EglApi&& other) noexcept;
    ~EglApi();

    PFNEGLGETERRORPROC GetError = nullptr;
    PFNEGLGETPLATFORMDISPLAYPROC GetPlatformDisplay = nullptr;
    PFNEGLINITIALIZEPROC Initialize = nullptr;
    PFNEGLTERMINATEPROC Terminate = nullptr;
    PFNEGLQUERYSTRINGPROC QueryString = nullptr;
    PFNEGLBINDAPIPROC BindAPI = nullptr;
    PFNEGLCHOOSECONFIGPROC ChooseConfig = nullptr;
    PFNEGLCREATECONTEXTPROC CreateContext = nullptr;
    PFNEGLDESTROYCONTEXTPROC DestroyContext = nullptr;
    PFNEGLMAKECURRENTPROC MakeCurrent = nullptr;
    PFNEGLGETCURRENTCONTEXTPROC GetCurrentContext = nullptr;
    PFNEGLGETPROCADDRESSPROC GetProcAddress = nullptr;
    PFNEGLCREATEIMAGEPROC CreateImage = nullptr;
    PFNEGLDESTROYIMAGEPROC DestroyImage = nullptr;

    // The last EGL error of this thread as an error value.
    Error last_error() const;

  private:
    EglApi() = default;

    void* library_ = nullptr;
};

namespace testing {
// Replaces the library names tried in order (for the next load()).
void set_library_names(std::vector<std::string> names);
}  // namespace testing

}  // namespace strevalix_host::zerocopy::egl
