// Whole field tests through the real programs: `quillmere listen --once` and `quillmere call`
// as two processes, each beside its own modem of the simulator.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli_process.hpp"
#include "support/sim_process.hpp"
#include "support/temp_dir.hpp"

namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr double kRunSecs = 420;

// Small transfers and short pauses, so that every test runs in seconds over the simulator.
std::vector<std::string> quick_call_options() {
    return {"--tests",         "all",  "--speed-secs", "2",    "--chat-lines", "2",
            "--chat-gap-secs", "0.2",  "--small",      "2048", "--small-secs", "60",
            "--large",         "8192", "--large-secs", "90"};
}

std::vector<std::string> station_options(const SimModem& modem, const std::string& call,
                                         const fs::path& out) {
    std::vector<std::string> options = {"--mycall", call,      "--mode", modem.kind,
                                        "--modem",  modem.cmd, "--out",  out.string()};
    if (!modem.kiss.empty()) {
        options.push_back("--kiss");
        options.push_back(modem.kiss);
    }
    return options;
}

std::vector<std::string> joined(std::vector<std::string> first,
                                const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// The report files a station wrote: one JSON and one text file.
struct Reports {
    std::vector<fs::path> json;
    std::vector<fs::path> text;
};

Reports reports_in(const fs::path& dir) {
    Reports reports;
    if (!fs::is_directory(dir)) return reports;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const auto name = entry.path().filename().string();
        if (!name.starts_with("quillmere-")) continue;
        if (entry.path().extension() == ".json") reports.json.push_back(entry.path());
        if (entry.path().extension() == ".txt") reports.text.push_back(entry.path());
    }
    return reports;
}

json read_json(const fs::path& path) {
    return json::parse(read_file(path), nullptr, false);
}

// The start of a record's progress line: number, name, direction, verdict, station.
std::string record_line_start(const json& record, const std::string& name) {
    const std::string by = record.at("by") == "c" ? "caller" : "listener";
    return fmt::format("  {:>2} {:<28} {:<10} {:<11} ({})", record.at("test").get<int>(), name,
                       record.at("dir").get<std::string>(), record.at("status").get<std::string>(),
                       by);
}

void report_costs(const std::string& what, const CliProcess& listener, const CliProcess& caller) {
    for (const auto* process : {&listener, &caller}) {
        const auto& ended = process->result();
        const std::string role = process == &listener ? "listener" : "caller";
        std::cout << fmt::format(
            "{} {}: {:.1f} s wall, {:.2f} s user + {:.2f} s system, {} KiB peak\n", what, role,
            process->wall_secs(), ended.user_secs, ended.system_secs, ended.max_rss_kib);
    }
}

// Both stations of one whole field test, through the real programs.
class FieldTest : public ::testing::Test {
 protected:
    void start_sim(std::vector<std::string> modems, double rate, double time_scale) {
        SimConfig config;
        config.modems = std::move(modems);
        config.rate = rate;
        config.time_scale = time_scale;
        auto started = SimProcess::start(config);
        ASSERT_TRUE(started) << started.error();
        sim.emplace(std::move(*started));
    }

    std::vector<std::string> listener_args(std::vector<std::string> extra = {}) const {
        auto args = joined({"listen", "--once", "--max-wait", "300"},
                           station_options(sim->modem("a"), "N0LIS", dir.path() / "listener"));
        return joined(args, extra);
    }
    std::vector<std::string> caller_args(std::vector<std::string> extra = {}) const {
        auto args = joined({"call", "--to", "N0LIS"},
                           station_options(sim->modem("b"), "N0CAL", dir.path() / "caller"));
        return joined(args, extra);
    }

    void expect_clean_end(const CliProcess& listener, const CliProcess& caller) {
        ASSERT_TRUE(listener.ended());
        ASSERT_TRUE(caller.ended());
        EXPECT_EQ(caller.result().status, 0) << caller.err() << caller.out().substr(0, 20000);
        EXPECT_EQ(listener.result().status, 0) << listener.err() << listener.out().substr(0, 20000);
    }

    // Both stations wrote their two reports; the caller's says the tables match and has rows
    // for every test.
    json expect_reports() {
        const auto caller = reports_in(dir.path() / "caller");
        const auto listener = reports_in(dir.path() / "listener");
        EXPECT_EQ(caller.json.size(), 1u);
        EXPECT_EQ(caller.text.size(), 1u);
        EXPECT_EQ(listener.json.size(), 1u);
        EXPECT_EQ(listener.text.size(), 1u);
        if (caller.json.size() != 1) return json();
        json report = read_json(caller.json.front());
        EXPECT_FALSE(report.is_discarded());
        EXPECT_EQ(report.value("tables_match", false), true);
        EXPECT_EQ(report.value("finished", false), true);
        std::set<int> tests;
        for (const auto& row : report.at("rows"))
            tests.insert(row.at("test").get<int>());
        for (int test = 1; test <= 16; ++test)
            EXPECT_TRUE(tests.contains(test)) << test;
        return report;
    }

