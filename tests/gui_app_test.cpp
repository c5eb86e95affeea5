// The window's state without a window: what it makes of its settings file and environment, and
// the texts its panels derive from the state.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "gui/app.hpp"
#include "gui/panels.hpp"
#include "gui/run.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Sets (or, with none, unsets) an environment variable for the test's duration.
class EnvVar {
 public:
    // The old value is copied into a string before anything changes, because the pointer getenv
    // returns may stop being valid once setenv or unsetenv runs. The name is kept as a bare
    // pointer, so it must outlive the object; the tests pass string literals.
    EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    // Puts back what the constructor found. The optional keeps "was unset" apart from "was empty",
    // so a variable that did not exist is removed again and not left behind as an empty one.
    ~EnvVar() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

 private:
    const char* name_;
    std::optional<std::string> old_;
};

StartupOptions startup_for(const fs::path& settings, std::string default_out = "/reports") {
    StartupOptions startup;
    startup.settings_path = settings;
    startup.default_out = std::move(default_out);
    return startup;
}

GuiApp app_from_text(const TempDir& dir, const std::string& text, bool fixed_out = false) {
    const fs::path path = dir.path() / "quillmere-gui.toml";
    // The stream is a temporary, closed and flushed at the end of this statement, so the whole
    // text is on disk before create reads the file.
    std::ofstream(path) << text;
    auto startup = startup_for(path);
    startup.fixed_out = fixed_out;
    return GuiApp::create(std::move(startup));
}

std::vector<TestNumber> ticked(const GuiApp& app) {
    return gui::selected_tests(app);
}

TEST(GuiStart, MissingOrUnreadableSettingsGiveDefaultsQuietly) {
    TempDir dir;
    // The second path is the temporary directory itself: it exists, but cannot be read as a file.
    const std::vector<fs::path> unreadable = {dir.path() / "missing.toml", dir.path()};
    for (const auto& path : unreadable) {
        const GuiApp app = GuiApp::create(startup_for(path));
        // The whole config is compared, so a new field with a default of its own is covered too;
        // just the reports directory differs, as it comes from the startup options.
        Config expected = config::default_config();
        expected.out = "/reports";
        EXPECT_EQ(app.config, expected) << path;
        EXPECT_FALSE(app.status_text) << path;
        EXPECT_EQ(ticked(app).size(), kTestCount);
        EXPECT_FALSE(app.run);
        EXPECT_TRUE(app.clear_live);
        EXPECT_TRUE(app.settings_open);
    }
    // Bytes that are not text count as unreadable too.
    const GuiApp binary = app_from_text(dir, "mycall = \"N0\xff\"\n");
    // No message here, in contrast to a file that is text but does not parse, which sets a status
    // in the next test.
    EXPECT_FALSE(binary.status_text);
    EXPECT_EQ(binary.config.out, "/reports");
}

TEST(GuiStart, UnparsableSettingsShowTheParseErrorInRed) {
    TempDir dir;
    const GuiApp app = app_from_text(dir, "mycall = \n");
    ASSERT_TRUE(app.status_text);
    // The message names the settings file first and then the config error. The wording after
    // "config: " is left open, so the parser's text can change without breaking the test.
    const std::string prefix = (dir.path() / "quillmere-gui.toml").string() + ": config: ";
    EXPECT_TRUE(app.status_text->starts_with(prefix)) << *app.status_text;
    EXPECT_FALSE(app.status_ok);
    // After a parse error the reports directory is the startup default, not the "." that a file
    // parsed without an "out" key gives.
    EXPECT_EQ(app.config.out, "/reports");
    EXPECT_EQ(app.config.mycall, "");
}

