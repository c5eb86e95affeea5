// The real window on a virtual X display with software OpenGL: what it costs idle and while it
// listens, and a short field test called by `quillmere call` against the window's listener
// through the simulator, ending in report files and a screenshot (kept in the build directory
// under artifacts/) that shows the passes in their green, and then a quick click on the report's
// "Save again" whose failed write shows at once; a home folder named in Cyrillic.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>

#include "gui_process.hpp"
#include "support/loopback.hpp"
#include "support/sim_process.hpp"
#include "support/temp_dir.hpp"

namespace quillmere::testing {
namespace {

namespace fs = std::filesystem;

constexpr double kCpuSampleSecs = 10;
// What the window may use of one core. Idle it draws nothing, so its figure does not move with
// the machine's load. A running window draws a few frames a second with software rendering, and
// the processor time of each frame grows several-fold when the machine is loaded (a spinner's
// 0.4 % has been seen at 4.6 %): its ceiling is what a window can only pass by waiting for
// events, far below continuous drawing (a whole core), while the figure itself (under 1 % on a
// quiet machine) is reported with each run.
constexpr double kIdleCeiling = 0.01;
constexpr double kRunningCeiling = 0.10;
constexpr double kRunningTarget = 0.01;
// An enabled button of the window's dark style, not hovered.
constexpr std::array<std::uint8_t, 3> kButton = {35, 69, 109};

// Xvfb on a display of its own, usable once started. Other programs on the machine start and end
// virtual displays too (each scanning from display 0 up), and a display being taken or given up
// beside ours can leave a number reported that no client reaches: so the number is drawn from a
// range nobody scans, the server reports when it is ready, a client must get in, and otherwise
// the next number is tried.
class VirtualDisplay {
 public:
    static std::optional<VirtualDisplay> start(const fs::path& dir) {
        std::random_device seed;
        std::mt19937 pick(seed());
        std::uniform_int_distribution<int> number(1000, 30000);
        for (int attempt = 0; attempt < 8; ++attempt) {
            if (auto display = start_on(dir, number(pick))) return display;
        }
        return std::nullopt;
    }

    VirtualDisplay(VirtualDisplay&&) noexcept = default;
    VirtualDisplay& operator=(VirtualDisplay&&) noexcept = default;
    // Ends the server as a user would, so that it removes its lock and its socket.
    ~VirtualDisplay() { server_.stop(SIGTERM); }

    const std::string& name() const { return name_; }
    Child& server() { return server_; }

 private:
    VirtualDisplay(Child server, std::string name)
        : server_(std::move(server)), name_(std::move(name)) {}

    // The server on display `number` once it has said it is ready and a client got in; none
    // when the number is taken or the display cannot be reached.
    static std::optional<VirtualDisplay> start_on(const fs::path& dir, int number) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return std::nullopt;
        util::Fd read_end(ready[0]);
        util::Fd write_end(ready[1]);
        const std::string name = ":" + std::to_string(number);
        Child::Spec launch;
        launch.argv = {"/usr/bin/Xvfb", name,      "-displayfd",  std::to_string(ready[1]),
                       "-screen",       "0",       "1280x800x24", "-nolisten",
                       "tcp",           "-noreset"};
        launch.err = dir / "xvfb.log";
        launch.keep_fd = ready[1];
        VirtualDisplay display{Child::start(launch), name};
        write_end.reset();
        // The server writes its number when it accepts clients; the pipe closes empty when it
        // gives up (the number is taken).
        pollfd fd{read_end.get(), POLLIN, 0};
        char said[16] = {};
        if (::poll(&fd, 1, 30000) <= 0 || ::read(read_end.get(), said, sizeof said - 1) <= 0)
            return std::nullopt;
        if (std::string(said, std::strcspn(said, "\n")) != std::to_string(number))
            return std::nullopt;
        Display* client = XOpenDisplay(name.c_str());
        if (client == nullptr) return std::nullopt;
        XCloseDisplay(client);
        return display;
    }

