// The GL programs of the conversion passes: one shared vertex stage that
// covers the viewport with a single triangle, and a fragment stage per pass
// that samples the source at `v_tex` through the sampler "image" (unit 0).
#pragma once

#include <string_view>

#include "error.hpp"
#include "linux/zerocopy/gl.hpp"

namespace strevalix_host::zerocopy::gl {

// Vertex index i gives p = ((2i) & 2, i & 2): (0,0), (2,0), (0,2); the
// triangle covers the viewport and v_tex runs 0..1 across it.
inline constexpr std::string_view kVertexShader = R"(#version 330 core
out vec2 v_tex;
void main() {
    vec2 p = vec2(float((gl_VertexID * 2) & 2), float(gl_VertexID & 2));
    v_tex = p;
    gl_Position = vec4(2.0 * p - 1.0, 0.0, 1.0);
}
)";

// Keeps 4 bytes per pixel, stored blue, green, red, alpha.
inline constexpr std::string_view kSwizzleShader = R"(#version 330 core
uniform sampler2D image;
in vec2 v_tex;
out vec4 o_color;
void main() {
    o_color = texture(image, v_tex).bgra;
}
)";

// BT.709 limited-range luma (16..235).
inline constexpr std::string_view kLumaShader = R"(#version 330 core
uniform sampler2D image;
in vec2 v_tex;
out vec4 o_color;
void main() {
    vec3 c = texture(image, v_tex).rgb;
    float y = (16.0 + 219.0 * dot(c, vec3(0.2126, 0.7152, 0.0722))) / 255.0;
    o_color = vec4(clamp(y, 0.0, 1.0), 0.0, 0.0, 1.0);
}
)";

// BT.709 limited-range chroma (16..240 around 128); drawn at half size, so
// each fragment samples the centre of its 2×2 source block.
inline constexpr std::string_view kChromaShader = R"(#version 330 core
uniform sampler2D image;
in vec2 v_tex;
out vec4 o_color;
void main() {
    vec3 c = texture(image, v_tex).rgb;
    float u = (128.0 + 224.0 * dot(c, vec3(-0.1146, -0.3854, 0.5000))) / 255.0;
    float v = (128.0 + 224.0 * dot(c, vec3(0.5000, -0.4542, -0.0458))) / 255.0;
    o_color = vec4(clamp(u, 0.0, 1.0), clamp(v, 0.0, 1.0), 0.0, 1.0);
}
)";

// Compiles one stage; the shader object is deleted again when it fails.
Result<Shader> compile_shader(GLenum stage, std::string_view source);

// Links the shared vertex stage with `fragment_source`; the sampler
// "image" is set to unit 0 when the program has it.
Result<Program> compile_program_with(std::string_view fragment_source);

}  // namespace strevalix_host::zerocopy::gl
