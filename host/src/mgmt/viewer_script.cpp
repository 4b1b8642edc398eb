// The API reference viewer (a pinned npm release, installed by
// scripts/install-deps) is built into the program as read-only data.
#include <cstddef>
#include <string_view>

#include "mgmt/docs_page.hpp"

#ifndef STREVALIX_VIEWER_JS
#error "STREVALIX_VIEWER_JS names the viewer script to build in"
#endif

__asm__(
    ".section .rodata\n"
    ".balign 16\n"
    ".globl strevalix_viewer_begin\n"
    ".hidden strevalix_viewer_begin\n"
    ".globl strevalix_viewer_end\n"
    ".hidden strevalix_viewer_end\n"
    "strevalix_viewer_begin:\n"
    ".incbin \"" STREVALIX_VIEWER_JS
    "\"\n"
    "strevalix_viewer_end:\n"
    ".byte 0\n"
    ".previous\n");

extern "C" const char strevalix_viewer_begin[];
extern "C" const char strevalix_viewer_end[];

namespace strevalix_host::mgmt {

std::string_view viewer_script() {
    return {strevalix_viewer_begin,
            static_cast<std::size_t>(strevalix_viewer_end - strevalix_viewer_begin)};
}

}  // namespace strevalix_host::mgmt
