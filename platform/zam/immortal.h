// An object built in place in static storage whose destructor never runs.
//
// The shell can be called from any thread, and a thread may still be inside a call when the
// process exits: a static destructor would unload a driver or free a handle under it. What
// such a call reaches therefore lives in an Immortal and stays as it is until the process
// is gone. Whatever it holds stays reachable from static storage, so a leak checker does not
// count it; ZAM_cleanup still empties it when a program asks.
#pragma once

#include <new>
#include <type_traits>
#include <utility>

namespace zam {

template <typename T>
class Immortal {
public:
    template <typename... Args>
    explicit Immortal(Args &&...args) {
        ::new (static_cast<void *>(storage_)) T(std::forward<Args>(args)...);
    }
    Immortal(const Immortal &) = delete;
    Immortal &operator=(const Immortal &) = delete;

    T &operator*() { return *std::launder(reinterpret_cast<T *>(storage_)); }
    T *operator->() { return &**this; }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

} // namespace zam
