// A private heap for the inference library's bookkeeping while a bound session runs.
//
// ONNX Runtime keeps tensors in its own arena, but each run still creates small objects with
// operator new (kernel contexts, tensor headers, shape vectors): about three per node. On the
// voice worker that is a trip into malloc's locks every few microseconds. While a RunScope is
// open on a thread, operator new takes those blocks from a fixed slot of a static region
// instead, recycling them by size class; they go back to their slot's free lists on delete,
// from any thread. Everything else, and anything larger than the biggest class or beyond a
// full slot, still goes to malloc.
//
// The replacement operator new and delete are weak, so a program that brings its own (the
// allocation-counting tests do) keeps them, and the scope then changes nothing. Under the
// address and thread sanitizers the replacement is left out: they own the allocator.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::onnx {

class RunHeap {
public:
    // Claims a slot; without a free one (or without the replacement) the heap is inert.
    RunHeap() noexcept;
    ~RunHeap();
    RunHeap(RunHeap&& o) noexcept;
    RunHeap& operator=(RunHeap&& o) noexcept;
    RunHeap(const RunHeap&) = delete;
    RunHeap& operator=(const RunHeap&) = delete;

    bool active() const noexcept { return slot_ >= 0; }

    struct Figures {
        uint64_t taken = 0;  // blocks handed out from the slot
        uint64_t missed = 0; // requests that went to malloc instead (too large, slot full)
    };
    Figures figures() const noexcept;

    // Routes this thread's operator new to the heap for its lifetime. Scopes don't nest.
    class Scope {
    public:
        explicit Scope(RunHeap& heap) noexcept;
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        void* previous_;
    };

private:
    int slot_ = -1;
};

} // namespace platform::onnx
