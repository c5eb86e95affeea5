/*
 * Checks a seeded payload generator and the verifier that replays it. Stored vectors give the
 * expected words, bytes and digests, and the helpers at the top load them and draw the same stream
 * in differently sized calls. The generator tests come first, since the verifier tests use
 * generator output as the data sent. Those tests then alter bytes, the seed or the kind and
 * compare the reported offset, byte count and digest. The last test measures process memory, so
 * its buffers must be in place before it takes its baseline.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <map>
#include <numeric>
#include <regex>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "payload.hpp"
#include "util/digest.hpp"
#include "util/mix.hpp"

namespace quillmere {
namespace {

std::string vectors_path(const std::string& name) {
    return std::string(QUILLMERE_VECTORS_DIR) + "/" + name;
}

// The header and blank lines are dropped, and an empty cell at the end of a line is lost because
// getline yields nothing after the final tab. A file that cannot be opened records a failure but
// still returns no rows, so callers assert the row count before they use the cells.
std::vector<std::vector<std::string>> read_tsv(const std::string& name) {
    std::ifstream in(vectors_path(name));
    EXPECT_TRUE(in) << name;
    std::vector<std::vector<std::string>> rows;
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::vector<std::string> cells;
        std::istringstream fields(line);
        for (std::string cell; std::getline(fields, cell, '\t');)
            cells.push_back(cell);
        rows.push_back(std::move(cells));
    }
    return rows;
}

// Binary mode keeps the bytes exactly as stored. EXPECT is used because ASSERT returns without a
// value and would not compile in a function that returns a string.
std::string read_file(const std::string& name) {
    std::ifstream in(vectors_path(name), std::ios::binary);
    EXPECT_TRUE(in) << name;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// from_chars leaves the value at 0 when nothing parses or the number overflows, and it stops at
// the first character that is not a digit. It takes no 0x prefix, so hex cells must be bare
// digits.
std::uint64_t to_u64(const std::string& text, int base = 10) {
    std::uint64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value, base);
    return value;
}

// The span only views the string, so the string must outlive it and must not be resized meanwhile.
std::span<const std::byte> bytes_of(const std::string& s) {
    return std::as_bytes(std::span(s.data(), s.size()));
}

// The first `n` bytes of (seed, kind), drawn in `fill` calls whose sizes cycle through `cuts`.
std::string generate(std::uint64_t seed, std::uint8_t kind, std::size_t n,
                     const std::vector<std::size_t>& cuts) {
    PayloadGenerator gen(seed, kind);
    std::string out(n, '\0');
    auto dest = std::as_writable_bytes(std::span(out.data(), out.size()));
    for (std::size_t i = 0; !dest.empty(); ++i) {
        // Clamping makes the last call fit exactly: with n = 8192 and cuts {1, 7, 4096} the calls
        // are 1, 7, 4096, 1, 7 and 4080 bytes. The cuts must not be empty, and at least one must
        // be above zero or the loop would never end.
        const std::size_t take = std::min(cuts[i % cuts.size()], dest.size());
        gen.fill(dest.first(take));
        dest = dest.subspan(take);
    }
    return out;
}

std::string hex_sha256(std::string_view bytes) {
    return util::hex_lower(util::sha256(bytes));
}

// Each list is repeated until the output is full. The sizes around 64 fall next to ChaCha's
// 64-byte blocks: {63, 65, 1} adds up to 129, so each round starts one byte further into a block
// than the last.
const std::vector<std::vector<std::size_t>> kCuttings = {
    {std::numeric_limits<std::size_t>::max()},  // one fill
    {1, 7, 4096},
    {63, 65, 1},
    {3, 64, 1000, 1, 256, 4095, 17, 8192},
};

TEST(ChaCha8Words, MatchesTheReferenceWordStream) {
    const auto rows = read_tsv("words.tsv");
    ASSERT_EQ(rows.size(), 5u);
    for (const auto& row : rows) {
        // One seed cell, then 32 words in hex, which is two ChaCha blocks.
        ASSERT_EQ(row.size(), 33u);
        const std::uint64_t seed = to_u64(row[0]);
        ChaCha8Words words(seed);
        for (std::size_t i = 0; i < 32; ++i) {
            EXPECT_EQ(words.next_word(), to_u64(row[i + 1], 16)) << "seed " << seed << " w" << i;
        }
        // Random payload is the word stream in little-endian bytes.
        std::string first(64, '\0');
        PayloadGenerator(seed, 0).fill(std::as_writable_bytes(std::span(first.data(), 64)));
        for (std::size_t i = 0; i < 16; ++i) {
            const auto w = static_cast<std::uint32_t>(to_u64(row[i + 1], 16));
            for (std::size_t b = 0; b < 4; ++b) {
                // For w = 0x11223344, b = 0 expects 0x44 and b = 3 expects 0x11. The cast to
                // unsigned char stops bytes above 0x7F from comparing as negative numbers.
                EXPECT_EQ(static_cast<unsigned char>(first[4 * i + b]), (w >> (8 * b)) & 0xFF);
            }
        }
    }
}

TEST(ChaCha8Words, WordsAndBytesContinueOneStream) {
    // Mixed word and byte draws across the four-block buffer and beyond it.
    ChaCha8Words reference(7);
    std::vector<std::uint32_t> expected(1000);
    for (auto& w : expected)
        w = reference.next_word();

    ChaCha8Words mixed(7);
    std::vector<std::uint32_t> got;
    // Even turns draw words and odd turns draw bytes. The first three draws add up to 64 words,
    // exactly the buffer's length. One pass gives 822 words, and as the list has nine entries, the
    // second pass swaps which sizes are drawn as words and which as bytes.
    const std::size_t draws[] = {1, 3, 60, 64, 65, 128, 200, 1, 300};
    for (std::size_t i = 0; got.size() < expected.size(); ++i) {
        const std::size_t n = std::min(draws[i % std::size(draws)], expected.size() - got.size());
        if (i % 2 == 0) {
            for (std::size_t k = 0; k < n; ++k)
                got.push_back(mixed.next_word());
        } else {
            // Byte draws are whole words, so the two kinds of draw stay aligned.
            std::vector<std::byte> bytes(4 * n);
            mixed.next_bytes(bytes);
            for (std::size_t k = 0; k < n; ++k) {
                std::uint32_t w = 0;
                for (std::size_t b = 0; b < 4; ++b) {
                    w |= static_cast<std::uint32_t>(bytes[4 * k + b]) << (8 * b);
                }
                got.push_back(w);
            }
        }
    }
    EXPECT_EQ(got, expected);
}

TEST(PayloadGenerator, MatchesReferenceFilesForEveryCutting) {
    for (const auto seed : {0ULL, 1ULL, 7ULL, 123456789ULL, 18446744073709551615ULL}) {
        for (std::uint8_t kind = 0; kind < 3; ++kind) {
            const auto name =
                "payload-" + std::to_string(seed) + "-" + std::to_string(kind) + ".bin";
            const std::string expected = read_file(name);
            ASSERT_EQ(expected.size(), 8192u) << name;
            for (const auto& cuts : kCuttings) {
                // Comparing inside EXPECT_TRUE keeps 8 KiB of binary out of a failure message.
                EXPECT_TRUE(generate(seed, kind, expected.size(), cuts) == expected)
                    << name << " cut " << cuts.front();
            }
        }
    }
}

TEST(PayloadGenerator, PrefixDigestsMatchReferenceForEveryCutting) {
    // Rows grouped by (seed, kind); every cutting must give every listed prefix digest.
    std::map<std::pair<std::uint64_t, int>, std::vector<std::pair<std::size_t, std::string>>>
        groups;
    const auto rows = read_tsv("vectors.tsv");
    ASSERT_EQ(rows.size(), 105u);
    for (const auto& row : rows) {
        ASSERT_EQ(row.size(), 4u);
        groups[{to_u64(row[0]), static_cast<int>(to_u64(row[1]))}].emplace_back(to_u64(row[2]),
                                                                                row[3]);
    }
    ASSERT_EQ(groups.size(), 15u);
    for (const auto& [key, prefixes] : groups) {
        // One stream as long as the longest prefix serves the whole group, because a shorter
        // prefix is just its beginning.
        std::size_t longest = 0;
        for (const auto& p : prefixes)
            longest = std::max(longest, p.first);
        for (const auto& cuts : kCuttings) {
            const auto stream =
                generate(key.first, static_cast<std::uint8_t>(key.second), longest, cuts);
            for (const auto& [n, digest] : prefixes) {
                EXPECT_EQ(hex_sha256(std::string_view(stream).substr(0, n)), digest)
                    << "seed " << key.first << " kind " << key.second << " n " << n << " cut "
                    << cuts.front();
            }
        }
    }
}

TEST(PayloadGenerator, SeedsAndKindsGiveDifferentStreams) {
    EXPECT_NE(generate(0, 0, 256, {256}), generate(1, 0, 256, {256}));
    EXPECT_NE(generate(0, 1, 256, {256}), generate(1, 1, 256, {256}));
    EXPECT_NE(generate(5, 1, 256, {256}), generate(5, 2, 256, {256}));
}

TEST(PayloadGenerator, LogLinesNumberTheirRecordsAndStayInJanuary) {
    const std::string text = generate(99, 2, 400000, {4096});
    // The raw strings need the re delimiter because the pattern itself contains a parenthesis
    // followed by a quote, which would end a plain raw string.
    const std::regex line(R"re(2026-01-(\d\d)T(\d\d):(\d\d):(\d\d)Z,record=(\d+),freq_khz=(\d+),)re"
                          R"re(snr_db=(-?\d+)\.\d,level=(\d+),state=ok,text="([^"]*)")re");
    std::istringstream lines(text);
    std::uint64_t record = 0;
    std::string l;
    // The last line may be cut short.
    while (std::getline(lines, l) && lines.good()) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        // Records count up from 1 without gaps.
        EXPECT_EQ(to_u64(m[5]), ++record);
        EXPECT_GE(to_u64(m[1]), 1u);
        EXPECT_LE(to_u64(m[1]), 28u);
        EXPECT_LT(to_u64(m[2]), 24u);
        EXPECT_LT(to_u64(m[3]), 60u);
        EXPECT_LT(to_u64(m[4]), 60u);
        EXPECT_GE(to_u64(m[6]), 3500u);
        EXPECT_LT(to_u64(m[6]), 28500u);
        EXPECT_GE(to_u64(m[8]), 1u);
        EXPECT_LE(to_u64(m[8]), 16u);
        const auto& s = payload::sentences();
        EXPECT_NE(std::find(s.begin(), s.end(), m[9].str()), s.end()) << l;
    }
    // Also catches output with no complete line, for which the loop would check nothing. 400000
    // bytes must hold more than 2000 records, so they average under 200 bytes.
    EXPECT_GT(record, 2000u);
}

TEST(PayloadGenerator, BuiltInTextIs1586BytesWithItsLineFeeds) {
    const auto& s = payload::sentences();
    // Starting at 20 adds the line feeds to the sentence lengths, leaving 1566 bytes for the
    // sentences. The size_t start value also sets the type of the sum.
    EXPECT_EQ(std::accumulate(s.begin(), s.end(), std::size_t{20},
                              [](std::size_t n, std::string_view l) { return n + l.size(); }),
              1586u);
}

TEST(DirectionSeed, MixesTestAndTextWithSplitMix64) {
    // The well-known first output of SplitMix64 when seeded with 0.
    EXPECT_EQ(util::splitmix64(0), 0xE220A8397B1DCDAFULL);
    EXPECT_EQ(payload::direction_seed(1, 12, "@500"), 4465948134659197474ULL);
    // No text leaves only the test folded into the seed.
    EXPECT_EQ(payload::direction_seed(1, 12, ""), 1ULL ^ (12ULL << 40));
    EXPECT_NE(payload::direction_seed(1, 13, "c2l#1"), payload::direction_seed(1, 13, "c2l#2"));
    EXPECT_NE(payload::direction_seed(1, 4, "c2l"), payload::direction_seed(1, 4, "l2c"));
}

struct VerifyCase {
    const char* name;
    std::size_t piece;                 // received in pieces of this size
    std::vector<std::size_t> flipped;  // offsets of bytes changed in transit
    // Expected offset from the start of the stream, not of the piece; nullopt when nothing was
    // flipped.
    std::optional<std::uint64_t> mismatch;
};

TEST(PayloadVerifier, RecordsTheFirstDifferenceAndHashesWhatArrived) {
    const std::size_t size = 300000;
    const std::vector<VerifyCase> cases = {
        {"intact", 4096, {}, std::nullopt},
        {"intact in one feed", size, {}, std::nullopt},
        {"one byte at 5000", 4096, {5000}, 5000},
        {"first wins", 4096, {5000, 9000, 200000}, 5000},
        {"first byte", 7, {0}, 0},
        {"last byte", 4096, {size - 1}, size - 1},
        {"deep in one long feed", size, {200001, 250000}, 200001},
        {"at a piece boundary", 1000, {3000}, 3000},
    };
    for (const std::uint8_t kind : {0, 1, 2}) {
        const std::string sent = generate(42, kind, size, {size});
        for (const auto& c : cases) {
            std::string arrived = sent;
            for (const auto at : c.flipped)
                arrived[at] = static_cast<char>(arrived[at] ^ 0x20);
            PayloadVerifier verifier(42, kind);
            for (std::size_t at = 0; at < size; at += c.piece) {
                // The last piece may be short: pieces of 7 leave a single byte at offset 299999.
                verifier.feed(bytes_of(arrived).subspan(at, std::min(c.piece, size - at)));
            }
            EXPECT_EQ(verifier.mismatch(), c.mismatch) << c.name << " kind " << int(kind);
            EXPECT_EQ(verifier.total(), size) << c.name;
            // The digest is compared with the altered data, so hashing has to go on past a
            // mismatch.
            EXPECT_EQ(verifier.digest(), util::sha256(arrived)) << c.name;
        }
    }
}

TEST(PayloadVerifier, WrongSeedOrKindMismatchesAtOnceAndEmptyFeedsChangeNothing) {
    const std::string sent = generate(1, 1, 1000, {1000});
    PayloadVerifier other_seed(2, 1);
    other_seed.feed({});
    EXPECT_EQ(other_seed.total(), 0u);
    EXPECT_EQ(other_seed.mismatch(), std::nullopt);
    // The digest is read before any data arrives, and feeding continues afterwards.
    EXPECT_EQ(other_seed.digest(), util::sha256(std::string_view()));
    other_seed.feed(bytes_of(sent));
    // Sentences of another seed can share their first letters; the offset is where they part.
    ASSERT_TRUE(other_seed.mismatch().has_value());
    EXPECT_LT(*other_seed.mismatch(), 100u);

    PayloadVerifier other_kind(1, 0);
    other_kind.feed(bytes_of(sent));
    EXPECT_TRUE(other_kind.mismatch().has_value());
}

// On Linux ru_maxrss is in KiB. It is a high-water mark for the whole process and never falls, so
// only growth after a baseline means anything.
long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST(PayloadVerifier, MemoryStaysFlatForLongStreamsAndLongFeeds) {
    // One long stream in small feeds, then one feed far larger than the verifier's piece size.
    constexpr std::size_t kFeed = 64 * 1024;
    constexpr std::size_t kStream = 256u * 1024 * 1024;
    constexpr std::size_t kLongFeed = 32u * 1024 * 1024;
    std::vector<std::byte> chunk(kFeed);
    std::vector<std::byte> long_feed(kLongFeed);
    PayloadGenerator(3, 0).fill(long_feed);
    PayloadVerifier warm(3, 0);
    // A first feed brings the verifier's one-time allocations into the baseline. The large buffers
    // are already allocated and written by now, so they are not counted later.
    warm.feed(std::span(long_feed).first(kFeed));
    const long before = peak_rss_kib();

    PayloadGenerator sender(3, 0);
    PayloadVerifier stream(3, 0);
    // kStream is a multiple of kFeed, so 4096 full feeds give exactly the total checked below.
    for (std::size_t done = 0; done < kStream; done += kFeed) {
        sender.fill(chunk);
        stream.feed(chunk);
    }
    EXPECT_EQ(stream.total(), kStream);
    EXPECT_EQ(stream.mismatch(), std::nullopt);

    PayloadVerifier single(3, 0);
    single.feed(long_feed);
    EXPECT_EQ(single.mismatch(), std::nullopt);

    // The limit is 4 MiB. A verifier that built the expected bytes for the whole 32 MiB feed at
    // once would go well past it.
    EXPECT_LT(peak_rss_kib() - before, 4 * 1024) << "KiB of peak memory added";
}

}  // namespace
}  // namespace quillmere
