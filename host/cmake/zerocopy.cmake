# Zero-copy frame transport: GPU frame buffers as captured frames carry them.
strevalix_add_module(zerocopy
    SOURCES linux/zerocopy/device_buffer.hpp)