    TempDir dir;
    std::optional<SimProcess> sim;
};

TEST_F(FieldTest, HfStationsRunEveryTest) {
    start_sim({"a:hf", "b:hf"}, 20000, 0.05);
    auto listener = CliProcess::start(listener_args());
    auto caller =
        CliProcess::start(caller_args(joined(quick_call_options(), {"--bw", "2300,500"})));
    CliProcess::finish_all({&listener, &caller}, kRunSecs);
    expect_clean_end(listener, caller);
    const json report = expect_reports();
    report_costs("HF field test", listener, caller);

    // Every record of the caller's table was shown as a progress line as it was stored.
    ASSERT_TRUE(report.is_object());
    std::map<int, std::string> names;
    for (const auto& row : report.at("rows"))
        names[row.at("test")] = row.at("name");
    for (const auto& record : report.at("records")) {
        const std::string start = record_line_start(record, names[record.at("test")]);
        EXPECT_NE(caller.out().find("\n" + start), std::string::npos) << start;
    }
    EXPECT_NE(caller.out().find("\nreports: "), std::string::npos);
    EXPECT_NE(caller.out().find("(both stations hold the same table)\n"), std::string::npos);
    EXPECT_EQ(caller.err(), "");
}

TEST_F(FieldTest, FmStationsWithJsonOutput) {
    start_sim({"a:fm", "b:fm"}, 20000, 0.05);
    auto listener = CliProcess::start(listener_args({"--json", "--quiet"}));
    auto caller = CliProcess::start(caller_args(joined(quick_call_options(), {"--json"})));
    CliProcess::finish_all({&listener, &caller}, kRunSecs);
    expect_clean_end(listener, caller);
    expect_reports();
    report_costs("FM field test", listener, caller);

    // Standard output holds exactly one JSON document, the report file's, and a line end.
    for (const auto* process : {&listener, &caller}) {
        const std::string& out = process->out();
        ASSERT_TRUE(out.ends_with("}\n")) << out.substr(0, 2000);
        const json document = json::parse(out, nullptr, false);
        ASSERT_FALSE(document.is_discarded()) << out.substr(0, 2000);
        const auto station = process == &listener ? "listener" : "caller";
        const auto files = reports_in(dir.path() / station);
        ASSERT_EQ(files.json.size(), 1u);
        EXPECT_EQ(out, read_file(files.json.front()) + "\n");
        EXPECT_NE(process->err().find("reports: "), std::string::npos);
        EXPECT_NE(process->err().find("* "), std::string::npos);
    }
    // --quiet: the listener's notes stay, its record lines go.
    EXPECT_EQ(listener.err().find("\n   1 Interface"), std::string::npos) << listener.err();
    EXPECT_NE(caller.err().find("\n   1 Interface"), std::string::npos) << caller.err();
}

// The caller killed in the middle of a transfer, then started again with --resume against the
// same listener: the session goes on under its id, repeats the cut test and ends done and synced.
TEST_F(FieldTest, CallerKilledMidTransferResumes) {
    start_sim({"a:hf", "b:hf"}, 5000, 0.05);
    const std::vector<std::string> plan = {"--tests", "1,5,14", "--small",      "2048",
                                           "--large", "100000", "--large-secs", "120"};
    auto listener = CliProcess::start(listener_args({"--resume-wait-secs", "120"}));
    auto first = CliProcess::start(caller_args(plan));
    const std::string announced = "* test 14: Large transfer\n";
    ASSERT_TRUE(CliProcess::pump({&listener, &first}, 120, [&] {
        return first.out().find(announced) != std::string::npos || first.ended();
    }));
    ASSERT_FALSE(first.ended()) << first.out() << first.err();
    // 100000 bytes at 5000 bytes per second take 20 s; 2 s in, the transfer is under way.
    CliProcess::pump({&listener, &first}, 2, [] { return false; });
    first.kill(SIGKILL);
    first.finish(10);
    ASSERT_EQ(first.result().signal, SIGKILL);

    auto second = CliProcess::start(caller_args(joined(plan, {"--resume"})));
    CliProcess::finish_all({&listener, &second}, kRunSecs);
    expect_clean_end(listener, second);

    const auto session_line = first.out().find("* session ");
    ASSERT_NE(session_line, std::string::npos);
    const std::string sid = first.out().substr(session_line + 10, 8);
    EXPECT_NE(second.out().find("* session " + sid + " with N0LIS"), std::string::npos)
        << second.out();

    const fs::path state = dir.path() / "caller" / ".quillmere" / ("session-" + sid + "-c.json");
    const json session = read_json(state);
    ASSERT_FALSE(session.is_discarded()) << state;
    EXPECT_EQ(session.value("done", false), true);
    EXPECT_EQ(session.value("synced", false), true);
    int repeated = 0;
    for (const auto& [key, record] : session.at("ledger").at("recs").items()) {
        if (record.at("test") != 14) continue;
        EXPECT_EQ(record.at("att"), 2) << key;
        EXPECT_EQ(record.at("status"), "pass") << key;
        ++repeated;
    }
    EXPECT_GT(repeated, 0);
}

