/*
 * Prepares an EGL display for dmabuf import and makes an OpenGL context current on the calling
 * thread. initialize_display() has to succeed first, because make_gl_context() chooses its
 * configuration on an initialised display. Failed EGL calls carry the EGL error code, while
 * missing capabilities are reported as Unavailable.
 */
#include "linux/zerocopy/egl_context.hpp"

#include <string_view>

namespace strevalix_host::zerocopy::egl {

Result<void> initialize_display(const EglApi& api, EGLDisplay display) {
    EGLint major = 0;
    EGLint minor = 0;
    if (api.Initialize(display, &major, &minor) != EGL_TRUE) {
        return err(api.last_error().context("eglInitialize"));
    }
    const char* extensions = api.QueryString(display, EGL_EXTENSIONS);
    if (!extensions) return err(api.last_error().context("query EGL extensions"));
    const std::string_view ext(extensions);
    if (ext.find("EGL_EXT_image_dma_buf_import") == std::string_view::npos) {
        return err("EGL lacks EGL_EXT_image_dma_buf_import", ErrorKind::Unavailable);
    }
    if (ext.find("EGL_EXT_image_dma_buf_import_modifiers") == std::string_view::npos) {
        return err(
            "EGL lacks EGL_EXT_image_dma_buf_import_modifiers (needed for NVIDIA tiled "
            "dmabufs)",
            ErrorKind::Unavailable);
    }
    return {};
}

Result<EGLContext> make_gl_context(const EglApi& api, EGLDisplay display) {
    // The bound API is per-thread state that starts as OpenGL ES; without this call
    // eglCreateContext would not create a desktop OpenGL context.
    if (api.BindAPI(EGL_OPENGL_API) != EGL_TRUE) {
        return err(api.last_error().context("eglBindAPI(OpenGL)"));
    }
    const EGLint config_attributes[] = {
        EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE,
    };
    EGLConfig config = nullptr;
    EGLint count = 0;
    if (api.ChooseConfig(display, config_attributes, &config, 1, &count) != EGL_TRUE) {
        return err(api.last_error().context("eglChooseConfig"));
    }
    // eglChooseConfig also succeeds when nothing matches, leaving the count at 0 and the config
    // unset.
    if (count < 1) return err("no EGL config for OpenGL", ErrorKind::Unavailable);
    const EGLint context_attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_NONE};
    EGLContext context = api.CreateContext(display, config, EGL_NO_CONTEXT, context_attributes);
    if (context == EGL_NO_CONTEXT) {
        return err(api.last_error().context("eglCreateContext(OpenGL)"));
    }
    if (api.MakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context) != EGL_TRUE) {
        // The error is read before eglDestroyContext, which would replace it. Destroying the
        // context here matters because the caller never receives it on failure.
        Error e = api.last_error();
        api.DestroyContext(display, context);
        return err(
            std::move(e).context("eglMakeCurrent surfaceless (needs EGL_KHR_surfaceless_context)"));
    }
    return context;
}

}  // namespace strevalix_host::zerocopy::egl
