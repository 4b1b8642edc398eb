/*
 * Builds the programs of the conversion passes from source text: both stages are compiled, then
 * linked, then the sampler is set. Each GL object sits in an owner from its creation, so an early
 * error return deletes it.
 */
#include "linux/zerocopy/gl_program.hpp"

namespace strevalix_host::zerocopy::gl {

Result<Shader> compile_shader(GLenum stage, std::string_view source) {
    Shader shader(glCreateShader(stage));
    if (!shader.get()) return err("glCreateShader failed");
    // The length is passed explicitly, so the view needs no terminating null.
    const GLchar* text = source.data();
    const auto length = static_cast<GLint>(source.size());
    glShaderSource(shader.get(), 1, &text, &length);
    glCompileShader(shader.get());
    GLint ok = GL_FALSE;
    glGetShaderiv(shader.get(), GL_COMPILE_STATUS, &ok);
    if (ok != GL_TRUE) return err("GL shader compile failed");
    return shader;
}

Result<Program> compile_program_with(std::string_view fragment_source) {
    auto vertex = compile_shader(GL_VERTEX_SHADER, kVertexShader);
    if (!vertex) return err(std::move(vertex.error()));
    auto fragment = compile_shader(GL_FRAGMENT_SHADER, fragment_source);
    if (!fragment) return err(std::move(fragment.error()));
    Program program(glCreateProgram());
    glAttachShader(program.get(), vertex->get());
    glAttachShader(program.get(), fragment->get());
    glLinkProgram(program.get());
    // The shaders go now; the program keeps what it linked.
    vertex->reset();
    fragment->reset();
    GLint ok = GL_FALSE;
    glGetProgramiv(program.get(), GL_LINK_STATUS, &ok);
    if (ok != GL_TRUE) return err("GL program link failed");
    glUseProgram(program.get());
    // A location of -1 means the linked program has no active uniform of that name, which is not
    // an error here.
    if (const GLint image = glGetUniformLocation(program.get(), "image"); image >= 0) {
        glUniform1i(image, 0);
    }
    glUseProgram(0);
    return program;
}

}  // namespace strevalix_host::zerocopy::gl
