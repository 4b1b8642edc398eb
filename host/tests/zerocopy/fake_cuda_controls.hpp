// The test controls of the stand-in driver library (fake_cuda.c), resolved
// from the same libcuda.so.1 the code under test loads.
#pragma once

#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace zerocopy_test {

class FakeCuda {
    // The stand-in's CUdeviceptr: its functions are called through
    // pointers of exactly their own type.
    using DevicePtr = unsigned long long;

  public:
    FakeCuda() {
        lib_ = dlopen("libcuda.so.1", RTLD_NOW | RTLD_LOCAL);
        if (!lib_) throw std::runtime_error(std::string("stand-in libcuda.so.1: ") + dlerror());
        fail_ = sym<int(const char*, int, int, int)>("fake_cuda_fail");
        calls_ = sym<long(const char*)>("fake_cuda_calls");
        live_ = sym<long()>("fake_cuda_live_allocations");
        is_live_ = sym<int(DevicePtr)>("fake_cuda_is_live");
        alloc_request_ =
            sym<int(DevicePtr, std::size_t*, std::size_t*)>("fake_cuda_allocation_request");
        set_texture_ =
            sym<void(unsigned, const void*, std::size_t, std::size_t)>("fake_cuda_set_texture");
        live_resources_ = sym<long()>("fake_cuda_live_resources");
        live_external_ = sym<long()>("fake_cuda_live_external");
        mapped_ = sym<long()>("fake_cuda_mapped");
        ctx_flags_ = sym<unsigned()>("fake_cuda_last_ctx_flags");
        last_register_ = sym<void(unsigned*, unsigned*)>("fake_cuda_last_register");
        last_stream_ = sym<void*(int*, unsigned*)>("fake_cuda_last_copy_stream");
        current_ = sym<void*()>("fake_cuda_current_context");
        copy_count_ = sym<long()>("fake_cuda_copy_count");
        copy_ = sym<CopyFn>("fake_cuda_copy");
    }
    FakeCuda(const FakeCuda&) = delete;
    FakeCuda& operator=(const FakeCuda&) = delete;
    ~FakeCuda() { dlclose(lib_); }

    // After `skip` calls pass, the next `times` calls of `entry` fail with
    // `code` (times < 0: until cleared with code 0).
    void fail(const char* entry, int code, int times = 1, int skip = 0) {
        if (fail_(entry, code, times, skip) != 0) throw std::runtime_error(entry);
    }
    long calls(const char* entry) { return calls_(entry); }
    long live_allocations() { return live_(); }
    bool is_live(std::uint64_t ptr) { return is_live_(ptr) != 0; }
    // The (row width in bytes, rows) asked for a live plane; (0, 0) when the
    // pointer is no live allocation.
    std::pair<std::size_t, std::size_t> allocation_request(std::uint64_t ptr) {
        std::size_t w = 0, rows = 0;
        if (!alloc_request_(ptr, &w, &rows)) return {0, 0};
        return {w, rows};
    }
    void set_texture(unsigned image, const void* data, std::size_t width_bytes, std::size_t rows) {
        set_texture_(image, data, width_bytes, rows);
    }
    long live_resources() { return live_resources_(); }
    long live_external() { return live_external_(); }
    long mapped() { return mapped_(); }
    unsigned last_ctx_flags() { return ctx_flags_(); }
    void last_register(unsigned& flags, unsigned& target) { last_register_(&flags, &target); }
    void* last_copy_stream(int& priority, unsigned& flags) {
        return last_stream_(&priority, &flags);
    }
    void* current_context() { return current_(); }

    // One recorded 2D copy; memory types as the driver numbers them
    // (1 host, 2 device, 3 array).
    struct Copy {
        std::size_t width_bytes = 0;
        std::size_t rows = 0;
        std::size_t src_pitch = 0;
        std::size_t dst_pitch = 0;
        int src_type = 0;
        int dst_type = 0;
        bool operator==(const Copy&) const = default;
    };
    long copy_count() { return copy_count_(); }
    // The n-th copy of the process (the last 64 are held).
    Copy copy(long n) {
        Copy c;
        if (!copy_(n, &c.width_bytes, &c.rows, &c.src_pitch, &c.dst_pitch, &c.src_type,
                   &c.dst_type)) {
            throw std::runtime_error("copy " + std::to_string(n) + " not held");
        }
        return c;
    }

  private:
    using CopyFn = int(long, std::size_t*, std::size_t*, std::size_t*, std::size_t*, int*, int*);
    template <class F>
    F* sym(const char* name) {
        auto* f = reinterpret_cast<F*>(dlsym(lib_, name));
        if (!f) throw std::runtime_error(std::string("stand-in lacks ") + name);
        return f;
    }

    void* lib_ = nullptr;
    int (*fail_)(const char*, int, int, int) = nullptr;
    long (*calls_)(const char*) = nullptr;
    long (*live_)() = nullptr;
    int (*is_live_)(DevicePtr) = nullptr;
    int (*alloc_request_)(DevicePtr, std::size_t*, std::size_t*) = nullptr;
    void (*set_texture_)(unsigned, const void*, std::size_t, std::size_t) = nullptr;
    long (*live_resources_)() = nullptr;
    long (*live_external_)() = nullptr;
    long (*mapped_)() = nullptr;
    unsigned (*ctx_flags_)() = nullptr;
    void (*last_register_)(unsigned*, unsigned*) = nullptr;
    void* (*last_stream_)(int*, unsigned*) = nullptr;
    void* (*current_)() = nullptr;
    long (*copy_count_)() = nullptr;
    CopyFn* copy_ = nullptr;
};

}  // namespace zerocopy_test
