// A process-wide value that is set at most once during start-up and read from any thread.
#pragma once

#include <memory>
#include <mutex>

namespace app {

template <class T> class SetOnce {
public:
    // Stores v unless a value is already there; the first value wins and later ones are
    // discarded. Answers whether v was stored.
    bool set(std::shared_ptr<T> v) {
        std::lock_guard lk(mu_);
        if (v_) return false;
        v_ = std::move(v);
        return true;
    }
    // The value, or null before it was set.
    std::shared_ptr<T> get() const {
        std::lock_guard lk(mu_);
        return v_;
    }

private:
    mutable std::mutex mu_;
    std::shared_ptr<T> v_;
};

} // namespace app
