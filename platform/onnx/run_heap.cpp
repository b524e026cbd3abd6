#include "platform/onnx/run_heap.hpp"

#include <atomic>
#include <cstdlib>
#include <new>
#include <utility>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BC_RUN_HEAP 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) ||                         \
    __has_feature(memory_sanitizer)
#define BC_RUN_HEAP 0
#endif
#endif
#ifndef BC_RUN_HEAP
#define BC_RUN_HEAP 1
#endif

namespace platform::onnx {
namespace {

// Blocks of 32 … 4096 bytes, each starting with a header that names its slot and class. A run
// of the speech detector takes about 150 blocks, none above 2 KiB.
constexpr size_t HEADER = 16;
constexpr uint32_t CLASSES = 8;
constexpr size_t LARGEST = size_t(32) << (CLASSES - 1);
constexpr size_t SLOT_BYTES = size_t(128) << 10;
constexpr uint32_t SLOTS = 32;
// In Slot::state beside the count of blocks out: the heap's owner has let it go, and the last
// block back frees the slot.
constexpr uint64_t CLOSING = uint64_t(1) << 63;

struct Header {
    uint32_t slot;
    uint32_t cls;
    uint64_t unused;
};
static_assert(sizeof(Header) == HEADER);

struct Free {
    Free* next;
};

struct Slot {
    Free* lists[CLASSES] = {}; // touched only inside a scope, on the scope's thread
    size_t carved = 0;
    std::atomic<Free*> remote{nullptr}; // blocks given back outside a scope, from any thread
    std::atomic<uint64_t> state{0};
    std::atomic<uint64_t> taken{0}, missed{0}; // written by the scope's thread only
};

// In .bss: pages nobody touches cost nothing.
alignas(64) std::byte REGION[SLOTS * SLOT_BYTES];
Slot TABLE[SLOTS];
std::atomic<uint32_t> CLAIMED{0};
thread_local Slot* ACTIVE [[gnu::tls_model("initial-exec")]] = nullptr;

void bump(std::atomic<uint64_t>& n) {
    n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

Header* header_of(void* p) {
    return reinterpret_cast<Header*>(static_cast<std::byte*>(p) - HEADER);
}

void release_slot(uint32_t i) {
    Slot& s = TABLE[i];
    for (auto& l : s.lists)
        l = nullptr;
    s.carved = 0;
    s.remote.store(nullptr, std::memory_order_relaxed);
    s.taken.store(0, std::memory_order_relaxed);
    s.missed.store(0, std::memory_order_relaxed);
    s.state.store(0, std::memory_order_relaxed);
    CLAIMED.fetch_and(~(uint32_t(1) << i), std::memory_order_release);
}

// Hands back every block given back from outside a scope since the last call.
void drain(Slot& s) {
    Free* f = s.remote.exchange(nullptr, std::memory_order_acquire);
    while (f) {
        Free* next = f->next;
        uint32_t cls = header_of(f)->cls;
        f->next = s.lists[cls];
        s.lists[cls] = f;
        f = next;
    }
}

[[maybe_unused]] void* take(Slot& s, size_t n) {
    const size_t need = n + HEADER;
    if (need > LARGEST) {
        bump(s.missed);
        return nullptr;
    }
    const uint32_t cls = need <= 32 ? 0 : uint32_t(64 - __builtin_clzll(need - 1) - 5);
    if (!s.lists[cls]) drain(s);
    void* p;
    if (Free* f = s.lists[cls]) {
        s.lists[cls] = f->next;
        p = f;
    } else {
        const size_t size = size_t(32) << cls;
        if (s.carved + size > SLOT_BYTES) {
            bump(s.missed);
            return nullptr;
        }
        const auto index = static_cast<uint32_t>(&s - TABLE);
        std::byte* block = REGION + index * SLOT_BYTES + s.carved;
        s.carved += size;
        new (block) Header{index, cls, 0};
        p = block + HEADER;
    }
    s.state.fetch_add(1, std::memory_order_relaxed);
    bump(s.taken);
    return p;
}

[[maybe_unused]] bool ours(const void* p) {
    return reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(REGION) < sizeof REGION;
}

[[maybe_unused]] void give(void* p) {
    const Header* h = header_of(p);
    Slot& s = TABLE[h->slot];
    auto* f = static_cast<Free*>(p);
    if (ACTIVE == &s) {
        f->next = s.lists[h->cls];
        s.lists[h->cls] = f;
    } else {
        Free* head = s.remote.load(std::memory_order_relaxed);
        do {
            f->next = head;
        } while (!s.remote.compare_exchange_weak(head, f, std::memory_order_release,
                                                 std::memory_order_relaxed));
    }
    if (s.state.fetch_sub(1, std::memory_order_acq_rel) - 1 == CLOSING) release_slot(h->slot);
}

int claim() {
    if (!BC_RUN_HEAP) return -1;
    uint32_t c = CLAIMED.load(std::memory_order_relaxed);
    while (c != ~uint32_t(0)) {
        const int i = __builtin_ctz(~c);
        if (CLAIMED.compare_exchange_weak(c, c | (uint32_t(1) << i), std::memory_order_acquire,
                                          std::memory_order_relaxed))
            return i;
    }
    return -1;
}

void let_go(int slot) {
    if (slot < 0) return;
    Slot& s = TABLE[slot];
    // Blocks still out (objects the library keeps between runs) free the slot when they return.
    if ((s.state.fetch_or(CLOSING, std::memory_order_acq_rel) | CLOSING) == CLOSING)
        release_slot(static_cast<uint32_t>(slot));
}

} // namespace

RunHeap::RunHeap() noexcept : slot_(claim()) {}
RunHeap::~RunHeap() { let_go(slot_); }
RunHeap::RunHeap(RunHeap&& o) noexcept : slot_(std::exchange(o.slot_, -1)) {}
RunHeap& RunHeap::operator=(RunHeap&& o) noexcept {
    if (this != &o) {
        let_go(slot_);
        slot_ = std::exchange(o.slot_, -1);
    }
    return *this;
}

RunHeap::Figures RunHeap::figures() const noexcept {
    if (slot_ < 0) return {};
    const Slot& s = TABLE[slot_];
    return {s.taken.load(std::memory_order_relaxed), s.missed.load(std::memory_order_relaxed)};
}

RunHeap::Scope::Scope(RunHeap& heap) noexcept : previous_(ACTIVE) {
    if (heap.slot_ >= 0) ACTIVE = &TABLE[heap.slot_];
}
RunHeap::Scope::~Scope() { ACTIVE = static_cast<Slot*>(previous_); }

} // namespace platform::onnx

#if BC_RUN_HEAP
// Replaceable allocation functions; the array and sized forms of the standard library forward
// to these two.
[[gnu::weak]] void* operator new(std::size_t n) {
    using namespace platform::onnx;
    if (Slot* s = ACTIVE)
        if (void* p = take(*s, n)) return p;
    for (;;) {
        if (void* p = std::malloc(n ? n : 1)) return p;
        std::new_handler h = std::get_new_handler();
        if (!h) throw std::bad_alloc();
        h();
    }
}

[[gnu::weak]] void operator delete(void* p) noexcept {
    using namespace platform::onnx;
    if (ours(p))
        give(p);
    else
        std::free(p);
}

[[gnu::weak]] void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
#endif
