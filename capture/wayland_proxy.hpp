// Owning handles for the C objects of Wayland and its neighbours (xkbcommon): a
// `Proxy<T, destroy>` calls the object's destroy function when it goes, as does
// `std::unique_ptr<T, Destroy<destroy>>` for any object freed by one function. No state of its
// own.
#pragma once

#include <memory>

namespace capture::wayland {

template <auto destroy>
struct Destroy {
    template <class T>
    void operator()(T* proxy) const {
        destroy(proxy);
    }
};

template <class T, auto destroy>
using Proxy = std::unique_ptr<T, Destroy<destroy>>;

}  // namespace capture::wayland