TEST(GuiStart, ParsedSettingsAndTheTicksTheyGive) {
    // Empty ticks in a row mean "the same ticks as an app created with empty options"; the loop
    // below fills them in.
    struct Case {
        std::string text;
        std::vector<TestNumber> ticks;
        std::uint32_t bw_first;
        std::array<bool, 3> bw_extra;  // 500, 2300, 2750
        std::string out;
    };
    // The first bandwidth becomes bw_first and the later ones set flags in the order 500, 2300,
    // 2750. So [500, 500, 2300] gives 500 with {false, true, false}: the repeated 500 sets no
    // flag. An empty list gives 2300 with no extras. Ticks come back in ascending order, so [16,
    // 1] reads as 1, 16.
    const std::vector<Case> cases = {
        // No "out" key: the settings default ".", not the default reports directory.
        {"mycall = \"N0ABC\"\n",
         gui::selected_tests(GuiApp::create({})),
         2300,
         {false, false, false},
         "."},
        {"tests = \"all\"\nout = \"/r\"\n", {}, 2300, {false, false, false}, "/r"},
        {"tests = \"3-5\"\n", {3, 4, 5}, 2300, {false, false, false}, "."},
        {"tests = [16, 1]\n", {1, 16}, 2300, {false, false, false}, "."},
        // An unresolvable test list ticks every test.
        {"tests = [0, 17]\n", {}, 2300, {false, false, false}, "."},
        {"bandwidths = []\n", {}, 2300, {false, false, false}, "."},
        {"bandwidths = [500, 500, 2300]\n", {}, 500, {false, true, false}, "."},
        {"bandwidths = [2750, 2300, 500]\n", {}, 2750, {true, true, false}, "."},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const GuiApp app = app_from_text(dir, c.text);
        EXPECT_FALSE(app.status_text) << c.text;
        const auto expected_ticks =
            c.ticks.empty() ? gui::selected_tests(GuiApp::create({})) : c.ticks;
        EXPECT_EQ(ticked(app), expected_ticks) << c.text;
        EXPECT_EQ(app.bw_first, c.bw_first) << c.text;
        EXPECT_EQ(app.bw_extra, c.bw_extra) << c.text;
        EXPECT_EQ(app.config.out, c.out) << c.text;
    }
}

TEST(GuiStart, FixedReportsDirectoryOverridesTheFile) {
    TempDir dir;
    const GuiApp app = app_from_text(dir, "out = \"/elsewhere\"\n", true);
    EXPECT_EQ(app.config.out, "/reports");
    EXPECT_EQ(app.reports_dir(), fs::path("/reports"));
}

TEST(GuiStart, KeysTheFormDoesNotShowSurviveARunStart) {
    TempDir dir;
    GuiApp app = app_from_text(dir, "mycall = \"N0ABC\"\nseed = 77\nchat_lines = 9\n");
    // The listener is a temporary, gone at the end of this statement, so the run gets a loopback
    // address on which the test holds no listener.
    app.config.modem = testing::LoopbackListener::open().address();
    app.start_run({}, true);
    ASSERT_TRUE(app.run) << app.status_text.value_or("");
    // Starting the run writes the settings back to the path they came from. Seed and chat_lines
    // were set nowhere but in the file, so finding 77 and 9 there shows that the save starts from
    // the loaded config and not from the form's fields alone.
    const auto saved = config::load_config(testing::read_file(app.startup.settings_path));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->seed, 77u);
    EXPECT_EQ(saved->chat_lines, 9u);
}

TEST(GuiPaths, SettingsDirectoryFromTheEnvironment) {
    struct Case {
        std::optional<std::string> xdg;
        std::optional<std::string> home;
        fs::path dir;
    };
    // An empty variable counts as unset: an empty XDG_CONFIG_HOME falls through to HOME, and
    // without a usable HOME the result is "./quillmere", with no ".config" part.
    const std::vector<Case> cases = {
        {"/x", "/h", "/x/quillmere"},
        {"", "/h", "/h/.config/quillmere"},
        {std::nullopt, "/h", "/h/.config/quillmere"},
        {std::nullopt, "", "./quillmere"},
        {std::nullopt, std::nullopt, "./quillmere"},
        // A value that is not text counts as unset.
        {"/x\xff", "/h", "/h/.config/quillmere"},
    };
    for (const auto& c : cases) {
        // Both variables are set for every row and restored at the end of each pass, so the
        // machine's own environment cannot leak into a case.
        EnvVar xdg("XDG_CONFIG_HOME", c.xdg);
        EnvVar home("HOME", c.home);
        EXPECT_EQ(gui::settings_dir(), c.dir) << c.xdg.value_or("(unset)");
    }
}

