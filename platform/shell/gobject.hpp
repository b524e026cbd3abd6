// One owned reference to a GObject, given up when the holder goes.
#pragma once

#include <utility>

#include <glib-object.h>

namespace platform::shell::detail {

template <class T> class GRef {
public:
    GRef() = default;
    // Takes over a reference the caller owns (a "transfer full" result, say).
    explicit GRef(T* p) : p_(p) {}
    ~GRef() { reset(); }
    GRef(const GRef&) = delete;
    GRef& operator=(const GRef&) = delete;
    GRef(GRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    GRef& operator=(GRef&& o) noexcept {
        if (this != &o) {
            reset();
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    T* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    void reset() {
        if (p_) g_object_unref(p_);
        p_ = nullptr;
    }

private:
    T* p_ = nullptr;
};

} // namespace platform::shell::detail