    Child server_;
    std::string name_;
};

struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;

    // The first pixel of exactly the colour, row by row from (x, y) on: its column and row.
    std::optional<std::pair<int, int>> find(const std::array<std::uint8_t, 3>& colour, int x0,
                                            int y0) const {
        for (int y = y0; y < height; ++y) {
            for (int x = x0; x < width; ++x) {
                const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
                if (rgb[i] == colour[0] && rgb[i + 1] == colour[1] && rgb[i + 2] == colour[2])
                    return std::pair(x, y);
            }
        }
        return std::nullopt;
    }

    // Pixels within a few steps of the colour.
    int count(int r, int g, int b) const {
        int n = 0;
        for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
            if (std::abs(rgb[i] - r) <= 6 && std::abs(rgb[i + 1] - g) <= 6 &&
                std::abs(rgb[i + 2] - b) <= 6)
                ++n;
        }
        return n;
    }
};

// The next header word of a PPM, past white space and "#" comments.
std::string ppm_word(std::istream& in) {
    std::string word;
    while (in >> word && word.starts_with("#")) {
        std::string rest;
        std::getline(in, rest);
    }
    return word;
}

// A binary PPM (P6, 8 bits) as ImageMagick writes it.
std::optional<Image> read_ppm(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    Image image;
    if (ppm_word(in) != "P6") return std::nullopt;
    image.width = std::atoi(ppm_word(in).c_str());
    image.height = std::atoi(ppm_word(in).c_str());
    if (ppm_word(in) != "255" || image.width <= 0 || image.height <= 0) return std::nullopt;
    in.get();
    image.rgb.resize(static_cast<std::size_t>(image.width) * image.height * 3);
    if (!in.read(reinterpret_cast<char*>(image.rgb.data()),
                 static_cast<std::streamsize>(image.rgb.size())))
        return std::nullopt;
    return image;
}

// The program that converts the screenshot: ImageMagick's own, not a stand-in earlier on PATH.
std::string convert_program() {
    for (const char* path : {"/usr/bin/convert-im6.q16", "/usr/bin/convert"})
        if (fs::exists(path)) return path;
    return "convert";
}

// The window with its settings file on its own display, and the simulated modems.
class GuiWindow : public ::testing::Test {
 protected:
    void SetUp() override {
        if (!fs::exists(gui_program())) GTEST_SKIP() << "the window is not built";
        auto display = VirtualDisplay::start(dir_.path());
        ASSERT_TRUE(display) << file_text(dir_.path() / "xvfb.log");
        display_.emplace(std::move(*display));
        fs::create_directories(reports_dir());
    }

    void start_sim(const SimConfig& config) {
        auto sim = SimProcess::start(config);
        ASSERT_TRUE(sim) << sim.error();
        sim_.emplace(std::move(*sim));
    }

    fs::path settings_path() const { return dir_.path() / "config" / "quillmere-gui.toml"; }
    fs::path reports_dir() const { return dir_.path() / "reports"; }

    void write_settings(const std::string& modem) {
        fs::create_directories(settings_path().parent_path());
        std::ofstream(settings_path()) << "mycall = \" n0gui \"\nmodem = \"" << modem
                                       << "\"\nout = \"" << reports_dir().string() << "\"\n";
    }

    std::map<std::string, std::string> display_env() const {
        return {{"DISPLAY", display_->name()},
                {"WAYLAND_DISPLAY", ""},
                {"HOME", home_.empty() ? dir_.path().string() : home_.string()},
                {"XDG_CONFIG_HOME", ""},
                {"LIBGL_ALWAYS_SOFTWARE", "1"},
                // Software rendering on two threads: the machine is shared with other tests.
                {"LP_NUM_THREADS", "2"}};
    }

