/*
 * Produces a repeatable byte stream from a seed and checks received bytes against the same stream.
 * The seed becomes a key, the key drives a counter-based word stream, and the generator uses those
 * words as raw bytes or to choose sentences and log line values. The verifier runs a generator of
 * its own in step with the incoming data. Words are consumed strictly in order, so changing how
 * many a chunk draws, the text table or the formatting changes the bytes that follow, and two
 * stations running different code would then disagree.
 */
#include "payload.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "util/mix.hpp"

namespace quillmere {

namespace payload {

// Each word takes one step of a 64-bit state that wraps modulo 2^64. The state is stepped before
// the output is taken, so even the first word comes from a stepped state and not from the bare
// seed.
std::array<std::uint32_t, 8> expand_key(std::uint64_t seed) {
    std::array<std::uint32_t, 8> key{};
    std::uint64_t s = seed;
    for (auto& word : key) {
        s = s * 6364136223846793005ULL + 11634580027462260723ULL;
        // The shifts leave 37 bits and the cast keeps the low 32. The top five bits of the state,
        // 0 to 31, then give the rotation.
        const auto x = static_cast<std::uint32_t>(((s >> 18) ^ s) >> 27);
        const auto r = static_cast<int>(s >> 59);
        word = std::rotr(x, r);
    }
    return key;
}

std::uint64_t direction_seed(std::uint64_t seed, std::uint64_t test, std::string_view direction) {
    // The test number lands in bits 40 and up: test 3 flips bits 40 and 41. With an empty
    // direction this value is returned as it is.
    std::uint64_t x = seed ^ (test << 40);
    // The cast to unsigned char stops bytes above 127 from being sign-extended, which would make
    // the seed depend on whether the platform's char is signed.
    for (const char c : direction)
        x = util::splitmix64(x ^ static_cast<unsigned char>(c));
    return x;
}

// The wording, order and number of these lines are part of the payload, since the generator picks
// by index modulo the table size. Adjacent literals join into one entry. The table is static, so
// the returned reference and its views stay valid.
const std::array<std::string_view, 20>& sentences() {
    static constexpr std::array<std::string_view, 20> kText = {
        "A field test shows how a link behaves on the path you really use.",
        "Two stations take turns to send and to acknowledge what they heard.",
        "The sending station waits for the other end to confirm each frame before it moves on.",
        "When a frame is lost the modem repeats it, and often drops to a slower and sturdier "
        "level.",
        "Good conditions let the link climb to the faster levels within a minute or two.",
        "Noise, fading and interference all push the link back down again.",
        "The receiving station measures the signal to noise ratio of every frame it decodes.",
        "A short message may arrive in a single frame, while a long file needs many turns.",
        "Compression helps with plain text, because ordinary words repeat a great deal.",
        "Random data cannot be compressed, so it shows the raw speed of the link.",
        "Every payload in this test is made from a seed, so both ends know what should arrive.",
        "The receiver compares what it got with what it expected, byte for byte.",
        "A matching checksum proves that nothing was lost, changed or repeated on the way.",
        "Operators often keep a log of the times, frequencies and stations they worked.",
        "The weather can change a path within an hour, so repeat a test before trusting it.",
        "Antennas, feed lines and power levels matter as much as the modem itself.",
        "A clear channel matters too, so always listen before you transmit.",
        "Keep each test short, identify your station, and leave the frequency as you found it.",
        "The results from both ends are exchanged at the end so each station sees the whole "
        "picture.",
        "If the link drops, the test carries on from where it stopped once the stations "
        "reconnect.",
    };
    return kText;
}

}  // namespace payload

namespace {

constexpr std::uint32_t kSigma[4] = {0x61707865, 0x3320646E, 0x79622D32, 0x6B206574};

// Four blocks are computed side by side, one block per lane; GCC and Clang map these vectors
// onto the target's SIMD registers (SSE2 on every x86-64), which doubles the block rate of a
// scalar block function.
using Lanes = std::uint32_t __attribute__((vector_size(16)));

// `n` must be 1 to 31, because 0 would shift right by the full word width. The lanes are unsigned,
// so the right shift brings in zeros.
inline Lanes rotl(Lanes v, int n) {
    return (v << n) | (v >> (32 - n));
}

inline void quarter_round(Lanes& a, Lanes& b, Lanes& c, Lanes& d) {
    a += b;
    d = rotl(d ^ a, 16);
    c += d;
    b = rotl(b ^ c, 12);
    a += b;
    d = rotl(d ^ a, 8);
    c += d;
    b = rotl(b ^ c, 7);
}

inline Lanes broadcast(std::uint32_t w) {
    return Lanes{w, w, w, w};
}

// Four consecutive ChaCha8 blocks from block number `counter` on, in counter order, 16 words
// each.
void chacha8_blocks4(const std::array<std::uint32_t, 8>& key, std::uint64_t counter,
                     std::uint32_t* out) {
    Lanes init[16];
    for (int i = 0; i < 4; ++i)
        init[i] = broadcast(kSigma[i]);
    for (int i = 0; i < 8; ++i)
        init[4 + i] = broadcast(key[i]);
    Lanes low{};
    Lanes high{};
    // The addition is done in 64 bits before the split, so a carry reaches the high word lane by
    // lane. From counter 0xFFFFFFFE the low words are 0xFFFFFFFE, 0xFFFFFFFF, 0, 1 and the high
    // words 0, 0, 1, 1.
    for (int b = 0; b < 4; ++b) {
        const std::uint64_t block = counter + static_cast<std::uint64_t>(b);
        low[b] = static_cast<std::uint32_t>(block);
        high[b] = static_cast<std::uint32_t>(block >> 32);
    }
    init[12] = low;
    init[13] = high;
    init[14] = broadcast(0);
    init[15] = broadcast(0);
    Lanes x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = init[i];
    // Each pass is two rounds, first down the columns and then along the diagonals, so four passes
    // make the eight rounds.
    for (int round = 0; round < 4; ++round) {
        quarter_round(x[0], x[4], x[8], x[12]);
        quarter_round(x[1], x[5], x[9], x[13]);
        quarter_round(x[2], x[6], x[10], x[14]);
        quarter_round(x[3], x[7], x[11], x[15]);
        quarter_round(x[0], x[5], x[10], x[15]);
        quarter_round(x[1], x[6], x[11], x[12]);
        quarter_round(x[2], x[7], x[8], x[13]);
        quarter_round(x[3], x[4], x[9], x[14]);
    }
    // Adding the starting state keeps the rounds from simply being run backwards. The inner loop
    // turns lanes back into consecutive blocks: word 3 of block 2 goes to out[35].
    for (int i = 0; i < 16; ++i) {
        const Lanes word = x[i] + init[i];
        for (int b = 0; b < 4; ++b)
            out[16 * b + i] = word[b];
    }
}

// Fixes the byte order, so that stations of either endianness produce the same payload. The copies
// go through memcpy because `out` need not be aligned for words.
void store_le(const std::uint32_t* words, std::size_t count, std::byte* out) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, words, count * 4);
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint32_t w = std::byteswap(words[i]);
            std::memcpy(out + 4 * i, &w, 4);
        }
    }
}

}  // namespace

