// Throughput of the data-port reader: block bytes per second on a stream of full 4096-byte
// blocks, and lines per second on protocol lines of about 100 bytes. The argument is the size of
// the reads the stream arrives in.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "proto.hpp"

namespace {

using quillmere::LineReader;
using quillmere::ProtoBlock;
namespace proto = quillmere::proto;

// Repeats `unit` until the stream holds about `size` bytes.
std::string repeated(const std::string& unit, std::size_t size) {
    std::string stream;
    stream.reserve(size + unit.size());
    while (stream.size() < size)
        stream += unit;
    return stream;
}

// Feeds `stream` in reads of `chunk` bytes, draining after each as the station does; returns the
// number of items.
std::size_t read_all(LineReader& reader, std::string_view stream, std::size_t chunk,
                     std::uint64_t& block_bytes) {
    std::size_t items = 0;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        reader.append(stream.substr(at, chunk));
        while (auto item = reader.next_item()) {
            if (const auto* piece = std::get_if<ProtoBlock>(&*item)) {
                block_bytes += piece->bytes.size();
            }
            benchmark::DoNotOptimize(*item);
            ++items;
        }
    }
    return items;
}

void BM_LineReaderBlocks(benchmark::State& state) {
    std::string block = proto::block_header(3, "c2l", proto::kMaxBlockBytes);
    for (std::size_t i = 0; i < proto::kMaxBlockBytes; ++i)
        block += static_cast<char>(i * 7);
    const std::string stream = repeated(block, 8 << 20);
    const auto chunk = static_cast<std::size_t>(state.range(0));
    std::uint64_t block_bytes = 0;
    for (auto _ : state) {
        LineReader reader;
        read_all(reader, stream, chunk, block_bytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(block_bytes));
}
BENCHMARK(BM_LineReaderBlocks)->Arg(1500)->Arg(4096)->Arg(65536);

void BM_LineReaderLines(benchmark::State& state) {
    const std::string line =
        "QM/1 R 7 c2l bps=1234 dg=0123456789abcdef note=all%20received%20intact sid=0a1b2c3d "
        "st=pass t=12.5\n";
    const std::string stream = repeated(line, 4 << 20);
    const auto chunk = static_cast<std::size_t>(state.range(0));
    std::uint64_t block_bytes = 0;
    std::size_t lines = 0;
    for (auto _ : state) {
        LineReader reader;
        lines += read_all(reader, stream, chunk, block_bytes);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(lines));
    state.counters["line_bytes"] = static_cast<double>(line.size());
}
BENCHMARK(BM_LineReaderLines)->Arg(1500)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
