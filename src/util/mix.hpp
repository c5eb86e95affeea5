#pragma once

#include <cstdint>

namespace quillmere::util {

// The published SplitMix64 output function. Both stations rely on it to agree on session ids and
// payload seeds, so it is kept here once and must never change.
constexpr std::uint64_t splitmix64(std::uint64_t z) noexcept {
    z += 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

}  // namespace quillmere::util