ChaCha8Words::ChaCha8Words(std::uint64_t seed) : key_(payload::expand_key(seed)) {}

// Overwrites the whole buffer, so it may run only once every buffered word has been read; both
// callers see to that.
void ChaCha8Words::refill() {
    chacha8_blocks4(key_, counter_, buffer_.data());
    counter_ += 4;
    next_ = 0;
}

std::uint32_t ChaCha8Words::next_word() {
    if (next_ == kBufferWords) refill();
    return buffer_[next_++];
}

// Takes buffered words first, then whole groups, then the start of a fresh buffer. With 10 words
// buffered and 400 bytes wanted, it takes those 10, writes one group of 64 directly, refills and
// takes the last 26.
void ChaCha8Words::next_bytes(std::span<std::byte> out) {
    std::size_t words = out.size() / 4;
    std::byte* at = out.data();
    const auto take_buffered = [&] {
        const std::size_t n = std::min(words, kBufferWords - next_);
        store_le(buffer_.data() + next_, n, at);
        next_ += n;
        at += 4 * n;
        words -= n;
    };
    // This must come before the direct groups: counter_ already points past the buffered blocks.
    // If words are still wanted afterwards, the buffer is empty.
    take_buffered();
    if (words >= kBufferWords) {
        alignas(16) std::uint32_t group[kBufferWords];
        for (; words >= kBufferWords; words -= kBufferWords, at += 4 * kBufferWords) {
            chacha8_blocks4(key_, counter_, group);
            counter_ += 4;
            store_le(group, kBufferWords, at);
        }
    }
    if (words > 0) {
        refill();
        take_buffered();
    }
}

PayloadGenerator::PayloadGenerator(std::uint64_t seed, std::uint8_t kind)
    : words_(seed), kind_(kind) {
    out_.reserve(256);
}

// Leftovers of the current chunk go out before anything new, which keeps the stream independent of
// the call sizes. A first request for 100 random bytes writes 64 in place, builds a second chunk
// for the other 36, and leaves 28 for the next call.
void PayloadGenerator::fill(std::span<std::byte> dest) {
    constexpr std::size_t kRandomChunk = 64;
    while (!dest.empty()) {
        if (read_ < out_.size()) {
            const std::size_t n = std::min(out_.size() - read_, dest.size());
            std::memcpy(dest.data(), out_.data() + read_, n);
            read_ += n;
            dest = dest.subspan(n);
        } else if (kind_ == 0 && dest.size() >= kRandomChunk) {
            // Whole random chunks are the word stream itself: write them in place.
            const std::size_t whole = dest.size() / kRandomChunk;
            words_.next_bytes(dest.first(whole * kRandomChunk));
            // The direct path has to count its chunks too, or count() would depend on how the
            // stream was cut.
            count_ += whole;
            dest = dest.subspan(whole * kRandomChunk);
        } else {
            next_chunk();
        }
    }
}