// The listener gone for good in the middle of a test: the caller still ends, writes its reports
// and prints where they are, and its status says the session did not pass.
TEST_F(FieldTest, CallerWhoseListenerVanishesStillReports) {
    start_sim({"a:hf", "b:hf"}, 5000, 0.05);
    auto listener = CliProcess::start(listener_args());
    auto caller = CliProcess::start(caller_args(
        {"--tests", "1,14", "--large", "100000", "--large-secs", "60", "--connect-secs", "5"}));
    ASSERT_TRUE(CliProcess::pump({&listener, &caller}, 120, [&] {
        const auto test = caller.out().find("* test 14: Large transfer\n");
        return (test != std::string::npos &&
                caller.out().find("* linked with N0LIS", test) != std::string::npos) ||
               caller.ended();
    }));
    ASSERT_FALSE(caller.ended()) << caller.out() << caller.err();
    // 100000 bytes at 5000 bytes per second take 20 s; 2 s in, the transfer is under way.
    CliProcess::pump({&listener, &caller}, 2, [] { return false; });
    listener.kill(SIGKILL);
    listener.finish(10);
    caller.finish(kRunSecs);
    ASSERT_TRUE(caller.ended());
    EXPECT_EQ(caller.result().status, 1) << caller.out() << caller.err();
    EXPECT_NE(caller.out().find("\nreports: "), std::string::npos) << caller.out();

    const auto files = reports_in(dir.path() / "caller");
    ASSERT_EQ(files.json.size(), 1u);
    EXPECT_EQ(files.text.size(), 1u);
    const json report = read_json(files.json.front());
    EXPECT_EQ(report.value("finished", true), false);
    EXPECT_EQ(report.value("tables_match", true), false);
    bool interrupted = false;
    for (const auto& record : report.at("records")) {
        interrupted =
            interrupted || (record.at("test") == 14 && record.at("status") == "interrupted");
    }
    EXPECT_TRUE(interrupted) << caller.out();
}

// No listener on the air: the caller dials for the summary in vain and writes a report of a
// session that never finished. A script must not read that as a good field test.
void expect_unfinished_caller_status(const fs::path& out, const SimModem& modem,
                                     const std::string& tests) {
    auto args =
        joined({"call", "--to", "N0LIS", "--tests", tests}, station_options(modem, "N0CAL", out));
    auto caller = run_quillmere(args, 120);
    ASSERT_TRUE(caller.ended());
    EXPECT_NE(caller.out().find("* no link for the summary: "), std::string::npos) << caller.out();
    EXPECT_EQ(caller.result().status, 1) << caller.out() << caller.err();
    const auto files = reports_in(out);
    ASSERT_EQ(files.json.size(), 1u);
    const json report = read_json(files.json.front());
    EXPECT_EQ(report.value("finished", true), false);
    EXPECT_EQ(report.value("tables_match", true), false);
}

TEST_F(FieldTest, CallerWithoutAListenerEndsWithStatusOne) {
    start_sim({"a:hf", "b:hf"}, 20000, 0.05);
    expect_unfinished_caller_status(dir.path() / "caller", sim->modem("b"), "1");
}

TEST_F(FieldTest, CallerWithAnEmptyTestListAndNoListenerEndsWithStatusOne) {
    start_sim({"a:hf", "b:hf"}, 20000, 0.05);
    expect_unfinished_caller_status(dir.path() / "caller", sim->modem("b"), "");
}

}  // namespace
}  // namespace quillmere::testing
