/*
 * Builds the window's state from the settings file and carries out the actions on it that need no
 * drawing. At start the text is read, parsed into the config, and only then turned into test ticks
 * and bandwidth choices, so the config must be complete before they are derived. The ticks are a
 * separate copy from then on, and selected_tests turns them back into test numbers. Stopping a run
 * only raises the flag shared with it; the run handle stays in place.
 */
#include "gui/app.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "config_text.hpp"
#include "util/fd.hpp"

namespace quillmere {

namespace {

namespace fs = std::filesystem;

// The variable's value when it is set, not empty and valid text.
std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    if (!config::is_utf8(value)) return std::nullopt;
    return std::string(value);
}

// The whole file as text; none when it cannot be read or is not valid UTF-8.
std::optional<std::string> read_text(const fs::path& path) {
    util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    std::string content;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        // A signal can interrupt the read before any data arrives; that is retried and not taken
        // for a failure.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    // The check covers the whole content, since a multi-byte character may be split between two
    // reads of the buffer.
    if (!config::is_utf8(content)) return std::nullopt;
    return content;
}

std::array<bool, kTestCount> ticks_of(const TestSel& tests) {
    std::array<bool, kTestCount> ticks{};
    const auto resolved = tests.resolve();
    // A selection that cannot be resolved ticks every test, not none.
    if (!resolved) {
        ticks.fill(true);
        return ticks;
    }
    // Test n sits at index n - 1, so test 12 sets ticks[11]. Numbers outside 1 to 16 are skipped,
    // which keeps the index inside the array.
    for (const TestNumber n : *resolved)
        if (n >= 1 && n <= kTestCount) ticks[n - 1] = true;
    return ticks;
}

}  // namespace

GuiApp GuiApp::create(StartupOptions startup) {
    GuiApp app;
    app.startup = std::move(startup);
    const auto text = read_text(app.startup.settings_path);
    auto parsed = text ? config::load_config(*text) : fail("");
    if (parsed) {
        app.config = std::move(*parsed);
    } else {
        app.config = config::default_config();
        app.config.out = app.startup.default_out;
        // Both an unread and an unparsable file lead to the defaults, but only the second has an
        // error to show, so a missing file starts without a status.
        if (text) {
            app.status_text =
                fmt::format("{}: {}", app.startup.settings_path.string(), parsed.error());
        }
    }
    // This also overrides an output directory that came from a successfully parsed file.
    if (app.startup.fixed_out) app.config.out = app.startup.default_out;

    app.test_ticks = ticks_of(app.config.tests);
    // The first listed bandwidth is the session's and the others become extra ticks: 2300, 500
    // gives bw_first 2300 with only 500 ticked. An empty list falls back to 2300.
    app.bw_first = app.config.bandwidths.empty() ? 2300 : app.config.bandwidths.front();
    for (std::size_t i = 0; i < kBandwidths.size(); ++i) {
        const auto hz = kBandwidths[i];
        app.bw_extra[i] = hz != app.bw_first && std::ranges::find(app.config.bandwidths, hz) !=
                                                    app.config.bandwidths.end();
    }
    return app;
}

void GuiApp::append_log(std::string line) {
    log.push_back(std::move(line));
    ++log_appended;
    // One line comes in per call, so dropping one is enough to hold the limit. log_appended keeps
    // growing, so new lines can be noticed even while the size stays at 2000.
    if (log.size() > kLogLines) log.pop_front();
}

void GuiApp::set_status(std::string text, bool ok) {
    status_text = std::move(text);
    status_ok = ok;
}

void GuiApp::stop_run() {
    if (!run) return;
    run->stop.set();
    append_log("--- stopping (the current step ends first)");
}

void GuiApp::on_close() {
    if (run) run->stop.set();
}

fs::path GuiApp::reports_dir() const {
    return startup.fixed_out ? fs::path(startup.default_out) : fs::path(config.out);
}

void GuiApp::save_report_again(std::size_t index) {
    // An index past the end of the list is ignored.
    if (index >= reports.size()) return;
    auto& entry = reports[index];
    const fs::path dir = reports_dir();
    auto written = report::write_files(entry.report, dir);
    if (!written) {
        written =
            fail(fmt::format("cannot write the report into {}: {}", dir.string(), written.error()));
    }
    // The outcome is stored either way, so a failed write replaces the paths of an earlier
    // successful one.
    entry.written = std::move(written);
}

namespace gui {

fs::path settings_dir() {
    // The fallback when neither variable gives usable text; the result is then ./quillmere.
    fs::path base = ".";
    if (auto xdg = env_text("XDG_CONFIG_HOME")) {
        base = *xdg;
    } else if (auto home = env_text("HOME")) {
        base = fs::path(*home) / ".config";
    }
    return base / "quillmere";
}

std::string default_output_dir() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return ".";
    return config::utf8_lossy((fs::path(home) / "Quillmere").string());
}

std::vector<TestNumber> selected_tests(const GuiApp& app) {
    std::vector<TestNumber> tests;
    // The reverse of ticks_of: index 0 is test 1, and walking upwards gives the ascending order.
    for (std::size_t i = 0; i < kTestCount; ++i)
        if (app.test_ticks[i]) tests.push_back(static_cast<TestNumber>(i + 1));
    return tests;
}

}  // namespace gui

}  // namespace quillmere
