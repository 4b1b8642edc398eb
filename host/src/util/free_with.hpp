// A deleter that hands a pointer to a C library's free function, for
// `std::unique_ptr<T, FreeWith<T_free>>` over that library's objects.
#pragma once

namespace strevalix_host {

template <auto Fn>
struct FreeWith {
    template <class T>
    void operator()(T* p) const {
        Fn(p);
    }
};

}  // namespace strevalix_host
