// A level history: a short queue of floats, oldest first, in fixed storage, so that the
// worker's once-per-chunk push and trim never allocate (a deque allocates a block every
// hundred-odd pushes).
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <iterator>

namespace engine {

class LevelHistory {
public:
    static constexpr size_t CAPACITY = 128;

    LevelHistory() = default;
    LevelHistory(std::initializer_list<float> v) { *this = v; }
    LevelHistory& operator=(std::initializer_list<float> v) {
        clear();
        for (float x : v)
            push_back(x);
        return *this;
    }

    // When full, the oldest entry makes room.
    void push_back(float v) {
        if (n_ == CAPACITY) pop_front();
        v_[(head_ + n_) % CAPACITY] = v;
        ++n_;
    }
    void pop_front() {
        if (n_ == 0) return;
        head_ = (head_ + 1) % CAPACITY;
        --n_;
    }
    void clear() { head_ = n_ = 0; }
    size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    float operator[](size_t i) const { return v_[(head_ + i) % CAPACITY]; }
    float front() const { return (*this)[0]; }
    float back() const { return (*this)[n_ - 1]; }

    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = float;
        using difference_type = std::ptrdiff_t;
        using pointer = const float*;
        using reference = float;
        const_iterator() = default;
        const_iterator(const LevelHistory* h, size_t i) : h_(h), i_(i) {}
        float operator*() const { return (*h_)[i_]; }
        const_iterator& operator++() {
            ++i_;
            return *this;
        }
        const_iterator operator++(int) {
            auto t = *this;
            ++i_;
            return t;
        }
        bool operator==(const const_iterator& o) const { return i_ == o.i_; }

    private:
        const LevelHistory* h_ = nullptr;
        size_t i_ = 0;
    };
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, n_}; }

private:
    std::array<float, CAPACITY> v_{};
    size_t head_ = 0, n_ = 0;
};

} // namespace engine