    // Starts the window and waits until it is mapped.
    void open_window() {
        Child::Spec launch;
        launch.argv = {gui_program().string(), "-c", settings_path().string()};
        launch.env = display_env();
        launch.out = dir_.path() / "gui.out";
        launch.err = dir_.path() / "gui.err";
        gui_.emplace(Child::start(launch));
        Child::Spec search;
        search.argv = {"/usr/bin/xdotool", "search", "--sync",
                       "--onlyvisible",    "--name", "^Quillmere$"};
        search.env = display_env();
        search.out = dir_.path() / "window.id";
        ASSERT_EQ(run_to_end(search, 30), 0) << file_text(dir_.path() / "gui.err");
        window_ = file_text(search.out);
        window_ = window_.substr(0, window_.find('\n'));
        ASSERT_FALSE(window_.empty());
    }

    int xdotool(std::vector<std::string> args) {
        Child::Spec launch;
        launch.argv = {"/usr/bin/xdotool"};
        launch.argv.insert(launch.argv.end(), args.begin(), args.end());
        launch.env = display_env();
        return run_to_end(launch, 30);
    }

    // Clicks down the window's left edge, from its title towards its first controls, until
    // the Listen button (the first control there) has started a run: a run's start writes the
    // settings file with the callsign upper-cased.
    bool press_listen() {
        DirWatch watch(settings_path().parent_path());
        const auto started = [&] {
            return file_text(settings_path()).find("\"N0GUI\"") != std::string::npos;
        };
        for (int y = 30; y <= 90 && !started(); y += 4) {
            xdotool({"mousemove", "--window", window_, "20", std::to_string(y), "click", "1"});
            watch.wait(1.0, started);
        }
        // The pointer leaves the window, so that no hover state asks for frames.
        xdotool({"mousemove", "1270", "790"});
        return started();
    }

    // Asks the window to close, as a window manager does when the user closes it.
    void request_close() {
        Display* display = XOpenDisplay(display_->name().c_str());
        ASSERT_NE(display, nullptr);
        const ::Window target = std::stoul(window_);
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = target;
        event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] =
            static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, target, False, NoEventMask, &event);
        XFlush(display);
        XCloseDisplay(display);
    }

    // The window's processor use over a few seconds, as a share of one core.
    double cpu_share() {
        const double before = gui_->cpu_secs();
        std::this_thread::sleep_for(std::chrono::duration<double>(kCpuSampleSecs));
        return (gui_->cpu_secs() - before) / kCpuSampleSecs;
    }

    fs::path screenshot(const std::string& name) {
        const fs::path xwd = dir_.path() / (name + ".xwd");
        const fs::path artifacts = fs::path(QUILLMERE_BINARY_DIR) / "artifacts";
        fs::create_directories(artifacts);
        Child::Spec shot;
        shot.argv = {"/usr/bin/xwd",   "-root", "-silent",   "-display",
                     display_->name(), "-out",  xwd.string()};
        EXPECT_EQ(run_to_end(shot), 0);
        const fs::path png = artifacts / (name + ".png");
        const fs::path ppm = dir_.path() / (name + ".ppm");
        Child::Spec to_png;
        to_png.argv = {convert_program(), "xwd:" + xwd.string(), "png:" + png.string()};
        EXPECT_EQ(run_to_end(to_png), 0);
        Child::Spec to_ppm;
        to_ppm.argv = {convert_program(), "xwd:" + xwd.string(), "ppm:" + ppm.string()};
        EXPECT_EQ(run_to_end(to_ppm), 0);
        std::cout << "screenshot: " << png.string() << "\n";
        return ppm;
    }

    TempDir dir_;
    // The window's home folder; empty: the test's directory.
    fs::path home_;
    std::optional<VirtualDisplay> display_;
    std::optional<SimProcess> sim_;
    std::optional<Child> gui_;
    std::string window_;
};

// The engine's stand-in until it is built answers every run with this text.
bool engine_built(const fs::path& dir) {
    Child::Spec launch;
    launch.argv = {cli_program().string(),
                   "listen",
                   "--mycall",
                   "N0ABC",
                   "--modem",
                   LoopbackListener::open().address()};
    launch.err = dir / "probe.err";
    run_to_end(launch, 60);
    return file_text(launch.err).find("is not built yet") == std::string::npos;
}

