// A set of the members of a small enumeration (at most 64 members), the form the
// framework gives to attribute, option and state sets.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace vizara::framework {

// Packs a set of enumeration members into one 64-bit word, with the member's numeric value as its
// bit position. Include and Exclude change the set in place and return it for chaining, while
// With, Without and the operators (+ union, - difference, * intersection) return a new set.
// Everything is constexpr, so sets can be compile-time constants.
template <typename E>
class EnumSet {
 public:
  constexpr EnumSet() = default;
  constexpr EnumSet(std::initializer_list<E> members) {
    for (E member : members) Bits |= Bit(member);
  }

  constexpr bool Has(E member) const { return (Bits & Bit(member)) != 0; }
  constexpr bool Empty() const { return Bits == 0; }
  constexpr EnumSet& Include(E member) {
    Bits |= Bit(member);
    return *this;
  }
  constexpr EnumSet& Exclude(E member) {
    Bits &= ~Bit(member);
    return *this;
  }
  constexpr EnumSet With(E member) const { return EnumSet(*this).Include(member); }
  constexpr EnumSet Without(E member) const { return EnumSet(*this).Exclude(member); }
  constexpr EnumSet operator+(EnumSet other) const { return FromBits(Bits | other.Bits); }
  constexpr EnumSet operator-(EnumSet other) const { return FromBits(Bits & ~other.Bits); }
  constexpr EnumSet operator*(EnumSet other) const { return FromBits(Bits & other.Bits); }
  constexpr bool operator==(const EnumSet&) const = default;
  constexpr uint64_t ToBits() const { return Bits; }
  // Takes the bits unfiltered: a bit that matches no member is kept and counts in Empty and in
  // comparisons.
  static constexpr EnumSet FromBits(uint64_t bits) {
    EnumSet set;
    set.Bits = bits;
    return set;
  }

 private:
  // The member's value must lie between 0 and 63, because a wider shift is undefined. The 64-bit
  // one is needed for members from 32 up.
  static constexpr uint64_t Bit(E member) { return uint64_t(1) << static_cast<unsigned>(member); }
  uint64_t Bits = 0;
};

}  // namespace vizara::framework
