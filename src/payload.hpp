#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/digest.hpp"

namespace quillmere {

namespace payload {

// The eight 32-bit ChaCha key words expanded from a seed by PCG32 with the XSH-RR output.
std::array<std::uint32_t, 8> expand_key(std::uint64_t seed);

// The payload seed both stations derive for one direction of a test: the seed with the test
// number folded in, then every byte of `direction` (for example "c2l#2" or "@500") mixed in
// with SplitMix64. Also how a header seed is made from the session seed and a suffix.
std::uint64_t direction_seed(std::uint64_t seed, std::uint64_t test, std::string_view direction);

// The 20 lines of the built-in text, without their line feeds, in order.
const std::array<std::string_view, 20>& sentences();

}  // namespace payload

// The ChaCha8 key stream (64-bit block counter from 0, stream 0) as a sequence of 32-bit words,
// produced four blocks at a time.
class ChaCha8Words {
 public:
    static constexpr std::size_t kBlockWords = 16;
    static constexpr std::size_t kBufferWords = 4 * kBlockWords;

    explicit ChaCha8Words(std::uint64_t seed);

    std::uint32_t next_word();
    // Writes the next out.size() / 4 words as little-endian bytes; out.size() must be a multiple
    // of 4. Whole groups of four blocks go straight into `out`.
    void next_bytes(std::span<std::byte> out);

 private:
    void refill();

    std::array<std::uint32_t, 8> key_;
    std::uint64_t counter_ = 0;  // block number of the next block to produce
    std::array<std::uint32_t, kBufferWords> buffer_{};
    std::size_t next_ = kBufferWords;  // index of the next unread word of buffer_
};

// The seeded payload of one transfer direction: kind 0 random bytes, 1 sentences of the built-in
// text, anything else log lines. The stream depends only on (seed, kind), never on how it is cut
// into `fill` calls. A plain value owned by one transfer; memory stays at one small chunk.
class PayloadGenerator {
 public:
    PayloadGenerator(std::uint64_t seed, std::uint8_t kind);

    // Fills all of `dest` with the next bytes of the stream.
    void fill(std::span<std::byte> dest);

    std::uint8_t kind() const { return kind_; }
    // Chunks produced so far (64-byte blocks, sentences or lines).
    std::uint64_t count() const { return count_; }

 private:
    void next_chunk();
    void next_sentence();
    void next_log_line();

    ChaCha8Words words_;
    std::uint8_t kind_;
    std::uint64_t count_ = 0;
    std::string out_;       // the current chunk
    std::size_t read_ = 0;  // read position in out_
};

// Regenerates the expected payload beside the received one: remembers the offset of the first
// differing byte, hashes every received byte and counts them. Memory stays bounded whatever the
// length of the stream or of a single `feed`.
class PayloadVerifier {
 public:
    PayloadVerifier(std::uint64_t seed, std::uint8_t kind);

    // Checks and hashes the next received bytes; the expected stream advances by exactly as many.
    void feed(std::span<const std::byte> received);

    // Offset from the start of the payload of the first byte that differed; none while all match.
    std::optional<std::uint64_t> mismatch() const { return mismatch_; }
    // Bytes received so far.
    std::uint64_t total() const { return total_; }
    // SHA-256 of every byte received so far; feeding may go on afterwards.
    util::Sha256Digest digest() const { return hasher_.digest(); }

 private:
    void feed_piece(std::span<const std::byte> received);

    PayloadGenerator generator_;
    std::optional<std::uint64_t> mismatch_;
    util::Sha256 hasher_;
    std::vector<std::byte> scratch_;
    std::uint64_t total_ = 0;
};

}  // namespace quillmere
