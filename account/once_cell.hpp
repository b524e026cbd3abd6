// A process-wide cell that is set once and then only read. Its value is never destroyed, so
// detached threads that outlive main() still find it.
#pragma once

#include <atomic>
#include <utility>

namespace account {

template <class T> class OnceCell {
public:
    // Stores the value unless the cell is set already (then the new value is discarded).
    bool set(T&& v) {
        T* fresh = new T(std::move(v));
        T* expected = nullptr;
        if (cell_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return true;
        delete fresh;
        return false;
    }
    T* get() const { return cell_.load(std::memory_order_acquire); }
    explicit operator bool() const { return get() != nullptr; }

private:
    std::atomic<T*> cell_{nullptr};
};

} // namespace account
