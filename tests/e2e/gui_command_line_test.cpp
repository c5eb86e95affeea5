// The command line of `quillmere-gui` as a user meets it, and its end when no window can be
// made.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui_process.hpp"
#include "support/temp_dir.hpp"

namespace quillmere::testing {
namespace {

// Runs the window program as a child process in a temporary directory and judges it from outside,
// by its exit status and by what it wrote to its two output streams. Both streams go to files in
// that directory, which are read back once the run is over. Each run gets its own directory, so no
// settings or output of an earlier one can affect it.
struct Ran {
    int status;
    std::string out;
    std::string err;
};

// No display of any kind: the program must end by itself whatever it is asked.
Ran run_gui(const TempDir& dir, std::vector<std::string> args) {
    Child::Spec launch;
    launch.argv = {gui_program().string()};
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    // HOME points into the temporary directory, which keeps the user's real settings out of the
    // run and lets the last test look there for a default settings directory.
    launch.env = {{"DISPLAY", ""},
                  {"WAYLAND_DISPLAY", ""},
                  {"HOME", dir.path().string()},
                  {"XDG_CONFIG_HOME", ""}};
    launch.out = dir.path() / "out.txt";
    launch.err = dir.path() / "err.txt";
    const int status = run_to_end(launch, 30);
    return {status, file_text(launch.out), file_text(launch.err)};
}

TEST(GuiCommandLine, HelpVersionAndRefusals) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        int status;
        std::string out_start;
        std::string err_start;
    };
    // Expected texts are compared as beginnings, so the help may grow below its first line without
    // a change here. The version rows hold the whole number and must change along with the
    // program's version.
    const std::vector<Case> cases = {
        {"version", {"--version"}, 0, "quillmere-gui 0.1.28\n", ""},
        {"short version", {"-V"}, 0, "quillmere-gui 0.1.28\n", ""},
        {"help",
         {"--help"},
         0,
         "Quillmere's window: field test of a VARA link between two stations",
         ""},
        {"unknown option", {"--bogus"}, 2, "", ""},
        {"settings option without its file", {"--config"}, 2, "", ""},
        {"stray argument", {"extra"}, 2, "", ""},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const Ran ran = run_gui(dir, c.args);
        EXPECT_EQ(ran.status, c.status) << c.name << "\n" << ran.err;
        EXPECT_TRUE(ran.out.starts_with(c.out_start)) << c.name << "\n" << ran.out;
        EXPECT_TRUE(ran.err.starts_with(c.err_start)) << c.name << "\n" << ran.err;
        // A refused command line must also give the user some message, checked here apart from the
        // expected beginning.
        if (c.status == 2) {
            EXPECT_FALSE(ran.err.empty()) << c.name;
        }
    }
    TempDir dir;
    const Ran help = run_gui(dir, {"--help"});
    // Searched for anywhere in the help, since the option list comes after the opening line.
    EXPECT_NE(help.out.find("-c,--config FILE"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("The settings file (created on the first run)"), std::string::npos);
}

TEST(GuiCommandLine, NoDisplayEndsWithStatus2AndTouchesNoFile) {
    TempDir dir;
    // The named file does not exist yet. The help promises to create it on the first run, so this
    // shows that a run that fails to open a window does not count as one.
    const Ran ran = run_gui(dir, {"-c", (dir.path() / "gui.toml").string()});
    EXPECT_EQ(ran.status, 2);
    // The message begins with the program's name and ends its line, so it reads properly in a
    // terminal.
    EXPECT_TRUE(ran.err.starts_with("quillmere-gui: ")) << ran.err;
    EXPECT_TRUE(ran.err.ends_with("\n")) << ran.err;
    EXPECT_EQ(ran.out, "");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "gui.toml"));
    // Nor the default settings directory.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / ".config"));
}

}  // namespace
}  // namespace quillmere::testing
