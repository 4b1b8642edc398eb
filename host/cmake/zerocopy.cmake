# Zero-copy frame transport: GPU frame buffers as captured frames carry them,
# and the CUDA side that makes them: the driver table loaded at run time, the
# process context, buffer pools, blocking copies, registered GL textures,
# imported external memory, and the module's environment switches; the EGL
# dmabuf importer (EGL loaded at run time, GBM on the render node, GL through
# libOpenGL) with its packed and NV12 conversion passes; and the Vulkan
# bridge that brings LINEAR dmabufs into CUDA memory.
strevalix_add_module(zerocopy
    SOURCES linux/zerocopy/device_buffer.hpp
            linux/zerocopy/dmabuf_plane.hpp
            linux/zerocopy/log_target.hpp
            linux/zerocopy/flag.hpp linux/zerocopy/flag.cpp
            linux/zerocopy/cuda_driver.hpp linux/zerocopy/cuda_driver.cpp
            linux/zerocopy/cuda_context.hpp linux/zerocopy/cuda_context.cpp
            linux/zerocopy/cuda_copy.hpp linux/zerocopy/cuda_copy.cpp
            linux/zerocopy/buffer_pool.hpp linux/zerocopy/buffer_pool.cpp
            linux/zerocopy/registered_texture.hpp linux/zerocopy/registered_texture.cpp
            linux/zerocopy/external_dmabuf.hpp linux/zerocopy/external_dmabuf.cpp
            linux/zerocopy/egl_api.hpp linux/zerocopy/egl_api.cpp
            linux/zerocopy/egl_context.hpp linux/zerocopy/egl_context.cpp
            linux/zerocopy/gl.hpp linux/zerocopy/gl.cpp
            linux/zerocopy/gl_program.hpp linux/zerocopy/gl_program.cpp
            linux/zerocopy/swizzle_blit.hpp linux/zerocopy/swizzle_blit.cpp
            linux/zerocopy/nv12_blit.hpp linux/zerocopy/nv12_blit.cpp
            linux/zerocopy/egl_importer.hpp linux/zerocopy/egl_importer.cpp
            linux/zerocopy/gpu_diagnostics.hpp linux/zerocopy/gpu_diagnostics.cpp
            linux/zerocopy/nv12_selftest.hpp linux/zerocopy/nv12_selftest.cpp
            linux/zerocopy/vk_api.hpp linux/zerocopy/vk_api.cpp
            linux/zerocopy/vk_bridge.hpp linux/zerocopy/vk_bridge.cpp
            linux/zerocopy/vk_transfer.cpp
            linux/zerocopy/linear_import.hpp linux/zerocopy/linear_import.cpp
    DEPS base
    PUBLIC_LIBS OpenGL::OpenGL
    PRIVATE_LIBS ${CMAKE_DL_LIBS} PkgConfig::GBM)
