// Saving and loading session files that have grown large: a ledger of many records (a peer can
// keep sending new ones, and every record saves the file) and a long transcript. Both must stay
// linear in the size of the file; each case here should take well under a second.
//
// Arguments: the number of records, or of transcript lines (in one transcript, or one line in
// each of as many). Counter: file_MB, the file's size.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "session_file.hpp"
#include "support/temp_dir.hpp"

namespace quillmere {
namespace {

SessionFile base_session() {
    SessionFile file;
    file.sid = "0a1b2c3d";
    file.role = Role::Caller;
    file.tests = {1, 2, 3, 4, 5};
    file.started = "2026-12-27T16:00:00Z";
    file.me = StationInfo{"N0CALL", "VARA HF v4.8", {"comp", "bw", "chat", "clean"}, 1, {1, 2}};
    file.peer = StationInfo{"N1CALL", "VARA HF v4.8", {"comp", "bw"}, 1, {1, 2}};
    return file;
}

// Records with distinct keys and a handful of fields each, as a transfer test stores them.
SessionFile session_with_records(std::int64_t count) {
    SessionFile file = base_session();
    for (std::int64_t i = 0; i < count; ++i) {
        Record record = Record::make(static_cast<std::uint8_t>(i % 16 + 1),
                                     fmt::format("c2l-{}", i), Role::Listener, 1, Status::Pass);
        record.set_u64("bytes", 4096);
        record.set_u64("ok", 4096);
        record.set_str("tl", "12.5");
        record.set_str("hash", "0123456789abcdef");
        record.set_str("note", "all bytes arrived");
        file.ledger.insert(std::move(record));
    }
    return file;
}

std::string transcript_line(std::int64_t i) {
    return fmt::format("12:00:{:02}.{:03} d< [block 5 c2l {} B]", i % 60, i % 1000, i % 4096);
}

// All lines in one test's transcript.
SessionFile session_with_transcript(std::int64_t count) {
    SessionFile file = base_session();
    auto& lines = file.transcripts["5"];
    lines.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i)
        lines.push_back(transcript_line(i));
    return file;
}

// One line in each of as many transcripts, as a damaged or hostile file can have them.
SessionFile session_with_transcripts(std::int64_t count) {
    SessionFile file = base_session();
    for (std::int64_t i = 0; i < count; ++i)
        file.transcripts[std::to_string(i)] = {transcript_line(i)};
    return file;
}

void report_size(benchmark::State& state, const SessionFile& file) {
    state.counters["file_MB"] =
        static_cast<double>(session::session_to_json(file).size()) / (1024.0 * 1024.0);
}

void save(benchmark::State& state, const SessionFile& file) {
    const testing::TempDir dir;
    for (auto _ : state) {
        if (!session::save_session(file, dir.path())) state.SkipWithError("save failed");
    }
    report_size(state, file);
}

void load(benchmark::State& state, const SessionFile& file) {
    const testing::TempDir dir;
    if (!session::save_session(file, dir.path())) state.SkipWithError("save failed");
    for (auto _ : state) {
        auto loaded = session::load_session(dir.path(), file.sid, file.role);
        if (!loaded) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(loaded);
    }
    report_size(state, file);
}

void BM_SaveRecords(benchmark::State& state) {
    save(state, session_with_records(state.range(0)));
}
void BM_LoadRecords(benchmark::State& state) {
    load(state, session_with_records(state.range(0)));
}
void BM_SaveTranscript(benchmark::State& state) {
    save(state, session_with_transcript(state.range(0)));
}
void BM_LoadTranscript(benchmark::State& state) {
    load(state, session_with_transcript(state.range(0)));
}
void BM_SaveTranscripts(benchmark::State& state) {
    save(state, session_with_transcripts(state.range(0)));
}
void BM_LoadTranscripts(benchmark::State& state) {
    load(state, session_with_transcripts(state.range(0)));
}

BENCHMARK(BM_SaveRecords)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadRecords)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveTranscript)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadTranscript)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveTranscripts)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadTranscripts)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillmere

BENCHMARK_MAIN();
