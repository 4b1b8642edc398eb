# Zero-copy frame transport: GPU frame buffers as captured frames carry them,
# and the CUDA side that makes them: the driver table loaded at run time, the
# process context, buffer pools, blocking copies, registered GL textures,
# imported external memory, and the module's environment switches.
strevalix_add_module(zerocopy
    SOURCES linux/zerocopy/device_buffer.hpp
            linux/zerocopy/log_target.hpp
            linux/zerocopy/flag.hpp linux/zerocopy/flag.cpp
            linux/zerocopy/cuda_driver.hpp linux/zerocopy/cuda_driver.cpp
            linux/zerocopy/cuda_context.hpp linux/zerocopy/cuda_context.cpp
            linux/zerocopy/cuda_copy.hpp linux/zerocopy/cuda_copy.cpp
            linux/zerocopy/buffer_pool.hpp linux/zerocopy/buffer_pool.cpp
            linux/zerocopy/registered_texture.hpp linux/zerocopy/registered_texture.cpp
            linux/zerocopy/external_dmabuf.hpp linux/zerocopy/external_dmabuf.cpp
    DEPS base
    PRIVATE_LIBS ${CMAKE_DL_LIBS})