TEST_F(GuiWindow, IdleWindowUsesNoProcessorTime) {
    write_settings(LoopbackListener::open().address());
    const std::string settings = file_text(settings_path());
    open_window();
    // The first frames are drawn; afterwards nothing happens.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double share = cpu_share();
    std::cout << "idle window: " << share * 100 << " % of one core\n";
    RecordProperty("idle_cpu_percent", std::to_string(share * 100));
    EXPECT_LT(share, kIdleCeiling);
    EXPECT_TRUE(gui_->running());
    // Only a run's start writes the settings file.
    EXPECT_EQ(file_text(settings_path()), settings);
}

TEST_F(GuiWindow, FieldTestAgainstTheWindowsListenerShowsThePassInGreen) {
    if (!fs::exists(cli_program())) GTEST_SKIP() << "quillmere is not built";
    if (!engine_built(dir_.path())) GTEST_SKIP() << "the test engine is not built yet";
    // The modems' own times as a real modem has them, so that the window sees the run's
    // messages at their real pace.
    SimConfig sim;
    sim.time_scale = 1.0;
    start_sim(sim);
    write_settings(sim_->modem("a").cmd);
    open_window();
    ASSERT_TRUE(press_listen()) << file_text(dir_.path() / "gui.err");

    // The listener's start (modem reset, Interface test) is over within a few seconds; then it
    // waits for a caller with its spinner turning.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double listening = cpu_share();
    std::cout << "window listening (spinner): " << listening * 100 << " % of one core"
              << (listening < kRunningTarget ? "" : " (above 1 %: a loaded machine?)") << "\n";
    RecordProperty("listening_cpu_percent", std::to_string(listening * 100));
    EXPECT_LT(listening, kRunningCeiling);

    DirWatch reports(reports_dir());
    const double before_call = gui_->cpu_secs();
    const auto call_started = std::chrono::steady_clock::now();
    Child::Spec call;
    call.argv = {cli_program().string(),
                 "call",
                 "--mycall",
                 "N1CAL",
                 "--to",
                 "N0GUI",
                 "--modem",
                 sim_->modem("b").cmd,
                 "--tests",
                 "1,5",
                 "--small",
                 "4000",
                 "--out",
                 (dir_.path() / "caller").string(),
                 "-q"};
    call.out = dir_.path() / "call.out";
    call.err = dir_.path() / "call.err";
    EXPECT_EQ(run_to_end(call, 300), 0)
        << file_text(call.out) << file_text(call.err) << file_text(dir_.path() / "gui.err");

    const auto report_written = [&] {
        for (const auto& entry : fs::directory_iterator(reports_dir())) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("quillmere-") && name.ends_with(".txt")) return true;
        }
        return false;
    };
    ASSERT_TRUE(reports.wait(60, report_written)) << file_text(dir_.path() / "gui.err");
    const double call_secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - call_started).count();
    const double during = (gui_->cpu_secs() - before_call) / call_secs;
    std::cout << "window during the field test: " << during * 100 << " % of one core over "
              << call_secs << " s\n";
    RecordProperty("run_cpu_percent", std::to_string(during * 100));
    // Two tests in a dozen seconds bring their messages far faster than a field test does
    // (minutes per test); a window that drew continuously would use a whole core.
    EXPECT_LT(during, kRunningCeiling);

    // The frame that wrote the reports reaches the screen once it is rendered, which takes a
    // while on a loaded machine: the screen is looked at until the passes show.
    int green = 0;
    int red = 0;
    const auto shown_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        const auto image = read_ppm(screenshot("gui_field_test"));
        ASSERT_TRUE(image);
        green = image->count(46, 160, 67);
        red = image->count(208, 54, 54);
        if (green > 200 || std::chrono::steady_clock::now() > shown_by) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    std::cout << "pass-green pixels: " << green << ", fail-red pixels: " << red << "\n";
    EXPECT_GT(green, 200);
    EXPECT_EQ(red, 0);

    for (const auto& entry : fs::directory_iterator(reports_dir())) {
        if (entry.path().extension() != ".txt") continue;
        const std::string text = file_text(entry.path());
        EXPECT_NE(text.find("N1CAL"), std::string::npos) << text;
        EXPECT_NE(text.find("0 fail"), std::string::npos) << text;
    }

    // "Save again" with a quick click (press and release in one batch of input) after the
    // reports folder has become a file: the failure shows in red with no further input.
    fs::remove_all(reports_dir());
    std::ofstream(reports_dir()) << "not a folder\n";
    const auto shown = read_ppm(screenshot("gui_field_test"));
    ASSERT_TRUE(shown);
    const auto button = shown->find(kButton, 400, 100);
    ASSERT_TRUE(button) << "no button in the reports list";
    xdotool({"mousemove", std::to_string(button->first + 10), std::to_string(button->second + 8)});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    xdotool({"click", "1"});
    const auto failure_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const auto image = read_ppm(screenshot("gui_save_again"));
        ASSERT_TRUE(image);
        red = image->count(208, 54, 54);
        if (red > 0 || std::chrono::steady_clock::now() > failure_by) break;
    }
    std::cout << "fail-red pixels after Save again: " << red << "\n";
    EXPECT_GT(red, 0) << "the failed write is not on screen";
    EXPECT_TRUE(gui_->running());
}

