// Feeds a byte stream into the LineReader cut three ways (whole, one byte at a time, and at cut
// points derived from the input) and checks that it yields the same items each time, hands out
// exactly the block bytes its headers announced and no more, and keeps its buffer bounded.
//
// Input: the first two bytes seed the cut lengths; the rest is the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto.hpp"

namespace {

using quillmere::LineReader;
using quillmere::ProtoBlock;
using quillmere::ProtoError;
using quillmere::ProtoItem;
using quillmere::ProtoMessage;

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "line_reader_fuzz: %s\n", what);
    std::abort();
}

// A whole block (its pieces joined) or a message or an error, in arrival order.
struct Whole {
    std::variant<ProtoMessage, ProtoBlock, ProtoError> item;
    bool complete = true;
    bool operator==(const Whole&) const = default;
};

// A decimal number with an optional "+", or none when it is not one or exceeds `limit`.
std::optional<std::uint64_t> bounded_number(std::string_view text, std::uint64_t limit) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > limit) return std::nullopt;
    }
    return value;
}

// The length announced by the block header line that ends right before `start` in the stream
// (its line starts after the previous line feed or the end of the previous block, `floor`), or
// none when no header matching the piece is there.
std::optional<std::uint64_t> announced_length(std::string_view stream, std::size_t start,
                                              std::size_t floor, const ProtoBlock& piece) {
    if (start == 0 || stream[start - 1] != '\n') return std::nullopt;
    const std::size_t end = start - 1;
    const auto prev = end == 0 ? std::string_view::npos : stream.rfind('\n', end - 1);
    const std::size_t from = std::max(prev == std::string_view::npos ? 0 : prev + 1, floor);
    std::string_view line = stream.substr(from, end - from);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto header = quillmere::proto::parse_line(line);
    if (!header || header->verb != "D" || header->args.size() < 3) return std::nullopt;
    if (header->args[1] != piece.dir) return std::nullopt;
    if (bounded_number(header->args[0], 255) != piece.test) return std::nullopt;
    return bounded_number(header->args[2], quillmere::proto::kMaxBlockBytes);
}

class Run {
 public:
    explicit Run(std::string_view stream) : stream_(stream) {}

    void feed(std::string_view chunk) {
        reader_.append(chunk);
        appended_ += chunk.size();
        while (auto item = reader_.next_item())
            take(std::move(*item));
        if (reader_.closed()) {
            check(reader_.buffered() == 0, "a closed reader holds bytes");
        } else if (reader_.pending()) {
            check(reader_.buffered() == 0, "block bytes left in the buffer after draining");
        } else {
            check(reader_.buffered() <= quillmere::proto::kMaxLineBytes,
                  "more than a line's worth of bytes left in the buffer");
        }
    }

    std::vector<Whole> finish() {
        if (in_block_) items_.push_back(Whole{block_, false});
        in_block_ = false;
        return std::move(items_);
    }

 private:
    void take(ProtoItem item) {
        auto* piece = std::get_if<ProtoBlock>(&item);
        if (piece == nullptr) {
            check(!in_block_, "a line inside a block");
            if (std::holds_alternative<ProtoError>(item)) {
                check(reader_.closed(), "an error left the reader open");
                closed_ = true;
            }
            check(!closed_ || std::holds_alternative<ProtoError>(item), "an item after an error");
            items_.push_back(Whole{std::move(item), true});
            return;
        }
        check(!closed_, "a block piece after an error");
        check(!piece->bytes.empty(), "an empty block piece");
        const std::size_t consumed = appended_ - reader_.buffered();
        check(consumed >= piece->bytes.size(), "a piece larger than the stream");
        const std::size_t start = consumed - piece->bytes.size();
        check(std::string_view(stream_).substr(start, piece->bytes.size()) ==
                  std::string_view(reinterpret_cast<const char*>(piece->bytes.data()),
                                   piece->bytes.size()),
              "block bytes differ from the stream");
        if (!in_block_) {
            const auto length = announced_length(stream_, start, block_end_, *piece);
            check(length.has_value(), "a block without its header right before it");
            announced_ = *length;
            block_ = ProtoBlock{piece->dir, {}, piece->test};
            in_block_ = true;
        }
        check(piece->dir == block_.dir && piece->test == block_.test,
              "a piece of another block inside a block");
        block_.bytes.insert(block_.bytes.end(), piece->bytes.begin(), piece->bytes.end());
        check(block_.bytes.size() <= announced_, "more block bytes than the header announced");
        if (reader_.pending()) {
            check(reader_.pending()->remaining == announced_ - block_.bytes.size(),
                  "the pending count disagrees with the bytes handed out");
            return;
        }
        check(block_.bytes.size() == announced_, "a block ended short of its length");
        items_.push_back(Whole{std::move(block_), true});
        in_block_ = false;
        block_end_ = consumed;
    }

    std::string_view stream_;
    LineReader reader_;
    std::size_t appended_ = 0;
    std::vector<Whole> items_;
    ProtoBlock block_;
    std::uint64_t announced_ = 0;
    std::size_t block_end_ = 0;
    bool in_block_ = false;
    bool closed_ = false;
};

std::uint64_t next_random(std::uint64_t& state) {
    state += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    std::uint64_t seed = static_cast<std::uint64_t>(data[0]) << 8 | data[1];
    const std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);

    Run whole(stream);
    whole.feed(stream);
    const auto want = whole.finish();

    Run bytewise(stream);
    for (std::size_t i = 0; i < stream.size(); ++i)
        bytewise.feed(stream.substr(i, 1));
    check(bytewise.finish() == want, "byte-at-a-time reading differs from reading it whole");

    // Cut lengths from 0 (an empty append) up to a bound the seed picks, so both tiny and
    // block-sized reads occur.
    const std::uint64_t bound = 1 + (seed % 9000);
    Run cut(stream);
    std::size_t at = 0;
    while (at < stream.size()) {
        const auto len = static_cast<std::size_t>(next_random(seed) % (bound + 1));
        cut.feed(stream.substr(at, len));
        at += std::min(len, stream.size() - at);
    }
    check(cut.finish() == want, "reading in cut pieces differs from reading it whole");
    return 0;
}
