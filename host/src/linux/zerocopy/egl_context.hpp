// The steps that turn an EGL display into a current OpenGL context for the
// zero-copy import: initialise the display, require the dmabuf import
// extensions, and make a surfaceless OpenGL 3 context current.
#pragma once

#include "error.hpp"
#include "linux/zerocopy/egl_api.hpp"

namespace strevalix_host::zerocopy::egl {

// Initialises the display and checks that its extension string offers
// dmabuf import with modifiers.
Result<void> initialize_display(const EglApi& api, EGLDisplay display);

// Binds OpenGL, chooses a pbuffer-capable OpenGL configuration, creates an
// OpenGL 3 context and makes it current without surfaces.
Result<EGLContext> make_gl_context(const EglApi& api, EGLDisplay display);

}  // namespace strevalix_host::zerocopy::egl
