// IdMap: 64-bit key -> dense id, open addressing. The hot path looks up a lock
// and a thread per trace line, so this must be cheaper than std::unordered_map.
#pragma once

#include <cstdint>
#include <vector>

namespace derodu {

class IdMap {
 public:
  static constexpr std::uint32_t kNone = 0xffffffffu;

  IdMap() { slots_.assign(kInitialSlots, Slot{0, kNone}); }

  std::uint32_t find(std::uint64_t key) const {
    for (std::size_t i = index_of(key);; i = (i + 1) & mask()) {
      const Slot& s = slots_[i];
      if (s.id == kNone) return kNone;
      if (s.key == key) return s.id;
    }
  }

  // Returns the id for `key`, giving it `next_id` when it is new; `inserted` says which.
  std::uint32_t find_or_insert(std::uint64_t key, std::uint32_t next_id, bool& inserted) {
    for (std::size_t i = index_of(key);; i = (i + 1) & mask()) {
      Slot& s = slots_[i];
      if (s.id == kNone) {
        s = Slot{key, next_id};
        inserted = true;
        if (++size_ * 2 > slots_.size()) grow();
        return next_id;
      }
      if (s.key == key) {
        inserted = false;
        return s.id;
      }
    }
  }

  std::size_t size() const { return size_; }

 private:
  struct Slot {
    std::uint64_t key;
    std::uint32_t id;
  };
  static constexpr std::size_t kInitialSlots = 64;
  static constexpr unsigned kInitialShift = 64 - 6;  // 64 slots: the top 6 bits
  static_assert(kInitialSlots == std::size_t{1} << (64 - kInitialShift));

  std::size_t mask() const { return slots_.size() - 1; }
  std::size_t index_of(std::uint64_t key) const {
    // Fibonacci hashing: the top bits of the product depend on every bit of
    // the key, so they spread aligned addresses (low bits all zero) and pair
    // keys (one id in each half) alike. Lower bits would ignore the key's top.
    return static_cast<std::size_t>((key * 0x9e3779b97f4a7c15ull) >> index_shift_);
  }
  void grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(old.size() * 2, Slot{0, kNone});
    --index_shift_;
    for (const Slot& s : old) {
      if (s.id == kNone) continue;
      std::size_t i = index_of(s.key);
      while (slots_[i].id != kNone) i = (i + 1) & mask();
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  unsigned index_shift_ = kInitialShift;  // 64 - log2(slot count)
  std::size_t size_ = 0;
};

}  // namespace derodu
