// OpenGL for the zero-copy import, through GLVND's libOpenGL (core entry
// points up to 4.6 are exported there; extension entry points are looked up
// through EGL).
#pragma once

#ifndef GL_GLEXT_PROTOTYPES
#define GL_GLEXT_PROTOTYPES 1
#endif
#include <GL/glcorearb.h>

#include <utility>

namespace strevalix_host::zerocopy::gl {

// glEGLImageTargetTexture2DOES (GL_OES_EGL_image): attaches an EGL image
// as the storage of the bound texture.
using ImageTargetTexture2D = void (*)(GLenum target, void* image);

// One GL object name, deleted with its owner. The GL context that made it
// must be current when it goes.
template <void (*Delete)(GLuint)>
class Name {
  public:
    Name() = default;
    explicit Name(GLuint name) : name_(name) {}
    Name(const Name&) = delete;
    Name& operator=(const Name&) = delete;
    Name(Name&& other) noexcept : name_(std::exchange(other.name_, 0)) {}
    Name& operator=(Name&& other) noexcept {
        if (this != &other) {
            reset();
            name_ = std::exchange(other.name_, 0);
        }
        return *this;
    }
    ~Name() { reset(); }

    GLuint get() const { return name_; }
    void reset() {
        if (name_) Delete(std::exchange(name_, 0));
    }

  private:
    GLuint name_ = 0;
};

inline void delete_texture(GLuint n) {
    glDeleteTextures(1, &n);
}
inline void delete_framebuffer(GLuint n) {
    glDeleteFramebuffers(1, &n);
}
inline void delete_vertex_array(GLuint n) {
    glDeleteVertexArrays(1, &n);
}
inline void delete_program(GLuint n) {
    glDeleteProgram(n);
}
inline void delete_shader(GLuint n) {
    glDeleteShader(n);
}

using Texture = Name<delete_texture>;
using Framebuffer = Name<delete_framebuffer>;
using VertexArray = Name<delete_vertex_array>;
using Program = Name<delete_program>;
using Shader = Name<delete_shader>;

Texture make_texture();
Framebuffer make_framebuffer();
VertexArray make_vertex_array();

// A texture with one level of `internal_format` storage and the given
// minification and magnification filter.
Texture make_storage_texture(GLenum internal_format, GLsizei width, GLsizei height, GLint filter);
// A texture without storage (an EGL image or an upload gives it one) with
// linear filtering.
Texture make_source_texture();

}  // namespace strevalix_host::zerocopy::gl