// With no settings file the reports go under the home folder, which "Reports in" shows. A home
// folder named in Cyrillic is drawn in its own letters, not as the "???" of missing glyphs: the
// window looks different from one whose home folder is named "???".
TEST_F(GuiWindow, AHomeFolderInCyrillicIsDrawnInItsOwnLetters) {
    const auto shown_with_home = [&](const std::string& name, const std::string& shot) {
        home_ = dir_.path() / name;
        fs::create_directories(home_);
        open_window();
        // The pointer leaves the window, so that nothing is drawn hovered.
        xdotool({"mousemove", "1270", "790"});
        std::this_thread::sleep_for(std::chrono::seconds(1));
        auto image = read_ppm(screenshot(shot));
        request_close();
        EXPECT_TRUE(gui_->wait_exit(10)) << "the window is still open";
        return image;
    };
    const auto question_marks = shown_with_home("???", "gui_home_question_marks");
    const auto cyrillic = shown_with_home("\u0414\u043E\u043C", "gui_home_cyrillic");
    ASSERT_TRUE(question_marks && cyrillic);
    ASSERT_EQ(question_marks->rgb.size(), cyrillic->rgb.size());
    EXPECT_TRUE(question_marks->rgb != cyrillic->rgb) << "both are drawn alike";
}

TEST_F(GuiWindow, ClosingEndsTheProgramAtOnceEvenWhileListening) {
    if (!engine_built(dir_.path())) GTEST_SKIP() << "the test engine is not built yet";
    start_sim(SimConfig{});
    write_settings(sim_->modem("a").cmd);
    open_window();
    ASSERT_TRUE(press_listen()) << file_text(dir_.path() / "gui.err");
    // The run listens for a caller that never comes; the window does not wait for it.
    request_close();
    ASSERT_TRUE(gui_->wait_exit(10)) << "the window is still open";
    EXPECT_EQ(gui_->status(), 0) << file_text(dir_.path() / "gui.err");
    EXPECT_EQ(file_text(dir_.path() / "gui.err"), "");
}

TEST_F(GuiWindow, ClosingAnIdleWindowEndsWithStatus0) {
    write_settings(LoopbackListener::open().address());
    const std::string settings = file_text(settings_path());
    open_window();
    request_close();
    ASSERT_TRUE(gui_->wait_exit(10)) << "the window is still open";
    EXPECT_EQ(gui_->status(), 0) << file_text(dir_.path() / "gui.err");
    // Closing never writes the settings file.
    EXPECT_EQ(file_text(settings_path()), settings);
}

}  // namespace
}  // namespace quillmere::testing