// Call it only when out_ is fully read, since it discards the old chunk. count_ rises before the
// chunk is built, so the first log line carries record=1.
void PayloadGenerator::next_chunk() {
    out_.clear();
    read_ = 0;
    ++count_;
    if (kind_ == 0) {
        out_.resize(64);
        words_.next_bytes(std::as_writable_bytes(std::span(out_.data(), out_.size())));
    } else if (kind_ == 1) {
        next_sentence();
    } else {
        next_log_line();
    }
}

// Draws exactly two words: the first picks the line (47 gives index 7), the second ends a
// paragraph about one time in five.
void PayloadGenerator::next_sentence() {
    const auto& text = payload::sentences();
    out_.append(text[words_.next_word() % text.size()]);
    if (words_.next_word() % 5 == 0) {
        out_.append("\n\n");
    } else {
        out_.push_back(' ');
    }
}

namespace {

// `value` must be below 100; a larger one would push a character that is no digit.
void append_two_digits(std::string& out, std::uint32_t value) {
    out.push_back(static_cast<char>('0' + value / 10));
    out.push_back(static_cast<char>('0' + value % 10));
}

// The 24 characters hold any 64-bit integer with its sign, so the conversion cannot run out of
// room.
template <class Int>
void append_decimal(std::string& out, Int value) {
    char digits[24];
    const auto done = std::to_chars(std::begin(digits), std::end(digits), value);
    out.append(digits, done.ptr);
}

}  // namespace

// Built by hand rather than through a format string: this is the slowest of the three kinds.
void PayloadGenerator::next_log_line() {
    // All five words are drawn up front in a fixed order, so each line uses the same amount of the
    // stream.
    const std::uint32_t r1 = words_.next_word();
    const std::uint32_t r2 = words_.next_word();
    const std::uint32_t r3 = words_.next_word();
    const std::uint32_t r4 = words_.next_word();
    const std::uint32_t r5 = words_.next_word();
    // Tenths of a decibel, from -100 to 299. A remainder of 357 gives 257, printed as 25.7.
    const int snr = static_cast<int>(r3 % 400) - 100;
    const auto& text = payload::sentences();
    out_.append("2026-01-");
    // Days stop at 28. The time fields reuse shifted bits of the same word, so they are not
    // independent of the day.
    append_two_digits(out_, r1 % 28 + 1);
    out_.push_back('T');
    append_two_digits(out_, (r1 >> 8) % 24);
    out_.push_back(':');
    append_two_digits(out_, (r1 >> 13) % 60);
    out_.push_back(':');
    append_two_digits(out_, (r1 >> 19) % 60);
    out_.append("Z,record=");
    append_decimal(out_, count_);
    out_.append(",freq_khz=");
    append_decimal(out_, r2 % 25000 + 3500);
    out_.append(",snr_db=");
    // Truncation toward zero: -5 shows as 0.5, -15 as -1.5.
    append_decimal(out_, snr / 10);
    out_.push_back('.');
    append_decimal(out_, std::abs(snr % 10));
    out_.append(",level=");
    append_decimal(out_, (r4 & 15) + 1);
    out_.append(",state=ok,text=\"");
    out_.append(text[r5 % text.size()]);
    out_.append("\"\n");
}

PayloadVerifier::PayloadVerifier(std::uint64_t seed, std::uint8_t kind) : generator_(seed, kind) {}

void PayloadVerifier::feed(std::span<const std::byte> received) {
    // Long feeds are taken in pieces so the scratch buffer stays small.
    constexpr std::size_t kPiece = 64 * 1024;
    while (!received.empty()) {
        const std::size_t n = std::min(received.size(), kPiece);
        feed_piece(received.first(n));
        received = received.subspan(n);
    }
}

// The expected bytes are generated even after a mismatch, so the generator stays level with
// total_.
void PayloadVerifier::feed_piece(std::span<const std::byte> received) {
    scratch_.resize(received.size());
    generator_.fill(scratch_);
    // The quick comparison covers the usual case, and the search for the exact byte runs at most
    // once per stream. total_ still excludes this piece here: with 65536 bytes before it and a
    // difference at index 10, the offset is 65546.
    if (!mismatch_ && std::memcmp(received.data(), scratch_.data(), received.size()) != 0) {
        const auto differs = std::mismatch(received.begin(), received.end(), scratch_.begin());
        mismatch_ = total_ + static_cast<std::uint64_t>(differs.first - received.begin());
    }
    hasher_.update(received);
    total_ += received.size();
}

}  // namespace quillmere
