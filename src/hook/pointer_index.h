// An open-addressing map from a pointer to a small index, for the recorder's per-event lookup of
// the function a call names. Lookups of a present key touch one or two cache lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quobe::hook {

class PointerIndex {
public:
    static constexpr uint32_t kMissing = UINT32_MAX;

    PointerIndex() : slots_(1024) {}

    uint32_t find(const void *key) const {
        std::size_t mask = slots_.size() - 1;
        for (std::size_t i = hash(key) & mask;; i = (i + 1) & mask) {
            const Slot &s = slots_[i];
            if (s.key == key) {
                return s.value;
            }
            if (s.key == nullptr) {
                return kMissing;
            }
        }
    }

    // Adds a key that find() reported missing. May throw std::bad_alloc.
    void insert(const void *key, uint32_t value) {
        if ((used_ + 1) * 2 > slots_.size()) {
            rehash(slots_.size() * 2);
        }
        place(key, value);
        ++used_;
    }

    std::size_t size() const { return used_; }

private:
    struct Slot {
        const void *key = nullptr;
        uint32_t value = 0;
    };

    static std::size_t hash(const void *key) {
        auto bits = reinterpret_cast<uintptr_t>(key);
        // Objects are at least 16-byte aligned; the multiply spreads the remaining bits.
        return static_cast<std::size_t>((bits >> 4) * 0x9E3779B97F4A7C15ull >> 20);
    }

    void place(const void *key, uint32_t value) {
        std::size_t mask = slots_.size() - 1;
        std::size_t i = hash(key) & mask;
        while (slots_[i].key != nullptr) {
            i = (i + 1) & mask;
        }
        slots_[i].key = key;
        slots_[i].value = value;
    }

    void rehash(std::size_t size) {
        std::vector<Slot> old(size);
        old.swap(slots_);
        for (const Slot &s : old) {
            if (s.key != nullptr) {
                place(s.key, s.value);
            }
        }
    }

    std::vector<Slot> slots_;
    std::size_t used_ = 0;
};

}  // namespace quobe::hook
