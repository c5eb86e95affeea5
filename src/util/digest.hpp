#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace quillmere::util {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Incremental SHA-256 through libcrypto's EVP interface. Move-only.
class Sha256 {
 public:
    Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    ~Sha256();

    void update(std::span<const std::byte> bytes);
    void update(std::string_view text);
    // The digest of everything fed so far; the hash may be fed further afterwards.
    Sha256Digest digest() const;

 private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

Sha256Digest sha256(std::string_view text);
Sha256Digest sha256(std::span<const std::byte> bytes);

// Lower-case hexadecimal of the bytes.
std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace quillmere::util
