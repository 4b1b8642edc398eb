/*
 * Makes GL objects on the current context, each handed back in an owner that deletes it. The two
 * texture helpers leave the 2D binding at 0, not at what it was before.
 */
#include "linux/zerocopy/gl.hpp"

namespace strevalix_host::zerocopy::gl {

Texture make_texture() {
    GLuint n = 0;
    glGenTextures(1, &n);
    return Texture(n);
}

Framebuffer make_framebuffer() {
    GLuint n = 0;
    glGenFramebuffers(1, &n);
    return Framebuffer(n);
}

VertexArray make_vertex_array() {
    GLuint n = 0;
    glGenVertexArrays(1, &n);
    return VertexArray(n);
}

namespace {
void set_filter(GLint filter) {
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
}
}  // namespace

Texture make_storage_texture(GLenum internal_format, GLsizei width, GLsizei height, GLint filter) {
    Texture t = make_texture();
    glBindTexture(GL_TEXTURE_2D, t.get());
    glTexStorage2D(GL_TEXTURE_2D, 1, internal_format, width, height);
    set_filter(filter);
    glBindTexture(GL_TEXTURE_2D, 0);
    return t;
}

Texture make_source_texture() {
    Texture t = make_texture();
    glBindTexture(GL_TEXTURE_2D, t.get());
    // GL's default minification filter expects mipmaps, so a source given only one level would be
    // incomplete without this.
    set_filter(GL_LINEAR);
    glBindTexture(GL_TEXTURE_2D, 0);
    return t;
}

}  // namespace strevalix_host::zerocopy::gl
