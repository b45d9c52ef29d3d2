#pragma once
// Owning pointers for objects of C libraries, each freed by its own function
// (OpenSSL's *_free, nghttp2's *_del, ...).

#include <memory>

namespace tw {

template <auto Free>
struct FreeWith {
    template <class T>
    void operator()(T* p) const {
        Free(p);
    }
};

template <class T, auto Free>
using OwnedPtr = std::unique_ptr<T, FreeWith<Free>>;

}  // namespace tw
