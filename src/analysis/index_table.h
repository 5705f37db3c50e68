// An open-addressing table from a 64-bit hash to a 32-bit index, shared by the statistics walks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quobe {

// An open-addressing table from a 64-bit hash to a 32-bit index, with linear probing. The caller
// tells a hit from a collision (same hash, other key) through `same`. Grows at half full.
class IndexTable {
public:
    static constexpr uint32_t kEmpty = UINT32_MAX;
    static constexpr std::size_t kFirstSlots = 1024;

    IndexTable() : slots_(kFirstSlots), mask_(kFirstSlots - 1) {}

    // The index stored for `hash` for which same(index) holds, or kEmpty after storing
    // `added` in the free slot the probe reached.
    template <typename Same>
    uint32_t find_or_add(uint64_t hash, Same &&same, uint32_t added) {
        std::size_t at = spread(hash) & mask_;
        while (slots_[at].index != kEmpty) {
            if (slots_[at].hash == hash && same(slots_[at].index)) {
                return slots_[at].index;
            }
            at = (at + 1) & mask_;
        }
        slots_[at] = Slot{hash, added};
        if (++used_ * 2 > slots_.size()) {
            grow();
        }
        return kEmpty;
    }

private:
    // Multiplicative hashing spreads packed index pairs, whose low bits alone repeat a lot.
    static std::size_t spread(uint64_t key) {
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 32);
    }

    struct Slot {
        uint64_t hash = 0;
        uint32_t index = kEmpty;
    };

    void grow() {
        std::vector<Slot> slots(slots_.size() * 2);
        const std::size_t mask = slots.size() - 1;
        for (const Slot &slot : slots_) {
            if (slot.index == kEmpty) {
                continue;
            }
            std::size_t at = spread(slot.hash) & mask;
            while (slots[at].index != kEmpty) {
                at = (at + 1) & mask;
            }
            slots[at] = slot;
        }
        slots_.swap(slots);
        mask_ = mask;
    }

    std::vector<Slot> slots_;
    std::size_t mask_;
    std::size_t used_ = 0;
};

}  // namespace quobe
