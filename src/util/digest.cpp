/*
 * Computes SHA-256 over input fed in pieces and writes bytes as hexadecimal text. The libcrypto
 * context sits in Impl, so users of the header need no OpenSSL includes; update feeds it, digest
 * reads a result from a copy of it, and the two sha256 functions run that cycle once on a
 * temporary hash.
 */
#include "util/digest.hpp"

#include <openssl/evp.h>

#include <exception>

namespace quillmere::util {

struct Sha256::Impl {
    EVP_MD_CTX* ctx = nullptr;
    Impl() : ctx(EVP_MD_CTX_new()) {
        // Only allocation failure can make these fail; there is no sane way on from there.
        if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) std::terminate();
    }
    ~Impl() { EVP_MD_CTX_free(ctx); }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
// Defaulted here, not in the header, because unique_ptr can only destroy an Impl whose full
// definition is visible.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::byte> bytes) {
    if (!bytes.empty()) EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size());
}

void Sha256::update(std::string_view text) {
    update(std::as_bytes(std::span(text.data(), text.size())));
}

Sha256Digest Sha256::digest() const {
    // Finalising ends a context, so the final step runs on a copy and impl_ can still take more
    // input.
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    if (copy == nullptr || EVP_MD_CTX_copy_ex(copy, impl_->ctx) != 1) std::terminate();
    Sha256Digest out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(copy, out.data(), &len);
    EVP_MD_CTX_free(copy);
    return out;
}

Sha256Digest sha256(std::string_view text) {
    Sha256 hash;
    hash.update(text);
    return hash.digest();
}

Sha256Digest sha256(std::span<const std::byte> bytes) {
    Sha256 hash;
    hash.update(bytes);
    return hash.digest();
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const auto b : bytes) {
        // High nibble first: 0xAF gives 10 and 15, hence "af".
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

}  // namespace quillmere::util