TEST(GuiPaths, DefaultReportsDirectoryFromHome) {
    {
        EnvVar home("HOME", "/home/op");
        EXPECT_EQ(gui::default_output_dir(), "/home/op/Quillmere");
    }
    {
        EnvVar home("HOME", "/home/\xff");
        // The bad byte is replaced by U+FFFD (EF BF BD in UTF-8) and the rest of the path is kept,
        // whereas settings_dir drops a bad XDG_CONFIG_HOME altogether.
        EXPECT_EQ(gui::default_output_dir(), "/home/\xEF\xBF\xBD/Quillmere");
    }
    for (const auto& value : std::vector<std::optional<std::string>>{"", std::nullopt}) {
        EnvVar home("HOME", value);
        EXPECT_EQ(gui::default_output_dir(), ".");
    }
}

TEST(GuiLog, KeepsExactlyTheLatestLines) {
    GuiApp app;
    for (int i = 0; i < 2500; ++i)
        app.append_log(std::to_string(i));
    ASSERT_EQ(app.log.size(), kLogLines);
    EXPECT_EQ(app.log.front(), "500");
    EXPECT_EQ(app.log.back(), "2499");
}

TEST(GuiTexts, UpperCaseIsUnicodeAware) {
    // Upper case can change the number of letters: one ß becomes SS. Some literals are split in
    // two because a hex escape takes in every hex digit after it: "\x9F" directly followed by "e"
    // would be read as one number.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"n0abc-7", "N0ABC-7"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"},  // été
        {"stra\xC3\x9F"
         "e",
         "STRASSE"},                               // straße
        {"\xD0\xB2\xD0\xB0", "\xD0\x92\xD0\x90"},  // ва
        {"a\xFF"
         "b",
         "A\xFF"
         "B"},  // not UTF-8: kept
    };
    for (const auto& [text, upper] : cases)
        EXPECT_EQ(gui::upper_case(text), upper) << text;
}

TEST(GuiTexts, DataPortLabelFollowsTheCommandPort) {
    // 65534 is the last command port with a successor. For 65535, or text without a valid port,
    // the label names the rule and no number.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"127.0.0.1:8300", "8301 (command port + 1)"},
        {"[::1]:9000", "9001 (command port + 1)"},
        {"127.0.0.1:65534", "65535 (command port + 1)"},
        {"127.0.0.1:65535", "command port + 1"},
        {"", "command port + 1"},
        {"127.0.0.1", "command port + 1"},
        {"127.0.0.1:notaport", "command port + 1"},
    };
    for (const auto& [text, label] : cases)
        EXPECT_EQ(gui::data_port_label(text), label) << text;
}

TEST(GuiTexts, PanelTexts) {
    // The number is padded to two characters, so that one-digit and two-digit tests line up.
    EXPECT_EQ(gui::test_tick_label(1), " 1  Interface");
    EXPECT_EQ(gui::test_tick_label(16), "16  CQ frame");

    // An empty field drops out together with its unit and separator, so a row without values gives
    // an empty text and not a row of dots.
    ReportRow bare;
    EXPECT_EQ(gui::card_details(bare), "");
    ReportRow full;
    full.secs = "12.5";
    full.bytes = "4096";
    full.bytes_per_sec = "327";
    full.sn = "-3";
    EXPECT_EQ(gui::card_details(full), "12.5 s  \u00B7  4096 B  \u00B7  327 B/s  \u00B7  S/N -3");
    ReportRow some;
    some.bytes = "10";
    some.sn = "4";
    EXPECT_EQ(gui::card_details(some), "10 B  \u00B7  S/N 4");

    Report report;
    report.started = "2024-05-01T10:20:30Z";
    report.role = Role::Caller;
    report.other_station.call = "N1XYZ";
    EXPECT_EQ(gui::report_title(report), "2024-05-01 10:20:30 called N1XYZ");
    report.role = Role::Listener;
    // Both trailing Z characters are dropped from the title, not just one.
    report.started = "2024-05-01T10:20:30ZZ";
    EXPECT_EQ(gui::report_title(report), "2024-05-01 10:20:30 heard N1XYZ");
}

}  // namespace
}  // namespace quillmere
