// The command line of `quillmere` as a user meets it: help, version, refused options and
// settings, and the exit status of each.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "cli_process.hpp"
#include "config.hpp"
#include "support/sim_process.hpp"
#include "support/temp_dir.hpp"

namespace quillmere::testing {
namespace {

// One run of the program and what it must answer. Despite its name it also holds runs that
// succeed, with status 0. NumbersAreReadAsTyped is stricter with err_start: there a run with
// status 2 must give exactly this text on standard error, not just begin with it.
struct RefusalCase {
    std::string name;
    std::vector<std::string> args;
    int status;
    // Standard output and standard error, each checked from its start; "*" takes anything.
    std::string out_start;
    std::string err_start;
};

// The wildcard counts only when start is the single character *. An expected text such as "*
// listening as N0LIS" begins with one too and is still compared.
bool starts_with_or_any(const std::string& text, const std::string& start) {
    return start == "*" || text.starts_with(start);
}

// The arguments with every "{modem}" replaced by the address.
std::vector<std::string> with_modem(std::vector<std::string> args, const std::string& modem) {
    for (auto& arg : args) {
        // Replaced only when it is the whole argument; the marker inside a longer text would stay.
        // args is a copy, so the caller's table keeps its markers.
        if (arg == "{modem}") arg = modem;
    }
    return args;
}

TEST(CommandLine, StatusAndMessages) {
    TempDir dir;
    const std::string missing = (dir.path() / "missing.toml").string();
    const std::string broken = (dir.path() / "broken.toml").string();
    // A key without a value, which is a syntax error. The stream is a temporary and is closed at
    // the end of the statement, so the file is complete before the program runs.
    std::ofstream(broken) << "mycall = \n";
    // Its modem address leads nowhere: only the command line's --modem reaches the simulator.
    const std::string settings = (dir.path() / "settings.toml").string();
    std::ofstream(settings) << "mycall = \"N0LIS\"\nmodem = \"127.0.0.1:1\"\nout = \""
                            << (dir.path() / "out").string() << "\"\n";
    // One simulator serves the whole table. Its address is known only once it runs, so the rows
    // hold {modem} and the loop puts the address in.
    auto sim = SimProcess::start();
    ASSERT_TRUE(sim) << sim.error();
    // Status 0 stands for help, version and a listener whom nobody called; status 2 for refusals
    // and for a start without arguments. Range rows sit one step outside: 4294967296 for a 32-bit
    // number, 18446744073709551616 for a 64-bit one. The last two rows belong together: with the
    // same settings file the listener works when --modem replaces the file's address and fails
    // when it does not, which proves that the option wins. A bad mode next to a bad test list
    // fixes the order of those checks.
    const std::vector<RefusalCase> cases = {
        {"no arguments: the help as an error", {}, 2, "", "Field test of a VARA link"},
        {"version", {"--version"}, 0, "quillmere 0.1.28\n", ""},
        {"help", {"--help"}, 0, "Field test of a VARA link", ""},
        {"subcommand help", {"call", "--help"}, 0, "Call the other station", ""},
        {"unknown option", {"call", "--bogus"}, 2, "", "quillmere: "},
        {"no subcommand", {"--json"}, 2, "", "quillmere: "},
        {"number out of range", {"call", "--speed-secs", "4294967296"}, 2, "", "quillmere: "},
        {"negative unsigned number", {"listen", "--connect-secs", "-1"}, 2, "", "quillmere: "},
        // 64-bit numbers: "-1" and values past the largest must not turn into the largest.
        {"negative 64-bit number",
         {"call", "--seed", "-1"},
         2,
         "",
         "quillmere: --seed: \"-1\" is not a whole number from 0 to 18446744073709551615 "},
        {"64-bit number out of range",
         {"call", "--small", "18446744073709551616"},
         2,
         "",
         "quillmere: --small: \"18446744073709551616\" is"},
        {"hexadecimal number", {"call", "--speed-secs", "0x10"}, 2, "", "quillmere: --speed-secs"},
        // Read as octal, 02300 would be the bandwidth 1216, which the settings check refuses.
        {"number with a leading zero is decimal",
         {"listen", "--mycall", "N0LIS", "--modem", "{modem}", "--bw", "02300,0500", "--max-wait",
          "0"},
         0,
         "* listening as N0LIS\n* no caller came\n",
         ""},
        {"missing settings file",
         {"call", "--config", missing},
         2,
         "",
         "quillmere: " + missing + ": No such file or directory"},
        {"settings file that is a directory",
         {"listen", "-c", dir.path().string()},
         2,
         "",
         "quillmere: " + dir.path().string() + ": Is a directory"},
        {"settings file that does not parse",
         {"call", "-c", broken},
         2,
         "",
         "quillmere: config: TOML parse error at line 1"},
        {"mode in upper case",
         {"listen", "--mode", "FM"},
         2,
         "",
         "quillmere: mode FM is not hf or fm\n"},
        // What was typed comes back in the error, still on one line.
        {"mode with a line end",
         {"listen", "--mode", "f\nm"},
         2,
         "",
         "quillmere: mode \"f\\nm\" is not hf or fm\n"},
        {"settings path with a line end",
         {"call", "-c", missing + "\n"},
         2,
         "",
         "quillmere: \"" + missing + "\\n\": No such file or directory"},
        {"unexpected argument with a line end", {"call", "a\nb"}, 2, "", "quillmere: "},
        {"number with a line end",
         {"call", "--seed", "1\n2"},
         2,
         "",
         "quillmere: --seed: \"1\\n2\" is"},
        {"test number outside the catalogue",
         {"call", "--tests", "1,17"},
         2,
         "",
         "quillmere: there is no test 17\n"},
        {"test list that does not read",
         {"call", "--tests", "1,x"},
         2,
         "",
         "quillmere: bad test number"},
        {"bad mode wins over a bad test list",
         {"call", "--mode", "Hf", "--tests", "0"},
         2,
         "",
         "quillmere: mode Hf is not hf or fm\n"},
        {"listener that waits no time",
         {"listen", "--mycall", "N0LIS", "--modem", "{modem}", "--max-wait", "0"},
         0,
         "* listening as N0LIS\n* no caller came\n",
         ""},
        {"settings file read with an option replacing its modem",
         {"listen", "-c", settings, "--modem", "{modem}", "--max-wait", "0"},
         0,
         "* listening as N0LIS\n* no caller came\n",
         ""},
        {"settings file read as it is",
         {"listen", "-c", settings, "--max-wait", "0"},
         2,
         "",
         "quillmere: "},
    };
    for (const auto& c : cases) {
        // Adds the row's name to failures inside this pass, since the assertions alone do not show
        // which arguments were used.
        SCOPED_TRACE(c.name);
        auto run = run_quillmere(with_modem(c.args, sim->modem("a").cmd));
        ASSERT_TRUE(run.ended());
        EXPECT_EQ(run.result().status, c.status);
        EXPECT_TRUE(starts_with_or_any(run.out(), c.out_start)) << run.out();
        EXPECT_TRUE(starts_with_or_any(run.err(), c.err_start)) << run.err();
        if (c.status == 2 && c.err_start.starts_with("quillmere: ")) {
            // One error, one line (the settings reader's report is the one that spans lines).
            const bool multiline = c.err_start.starts_with("quillmere: config:");
            if (!multiline) {
                // The first line end must also be the last character, which rules out a second
                // line and text after the end. An empty stream is already caught by the comparison
                // of its start above.
                EXPECT_EQ(run.err().find('\n'), run.err().size() - 1) << run.err();
            }
        }
    }
}

// The parser's refusal of a value, as the program prints it: the option, the value as typed
// (quoted, with escapes), what the value must be.
std::string refusal(const std::string& option, const std::string& quoted, const std::string& must) {
    // quoted must already have its quotes and escapes: for a value ending in a line end the caller
    // passes R"("2\n")", where the raw literal holds a backslash and an n. The result includes the
    // final line end, as it is compared with all of standard error.
    return "quillmere: " + option + ": " + quoted + " is not " + must +
           " (run with --help for more)\n";
}

// Numbers of seconds are plain decimals, finite and 0 or more; a list of numbers has no empty
// item. A refused value ends the program before anything else happens; an accepted one reaches
// the checks that follow the command line.
TEST(CommandLine, NumbersAreReadAsTyped) {
    auto sim = SimProcess::start();
    ASSERT_TRUE(sim) << sim.error();
    const std::string secs = "a number of seconds such as 2 or 0.5";
    const std::string bw = "a whole number from 0 to 4294967295";
    // Refused rows come first. Forms that common number parsers take, such as 1e3, .5, 0x2, +2 and
    // inf, are refused, and so is a value too large for a float; one too small, 0. followed by 400
    // zeros and a 1, is taken as 0. An accepted chat gap is shown indirectly: --tests x is bad as
    // well, and the complaint about x proves that the gap got through. In 500,,999 the two commas
    // enclose an empty item, which is reported as "".
    const std::vector<RefusalCase> cases = {
        {"not a number",
         {"listen", "--max-wait", "nan"},
         2,
         "",
         refusal("--max-wait", R"("nan")", secs)},
        {"infinity",
         {"listen", "--max-wait", "inf"},
         2,
         "",
         refusal("--max-wait", R"("inf")", secs)},
        {"exponent past the largest float",
         {"listen", "--max-wait", "1e400"},
         2,
         "",
         refusal("--max-wait", R"("1e400")", secs)},
        {"digits past the largest float",
         {"listen", "--max-wait", std::string(400, '9')},
         2,
         "",
         refusal("--max-wait", "\"" + std::string(400, '9') + "\"", secs)},
        {"empty", {"listen", "--max-wait", ""}, 2, "", refusal("--max-wait", R"("")", secs)},
        {"hexadecimal",
         {"listen", "--max-wait", "0x2"},
         2,
         "",
         refusal("--max-wait", R"("0x2")", secs)},
        {"negative", {"listen", "--max-wait", "-1"}, 2, "", refusal("--max-wait", R"("-1")", secs)},
        {"plus sign",
         {"listen", "--max-wait", "+2"},
         2,
         "",
         refusal("--max-wait", R"("+2")", secs)},
        {"no digit before the point",
         {"listen", "--max-wait", ".5"},
         2,
         "",
         refusal("--max-wait", R"(".5")", secs)},
        {"no digit after the point",
         {"listen", "--max-wait", "5."},
         2,
         "",
         refusal("--max-wait", R"("5.")", secs)},
        {"exponent",
         {"listen", "--max-wait", "1e3"},
         2,
         "",
         refusal("--max-wait", R"("1e3")", secs)},
        {"space before",
         {"listen", "--max-wait", " 2"},
         2,
         "",
         refusal("--max-wait", R"(" 2")", secs)},
        {"line end after",
         {"listen", "--max-wait", "2\n"},
         2,
         "",
         refusal("--max-wait", R"("2\n")", secs)},
        {"chat gap empty",
         {"call", "--chat-gap-secs", ""},
         2,
         "",
         refusal("--chat-gap-secs", R"("")", secs)},
        {"chat gap hexadecimal",
         {"call", "--chat-gap-secs", "0x2"},
         2,
         "",
         refusal("--chat-gap-secs", R"("0x2")", secs)},
        {"chat gap negative",
         {"call", "--chat-gap-secs", "-0.5"},
         2,
         "",
         refusal("--chat-gap-secs", R"("-0.5")", secs)},
        {"chat gap infinity",
         {"call", "--chat-gap-secs", "infinity"},
         2,
         "",
         refusal("--chat-gap-secs", R"("infinity")", secs)},
        {"empty bandwidth inside",
         {"listen", "--bw", "500,,999"},
         2,
         "",
         refusal("--bw", R"("")", bw)},
        {"empty bandwidth last", {"listen", "--bw", "500,"}, 2, "", refusal("--bw", R"("")", bw)},
        {"empty bandwidth first", {"listen", "--bw", ",500"}, 2, "", refusal("--bw", R"("")", bw)},
        {"bandwidth that is no number",
         {"listen", "--bw", "500,x"},
         2,
         "",
         refusal("--bw", R"("x")", bw)},
        // Accepted values go on to the listener, which waits no time, or to the later checks.
        {"whole seconds with leading zeros",
         {"listen", "--mycall", "N0LIS", "--modem", "{modem}", "--max-wait", "00"},
         0,
         "* listening as N0LIS\n* no caller came\n",
         ""},
        {"seconds with a fraction",
         {"listen", "--mycall", "N0LIS", "--modem", "{modem}", "--max-wait", "0.05"},
         0,
         "* listening as N0LIS\n* no caller came\n",
         ""},
        {"seconds too small for a float are 0",
         {"listen", "--mycall", "N0LIS", "--modem", "{modem}", "--max-wait",
          "0." + std::string(400, '0') + "1"},
         0,
         "* listening as N0LIS\n* no caller came\n",
         ""},
        {"chat gap with a fraction",
         {"call", "--chat-gap-secs", "2.5", "--tests", "x"},
         2,
         "",
         "quillmere: bad test number \"x\"\n"},
        {"chat gap of 0",
         {"call", "--chat-gap-secs", "0", "--tests", "x"},
         2,
         "",
         "quillmere: bad test number \"x\"\n"},
        // The settings check sees every item, whether commas or separate words part them.
        {"bandwidths with commas",
         {"listen", "--mycall", "N0LIS", "--modem", "{modem}", "--bw", "2300,9"},
         2,
         "",
         "quillmere: bandwidth 9 is not one of 500, 2300, 2750\n"},
        {"bandwidths as separate words",
         {"listen", "--mycall", "N0LIS", "--modem", "{modem}", "--bw", "2300", "9"},
         2,
         "",
         "quillmere: bandwidth 9 is not one of 500, 2300, 2750\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = run_quillmere(with_modem(c.args, sim->modem("a").cmd));
        ASSERT_TRUE(run.ended());
        EXPECT_EQ(run.result().status, c.status);
        EXPECT_TRUE(starts_with_or_any(run.out(), c.out_start)) << run.out();
        // A refusal must match in full, so a second message after the first would fail. A
        // successful run must leave standard error empty.
        if (c.status == 2) {
            EXPECT_EQ(run.err(), c.err_start);
        } else {
            EXPECT_EQ(run.err(), "");
        }
    }
}

// A settings file's fault is reported over several lines, which stay; every other control
// character, from the file's line or from a key or value the message names, shows escaped.
TEST(CommandLine, SettingsReportShowsControlsEscaped) {
    TempDir dir;
    const struct {
        std::string name;
        std::string text;
        // Each control character the report holds and how it shows.
        std::vector<std::pair<std::string, std::string>> escapes;
        std::string shown;
    } cases[] = {
        {"escape in a value",
         "mycall = \"N0\x1b[2JLIS\"\n",
         {{"\x1b", "\\u{1b}"}},
         "N0\\u{1b}[2JLIS"},
        {"escape in a key", "\"k\\u001b[31m\" = 1\n", {{"\x1b", "\\u{1b}"}}, "`k\\u{1b}[31m`"},
        {"carriage return in a value", "mycall = \"N0\rLIS\"\n", {{"\r", "\\r"}}, "N0\\rLIS"},
        {"delete after a number", "seed = 1\x7f\n", {{"\x7f", "\\u{7f}"}}, "1\\u{7f}"},
        {"C1 control in a value", "mode = \"\xc2\x9b\"\n", {{"\xc2\x9b", "\\u{9b}"}}, "`\\u{9b}`"},
        // The caret stands under the character named, past the escapes before it.
        {"fault after escapes",
         "mycall = \"\xc2\x9b\xc2\x9b\" x\n",
         {},
         "1 | mycall = \"\\u{9b}\\u{9b}\" x\n  |                         ^\n"},
        // Tabs and line ends are the file's layout and stay as they are.
        {"ordinary file", "\tmycall =\t1\r\nmode = \"hf\"\r\n", {}, "\tmycall =\t1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (dir.path() / "settings.toml").string();
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
        const auto read = config::load_config(c.text);
        ASSERT_FALSE(read.has_value());
        std::string expected = "quillmere: " + read.error() + "\n";
        // The reader's report already shows the quoted line escaped; the program escapes the
        // keys and values its messages name.
        for (const auto& [raw, escaped] : c.escapes) {
            for (auto at = expected.find(raw); at != std::string::npos;
                 at = expected.find(raw, at + escaped.size()))
                expected.replace(at, raw.size(), escaped);
        }
        auto run = run_quillmere({"listen", "-c", path});
        ASSERT_TRUE(run.ended());
        EXPECT_EQ(run.result().status, 2);
        EXPECT_EQ(run.err(), expected);
        EXPECT_NE(run.err().find(c.shown), std::string::npos) << run.err();
        EXPECT_GT(std::count(run.err().begin(), run.err().end(), '\n'), 3) << run.err();
        for (const char control : {'\x1b', '\r', '\x7f'})
            EXPECT_EQ(run.err().find(control), std::string::npos) << run.err();
        EXPECT_EQ(run.err().find("\xc2\x9b"), std::string::npos) << run.err();
    }
}

TEST(CommandLine, HelpAndRefusalAreQuick) {
#if defined(__SANITIZE_ADDRESS__)
    // Leaves the test here, so no timing is taken in a build with the address sanitizer.
    GTEST_SKIP() << "the sanitizers' start-up cost is not the program's";
#endif
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"call", "--help"}, {"listen", "--mode", "FM"}, {"call", "--bogus"}}) {
        // Starts far above any real run time so that the first round replaces it. The best of
        // three is kept because other load on the machine makes a run slower, not faster.
        double best = 1e9;
        for (int round = 0; round < 3; ++round) {
            auto run = run_quillmere(args);
            ASSERT_TRUE(run.ended());
            best = std::min(best, run.wall_secs());
        }
        // The limit is 50 milliseconds for the best run. Only the first argument is printed, so
        // the two rows starting with call look alike in a failure.
        EXPECT_LT(best, 0.050) << args.front();
    }
}

}  // namespace
}  // namespace quillmere::testing
