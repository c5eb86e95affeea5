// Whole frames of the window without a window: an ImGui context of its own, no renderer. The
// texts a frame shows are read from the toolkit's capture of the rendered labels, and buttons
// are pressed through the toolkit's remote activation of an item by its id.

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "gui/app.hpp"
#include "gui/panels.hpp"
#include "gui/widgets.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A toolkit context of the given display size, with the window's fonts and no renderer. Its
// clipboard is a list of the texts put there.
class Headless {
 public:
    // Keep one Headless alive at a time: CreateContext makes the new context current only if there
    // is no current one, so a second would set up the first one's io. Tests that need two sizes
    // put each in a block of its own.
    Headless(float width, float height) : context_(ImGui::CreateContext()) {
        ImGuiIO& io = ImGui::GetIO();
        // Without a file name the toolkit neither loads nor saves window positions, so no test
        // sees the layout another one left.
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(width, height);
        // The toolkit needs a positive time step; a fixed one keeps frames independent of the real
        // clock.
        io.DeltaTime = 1.0f / 60;
        io.ClipboardUserData = this;
        // The toolkit takes a plain function pointer, so the lambda captures nothing and finds
        // this object through the user data set above.
        io.SetClipboardTextFn = [](void* self, const char* text) {
            static_cast<Headless*>(self)->clipboard_.emplace_back(text);
        };
        // Fonts go in before the texture request below, which builds the atlas from the fonts
        // added so far.
        view_.fonts = gui::install_fonts();
        gui::use_view(view_);
        unsigned char* pixels = nullptr;
        int w = 0;
        int h = 0;
        // With no renderer to ask for the texture, this call is what builds the font atlas, and
        // NewFrame needs it built. The pixels themselves are not used.
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    }
    ~Headless() { ImGui::DestroyContext(context_); }
    // The context's io holds this object's address as clipboard data, so a copy would leave the
    // callback pointing at the wrong object. Deleting the copy also rules out moves.
    Headless(const Headless&) = delete;
    Headless& operator=(const Headless&) = delete;

    // One frame without the capture (which lays out every line of a list, seen or not).
    void quiet_frame(GuiApp& app) {
        ImGui::NewFrame();
        app.draw_frame({});
        ImGui::Render();
    }

    // One frame; returns the labels it rendered, one line per row of the window. The toolkit's
    // capture ends with the window and lands on the clipboard, after anything the frame copied.
    std::string frame(GuiApp& app, const gui::UiHandle& ui = {}) {
        // Emptied first, so that copied() reports this frame's texts and none from earlier ones.
        clipboard_.clear();
        ImGui::NewFrame();
        ImGui::LogToClipboard();
        app.draw_frame(ui);
        ImGui::Render();
        // The capture is the last text to arrive. If nothing was put on the clipboard the result
        // is an empty string.
        return clipboard_.empty() ? std::string() : clipboard_.back();
    }

    // What the last frame put on the clipboard itself, before the capture.
    std::vector<std::string> copied() const {
        // Leaves out the last entry, which is the capture. It is meaningful after frame() but not
        // after quiet_frame(), which neither empties the list nor adds a capture.
        return clipboard_.empty()
                   ? clipboard_
                   : std::vector<std::string>(clipboard_.begin(), clipboard_.end() - 1);
    }

 private:
    ImGuiContext* context_;
    gui::ViewState view_;
    std::vector<std::string> clipboard_;
};

// Splits at each slash, so "Quillmere/log_/log_" gives three parts and a name without a slash
// gives one. The parts are views into the given name, which must outlive them.
std::vector<std::string_view> name_parts(std::string_view name) {
    std::vector<std::string_view> parts;
    for (std::size_t slash; (slash = name.find('/')) != std::string_view::npos;) {
        parts.push_back(name.substr(0, slash));
        name.remove_prefix(slash + 1);
    }
    parts.push_back(name);
    return parts;
}

// The window drawn in the last frame whose name matches `path` part by part, each part of the
// name starting with the path's ("Quillmere/settings_/settings_scroll_": a child's name carries
// its id after the given part).
ImGuiWindow* active_window(std::string_view path) {
    const auto wanted = name_parts(path);
    for (ImGuiWindow* window : GImGui->Windows) {
        // The toolkit keeps windows from earlier frames in its list; Active is set just for those
        // submitted in the latest one. This is how a test sees that a panel is gone.
        if (!window->Active) continue;
        const auto parts = name_parts(window->Name);
        // The depth must match too. Otherwise "Quillmere/log_" could also find the scrolling child
        // inside that panel, whose name begins with the same parts.
        if (parts.size() != wanted.size()) continue;
        bool match = true;
        for (std::size_t i = 0; i < parts.size(); ++i)
            match = match && parts[i].starts_with(wanted[i]);
        if (match) return window;
    }
    return nullptr;
}

// The same hash the toolkit uses for a text label, with the enclosing scope's id as seed, so the
// result equals the id the widget gets when it is drawn.
ImGuiID id_in(ImGuiID seed, const char* label) {
    return ImHashStr(label, 0, seed);
}

// The counterpart for scopes pushed with an integer: the toolkit hashes the bytes of an int, so
// the argument must have exactly that type.
ImGuiID id_in(ImGuiID seed, int index) {
    return ImHashData(&index, sizeof index, seed);
}

// Rebuilds the id from the outside in: the window, the "top" scope, then the label. The window
// must have been drawn at least once, since FindWindowByName returns null before that.
ImGuiID top_bar_id(const char* label) {
    return id_in(id_in(ImGui::FindWindowByName("Quillmere")->ID, "top"), label);
}

bool shows(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string refused_address() {
    // The listener lives just until the end of this statement; what remains is an address the test
    // no longer listens on, so a run started with it ends by itself.
    return testing::LoopbackListener::open().address();
}

// Settings and reports both lie under the temporary directory, so `dir` must outlive the app. No
// settings file exists yet, so create gives the defaults, and the fields needed to start a run are
// filled in afterwards.
GuiApp ready_app(const TempDir& dir) {
    StartupOptions startup;
    startup.settings_path = dir.path() / "gui.toml";
    startup.default_out = (dir.path() / "reports").string();
    GuiApp app = GuiApp::create(std::move(startup));
    app.config.mycall = "N0ABC";
    app.config.theircall = "N1XYZ";
    app.config.modem = refused_address();
    return app;
}

Record record(std::uint8_t test, std::string dir, Role by, Status status,
              std::map<std::string, std::string> fields = {}) {
    Record r = Record::make(test, std::move(dir), by, 1, status);
    // Replaces whatever fields make set, so the record holds exactly those the caller passed, or
    // none.
    r.fields = std::move(fields);
    return r;
}

// Test 1 passes in every session made here; just the result of test 5 varies with the last
// argument.
SessionFile session(std::string sid, std::string started, Status five) {
    SessionFile file;
    file.sid = std::move(sid);
    file.role = Role::Caller;
    file.started = std::move(started);
    file.me.call = "N0ABC";
    file.peer.call = "N1XYZ";
    file.ledger.insert(record(1, "c", Role::Caller, Status::Pass));
    file.ledger.insert(record(5, "c2l", Role::Listener, five, {{"bytes", "4096"}}));
    return file;
}

// Writes real files to app.config.out, so a test that wants another directory must set it before
// this call. Reports are appended, which makes the index in app.reports the order in which they
// were added.
void add_report(GuiApp& app, const SessionFile& file) {
    Report report = Report::from_session(file);
    std::string text = report.to_text();
    app.reports.push_back(ReportEntry{report, text, report::write_files(report, app.config.out)});
}

TEST(GuiLayout, WideFrom720PointsNarrowBelow) {
    struct Case {
        float width;
        float height;
        bool wide;
    };
    // 719.5 pins the limit from below: 720 itself is already wide. The two layouts share no area,
    // so each case checks that one set of panels is present and the other absent.
    const std::vector<Case> cases = {
        {720, 760, true}, {719.5f, 760, false}, {1180, 760, true}, {360, 480, false}};
    for (const auto& c : cases) {
        TempDir dir;
        Headless ui(c.width, c.height);
        GuiApp app = ready_app(dir);
        ui.frame(app);
        EXPECT_EQ(gui::is_wide(c.width), c.wide);
        EXPECT_EQ(active_window("Quillmere/main_") != nullptr, c.wide) << c.width;
        EXPECT_EQ(active_window("Quillmere/settings_") != nullptr, c.wide) << c.width;
        EXPECT_EQ(active_window("Quillmere/log_") != nullptr, c.wide) << c.width;
        EXPECT_EQ(active_window("Quillmere/page_") != nullptr, !c.wide) << c.width;
    }
}

TEST(GuiLayout, ListenStartsARunThatShowsInItsOwnFrame) {
    TempDir dir;
    Headless ui(1180, 760);
    GuiApp app = ready_app(dir);
    std::string text = ui.frame(app);
    // The version is spelled out here, so this line has to change together with the program's
    // version.
    EXPECT_TRUE(shows(text, "Quillmere v0.1.28")) << text;
    EXPECT_TRUE(shows(text, "[ Listen ] [ Call ] [ Stop ] idle")) << text;

    // The activation is only queued here and takes effect in the next frame, so each press in
    // these tests is followed by a frame. That one frame must both start the run and show it.
    ImGui::ActivateItem(top_bar_id("Listen"));
    text = ui.frame(app);
    ASSERT_FALSE(app.log.empty());
    EXPECT_EQ(app.log.front(), "--- listen started");
    EXPECT_TRUE(shows(text, "listening as N0ABC")) << text;

    // The run cannot reach its modem and ends; a later frame drains that.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The run ends on a thread of its own, and the app learns of it while drawing, so the loop
    // keeps drawing frames. The deadline turns a run that never ends into a failed check and not a
    // hung test.
    while (app.run && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        text = ui.frame(app);
    }
    ASSERT_FALSE(app.run);
    ASSERT_TRUE(app.status_text);
    // Drawn afresh with the run already gone, so the checks do not depend on whether the frame
    // that noticed the end had drawn its top bar before or after.
    text = ui.frame(app);
    EXPECT_TRUE(shows(text, *app.status_text)) << text;
    EXPECT_TRUE(shows(text, "idle")) << text;
}

TEST(GuiLayout, WhileRunningOnlyStopWorks) {
    TempDir dir;
    Headless ui(1180, 760);
    GuiApp app = ready_app(dir);
    auto [sender, receiver] = GuiChannel::make();
    const StopFlag stop;
    // A run handle made by hand: no work stands behind it, and nothing is sent through the sender,
    // so the app stays in the running state until the test ends. The false means a call and not a
    // listen, hence "calling N1XYZ".
    app.run = RunHandle{std::move(receiver), stop, false};
    std::string text = ui.frame(app);
    EXPECT_TRUE(shows(text, "calling N1XYZ")) << text;

    ImGui::ActivateItem(top_bar_id("Listen"));
    ui.frame(app);
    ImGui::ActivateItem(top_bar_id("Call"));
    ui.frame(app);
    ASSERT_TRUE(app.run);
    // A Listen press that got through would have put a listening run in place of this one and
    // written a "started" line to the log.
    EXPECT_FALSE(app.run->listen);
    EXPECT_TRUE(app.log.empty());

    ImGui::ActivateItem(top_bar_id("Stop"));
    ui.frame(app);
    // Read through the test's own flag, so the press must set state shared with the flag given to
    // the handle. The run itself stays in place: stopping is a request.
    EXPECT_TRUE(stop.is_set());
    EXPECT_EQ(app.log.back(), "--- stopping (the current step ends first)");
}

TEST(GuiLayout, AFailedCallKeepsTheWindowIdleWithItsMessage) {
    TempDir dir;
    Headless ui(1180, 760);
    GuiApp app = ready_app(dir);
    // The message quotes the callsign in upper case, so "bad" appears as "BAD".
    app.config.mycall = "bad";
    ui.frame(app);
    ImGui::ActivateItem(top_bar_id("Call"));
    const std::string text = ui.frame(app);
    EXPECT_FALSE(app.run);
    EXPECT_TRUE(shows(text, "your callsign \"BAD\" is not a valid callsign (set mycall)")) << text;
    EXPECT_TRUE(shows(text, "idle")) << text;
}

TEST(GuiLayout, NarrowSettingsSectionFollowsTheAppsFlag) {
    TempDir dir;
    Headless ui(600, 900);
    GuiApp app = ready_app(dir);
    std::string text = ui.frame(app);
    EXPECT_TRUE(shows(text, "Your callsign")) << text;

    // The header sits directly in the page window, so that window's id is the seed. The id stays
    // the same while the section is closed, so the same value opens it again below.
    const ImGuiID header = id_in(active_window("Quillmere/page_")->ID, "Settings");
    ImGui::ActivateItem(header);
    text = ui.frame(app);
    EXPECT_FALSE(app.settings_open);
    // The flag changes in the frame of the press; the missing rows are checked one frame later,
    // when the section starts out closed.
    text = ui.frame(app);
    EXPECT_FALSE(shows(text, "Your callsign")) << text;

    ImGui::ActivateItem(header);
    ui.frame(app);
    EXPECT_TRUE(app.settings_open);
}

TEST(GuiForm, RowsFollowTheModemKind) {
    TempDir dir;
    Headless ui(1180, 900);
    GuiApp app = ready_app(dir);
    app.config.modem = "127.0.0.1:8300";
    app.bw_first = 2300;
    // The flags stand for 500, 2300 and 2750. The row offers just the sizes other than bw_first:
    // with 2300 first it shows 500 (ticked) and 2750.
    app.bw_extra = {true, false, false};
    std::string text = ui.frame(app);
    EXPECT_TRUE(shows(text, "| Data port | 8301 (command port + 1) |")) << text;
    EXPECT_TRUE(shows(text, "| Bandwidth | 500 2300 2750 |")) << text;
    EXPECT_TRUE(shows(text, "| Test 12 also at | [x] 500 [ ] 2750 |")) << text;
    EXPECT_FALSE(shows(text, "KISS port")) << text;

    // Now 500 is the first bandwidth and leaves the row. Its tick stays set in bw_extra but is not
    // shown, so both boxes on offer are empty.
    app.bw_first = 500;
    text = ui.frame(app);
    EXPECT_TRUE(shows(text, "| Test 12 also at | [ ] 2300 [ ] 2750 |")) << text;

    app.config.mode = Mode::Fm;
    // The highest port has no successor, so the label falls back to the rule without a number.
    app.config.modem = "127.0.0.1:65535";
    text = ui.frame(app);
    EXPECT_TRUE(shows(text, "KISS port")) << text;
    EXPECT_FALSE(shows(text, "| Bandwidth |")) << text;
    EXPECT_FALSE(shows(text, "Test 12 also at")) << text;
    EXPECT_TRUE(shows(text, "| Data port | command port + 1 |")) << text;
    // Hidden rows keep their values.
    EXPECT_EQ(app.bw_first, 500u);
    EXPECT_EQ(app.bw_extra, (std::array<bool, 3>{true, false, false}));
}

TEST(GuiForm, TestsInTwoColumnsOnlyAbove520Points) {
    TempDir dir;
    GuiApp app = ready_app(dir);
    {
        // The side panel of the wide layout is narrower than 520 points: one column.
        Headless ui(1180, 1400);
        const std::string text = ui.frame(app);
        // The line break right after the first cell is what shows a single column; with two
        // columns the second test would follow on the same line, as in the block below.
        EXPECT_TRUE(shows(text, "| [x]  1  Interface |\n")) << text;
    }
    {
        // The narrow layout's page at 700 points leaves more than 520 for the form.
        Headless ui(700, 1400);
        const std::string text = ui.frame(app);
        EXPECT_TRUE(shows(text, "| [x]  1  Interface | [x]  2  Connect / disconnect |")) << text;
    }
}

TEST(GuiForm, AllAndNoneSetEveryTick) {
    TempDir dir;
    Headless ui(1180, 900);
    GuiApp app = ready_app(dir);
    ui.frame(app);
    // The buttons belong to the inner scrolling window, so its id, not the side panel's, is the
    // seed. The pointer stays usable in later frames because the toolkit keeps its windows as long
    // as the context lives.
    const ImGuiWindow* form = active_window("Quillmere/settings_/settings_scroll_");
    ASSERT_NE(form, nullptr);
    ImGui::ActivateItem(id_in(form->ID, "None"));
    ui.frame(app);
    EXPECT_TRUE(gui::selected_tests(app).empty());
    ImGui::ActivateItem(id_in(form->ID, "All"));
    ui.frame(app);
    EXPECT_EQ(gui::selected_tests(app).size(), kTestCount);
}

TEST(GuiResults, EmptyTableThenTableAndCards) {
    TempDir dir;
    GuiApp app = ready_app(dir);
    {
        Headless ui(1180, 760);
        const std::string text = ui.frame(app);
        EXPECT_TRUE(shows(text, "Results\n")) << text;
        EXPECT_TRUE(shows(text, "No results yet.")) << text;
    }
    // The fields t, n and bps fill the columns "Time s", "Bytes" and "Bytes/s". No S/N is given,
    // so that cell stays empty in the row checked below.
    app.live.insert(record(5, "c2l", Role::Listener, Status::Pass,
                           {{"t", "12.5"}, {"n", "4096"}, {"bps", "327"}}));
    app.live.insert(record(9, "c", Role::Caller, Status::Interrupted));
    {
        Headless ui(1180, 760);
        const std::string text = ui.frame(app);
        EXPECT_TRUE(shows(text, "Results " + app.live.summary().text())) << text;
        EXPECT_TRUE(shows(
            text, "| # | Test | Direction | Result | Time s | Bytes | Bytes/s | S/N | Notes |"))
            << text;
        EXPECT_TRUE(shows(
            text,
            "| 5 | Transfer, compression OFF | caller -> listener | pass | 12.5 | 4096 | 327 | |"))
            << text;
        EXPECT_TRUE(shows(text, "| 9 | Chat mode |")) << text;
        EXPECT_TRUE(shows(text, "interrupted")) << text;
        EXPECT_FALSE(shows(text, "No results yet.")) << text;
    }
    {
        Headless ui(500, 1400);
        // Closes the settings section, so the narrow page does not show the form above the cards.
        app.settings_open = false;
        const std::string text = ui.frame(app);
        EXPECT_TRUE(shows(text, "pass 5  Transfer, compression OFF caller -> listener")) << text;
        // The first row is test 5, inserted above. The expected text comes from card_details, so
        // this checks that the card shows it, while its format is tested on its own.
        const auto rows = report::table_rows(app.live);
        EXPECT_TRUE(shows(text, gui::card_details(rows[0]))) << text;
        EXPECT_TRUE(shows(text, "interrupted 9  Chat mode")) << text;
    }
}

TEST(GuiReports, NewestFirstWithTheirActions) {
    TempDir dir;
    Headless ui(1180, 760);
    GuiApp app = ready_app(dir);
    app.config.out = (dir.path() / "out").string();
    add_report(app, session("0000000a", "2024-05-01T10:20:30Z", Status::Pass));
    add_report(app, session("0000000b", "2024-05-02T11:00:00Z", Status::Fail));
    std::string text = ui.frame(app);
    const auto older = text.find("2024-05-01 10:20:30 called N1XYZ");
    const auto newer = text.find("2024-05-02 11:00:00 called N1XYZ");
    ASSERT_NE(older, std::string::npos) << text;
    ASSERT_NE(newer, std::string::npos) << text;
    // The later session was added last but must be drawn first, so its title comes earlier in the
    // captured text.
    EXPECT_LT(newer, older);
    EXPECT_TRUE(shows(text, app.reports[0].written->json.string())) << text;

    // "Save again" into the directory the form shows now.
    const ImGuiWindow* main = active_window("Quillmere/main_");
    ASSERT_NE(main, nullptr);
    app.config.out = (dir.path() / "moved").string();
    // The scope number is the report's index in app.reports, not its place on the screen: 0 is the
    // older report, drawn last.
    ImGui::ActivateItem(id_in(id_in(main->ID, 0), "Save again"));
    text = ui.frame(app);
    ASSERT_TRUE(app.reports[0].written);
    EXPECT_EQ(app.reports[0].written->json.parent_path(), dir.path() / "moved");
    EXPECT_TRUE(fs::is_regular_file(app.reports[0].written->text));
    // Saving one report again must leave the other's paths alone, although the form's directory
    // has changed for both.
    EXPECT_EQ(app.reports[1].written->json.parent_path(), dir.path() / "out");
    // The paths are looked for in a frame drawn after the save, not in the one that handled the
    // press.
    text = ui.frame(app);
    EXPECT_TRUE(shows(text, app.reports[0].written->text.string())) << text;

    ImGui::ActivateItem(id_in(id_in(main->ID, 1), "Copy text"));
    ui.frame(app);
    // The frame's own capture is also on the clipboard; copied() leaves it out, so exactly the
    // report's text must remain.
    EXPECT_EQ(ui.copied(), std::vector<std::string>{app.reports[1].text});
}

// An action that changes what an earlier part of the frame drew asks for the frame that shows
// the change: a quick click (press and release in one batch of input) brings no further input.
TEST(GuiReports, AnActionAsksForTheFrameThatShowsItsOutcome) {
    struct Case {
        const char* button;
        bool share_fails;
    };
    const std::vector<Case> cases = {{"Save again", false}, {"Share", true}};
    for (const auto& c : cases) {
        TempDir dir;
        Headless ui(1180, 760);
        GuiApp app = ready_app(dir);
        app.config.out = (dir.path() / "out").string();
        // A share function that fails gives the app an error to show, which makes the press change
        // something drawn elsewhere in the window. "Save again" changes the paths and needs no
        // such help.
        if (c.share_fails)
            app.startup.share = [](const std::string&, const std::string&) -> Result<void> {
                return fail("no sharing service");
            };
        add_report(app, session("0000000a", "2024-05-01T10:20:30Z", Status::Pass));
        int requests = 0;
        const gui::UiHandle handle([&requests] { ++requests; });
        ui.frame(app, handle);
        const ImGuiWindow* main = active_window("Quillmere/main_");
        ASSERT_NE(main, nullptr);
        app.config.out = (dir.path() / "moved").string();
        // Requests made while drawing the first frame do not count; from here on they can come
        // only from the frame that handles the press.
        requests = 0;
        ImGui::ActivateItem(id_in(id_in(main->ID, 0), c.button));
        ui.frame(app, handle);
        // At least one, since more requests for the same change do no harm here.
        EXPECT_GE(requests, 1) << c.button;
    }
}

// Report paths longer than the panel is wide wrap within it, in both layouts.
TEST(GuiReports, LongPathsWrapWithinThePanel) {
    struct Case {
        float width;
        const char* area;
    };
    const std::vector<Case> cases = {{1180, "Quillmere/main_"}, {500, "Quillmere/page_"}};
    for (const auto& c : cases) {
        TempDir dir;
        Headless ui(c.width, 760);
        GuiApp app = ready_app(dir);
        app.settings_open = false;
        fs::path out = dir.path();
        // Three nested names of 71 characters make a path of more than 200, wider than either
        // panel, while each name stays within the usual limit of 255 bytes.
        for (int i = 0; i < 3; ++i)
            out /= "reports-of-the-field-test-between-the-club-station-and-the-portable-one";
        app.config.out = out.string();
        add_report(app, session("0000000a", "2024-05-01T10:20:30Z", Status::Pass));
        // The files really are written to this deep directory. If that failed there would be no
        // paths to wrap, so the test stops here with the reason.
        ASSERT_TRUE(app.reports[0].written) << app.reports[0].written.error();
        const std::string text = ui.frame(app);
        // A second frame, because the toolkit decides on scrollbars from the content size measured
        // in the frame before.
        ui.frame(app);
        const ImGuiWindow* area = active_window(c.area);
        ASSERT_NE(area, nullptr);
        // Nothing is laid out past the area's right edge.
        EXPECT_LE(area->DC.CursorMaxPos.x, area->WorkRect.Max.x + 0.5f) << c.width;
        // A sideways scrollbar would mean that some content was wider than the area.
        EXPECT_FALSE(area->ScrollbarX) << c.width;
    }
}

TEST(GuiLog, DrawsOnlyTheVisibleLinesAndFollowsTheEnd) {
    TempDir dir;
    Headless ui(1180, 760);
    GuiApp app = ready_app(dir);
    // Exactly as many lines as the log keeps, so it is full and each further line pushes out the
    // oldest.
    for (int i = 0; i < 2000; ++i)
        app.append_log(fmt::format("line {:04}", i));
    // Two frames, since the scroll range comes from the content size of the frame before: the
    // first measures the lines, the second can scroll to their end.
    ui.quiet_frame(app);
    ui.quiet_frame(app);
    ImGuiWindow* log = active_window("Quillmere/log_/log_");
    ASSERT_NE(log, nullptr);
    // About 9 glyphs of 4 vertices a line: every line would be 72000 vertices.
    EXPECT_LT(log->DrawList->VtxBuffer.Size, 4000);
    EXPECT_GT(log->ScrollMax.y, 0);
    EXPECT_FLOAT_EQ(log->Scroll.y, log->ScrollMax.y);

    app.append_log("line 2000");
    // Read before the next frames are drawn, so it is still the range for the 2000 lines without
    // the new one.
    const float before = log->ScrollMax.y;
    ui.quiet_frame(app);
    ui.quiet_frame(app);
    EXPECT_FLOAT_EQ(log->Scroll.y, log->ScrollMax.y);
    EXPECT_FLOAT_EQ(log->ScrollMax.y, before);  // the log is full: one line in, one out

    // Scrolled up by the user: the view stays where it is.
    ImGui::SetScrollY(log, 100);
    // This frame applies the scroll position, so the log is already away from its end when the
    // next line arrives.
    ui.quiet_frame(app);
    app.append_log("line 2001");
    ui.quiet_frame(app);
    ui.quiet_frame(app);
    EXPECT_FLOAT_EQ(log->Scroll.y, 100);
}

// A log line longer than the panel is wide can be read whole by scrolling the log sideways,
// while the log still follows its end.
TEST(GuiLog, LongLinesScrollSidewaysWhileTheEndIsFollowed) {
    struct Case {
        float width;
        const char* log;
    };
    // The log is a child of its own panel in the wide layout and of the page in the narrow one, so
    // its path differs.
    const std::vector<Case> cases = {{1180, "Quillmere/log_/log_"}, {500, "Quillmere/page_/log_"}};
    for (const auto& c : cases) {
        TempDir dir;
        Headless ui(c.width, 760);
        GuiApp app = ready_app(dir);
        app.settings_open = false;
        const std::string path(60, 'x');
        const std::string long_line = fmt::format("reports: /{0}.json and /{0}.txt", path);
        // The long line goes in first and 40 short ones follow, so the sideways range must not
        // depend on just the lines at the end of the log, where the view rests.
        app.append_log(long_line);
        for (int i = 0; i < 40; ++i)
            app.append_log(fmt::format("line {:04}", i));
        ui.quiet_frame(app);
        ui.quiet_frame(app);
        ImGuiWindow* log = active_window(c.log);
        ASSERT_NE(log, nullptr) << c.width;
        ASSERT_NE(gui::fonts().small, nullptr);
        // Measured in the small font, the one the expected width is based on; in a larger font the
        // figure would be too big.
        const float line_width = gui::WrapRow::text_width(long_line, gui::fonts().small);
        // Makes sure that the line really is too wide for the view; if it fitted, the checks below
        // would say nothing about scrolling.
        ASSERT_GT(line_width, log->InnerRect.GetWidth()) << c.width;
        // The range plus the visible width is the full content width, which has to hold the line
        // and the padding on both sides; half a point is left for rounding.
        EXPECT_TRUE(log->ScrollbarX) << c.width;
        // Scrolled to its right end, the view shows the long line's last character.
        EXPECT_GE(log->ScrollMax.x + log->InnerRect.GetWidth(),
                  line_width + 2 * log->WindowPadding.x - 0.5f)
            << c.width;
        EXPECT_GT(log->ScrollMax.y, 0) << c.width;
        EXPECT_FLOAT_EQ(log->Scroll.y, log->ScrollMax.y) << c.width;

        // A new line must still pull the view down to the end, with the sideways scrollbar
        // present.
        app.append_log("line 0040");
        ui.quiet_frame(app);
        ui.quiet_frame(app);
        EXPECT_FLOAT_EQ(log->Scroll.y, log->ScrollMax.y) << c.width;
    }
}

// Texts in other scripts (a home folder in Cyrillic, a note in Greek) and the symbols the window
// writes have their glyphs in every font that draws such texts, and the atlas stays small.
TEST(GuiFonts, TextFontsHoldOtherScriptsAndTheWindowsSymbols) {
    Headless ui(1180, 760);
    const gui::Fonts& fonts = gui::fonts();
    // Without the body font the checks below would have nothing to look at, so the test stops here
    // and names the likely cause.
    ASSERT_NE(fonts.body, nullptr) << "the DejaVu fonts are not installed";
    struct Glyph {
        ImWchar c;
        const char* what;
    };
    // Some are symbols the window itself writes: U+00B7 separates the details on a card, and
    // U+FFFD replaces bytes that are not text in a home path.
    const std::vector<Glyph> glyphs = {{0x00E9, "e acute"},         {0x00B7, "middle dot"},
                                       {0x0142, "l stroke"},        {0x0151, "o double acute"},
                                       {0x01B0, "u horn"},          {0x0394, "Greek Delta"},
                                       {0x03C9, "Greek omega"},     {0x0416, "Cyrillic Zhe"},
                                       {0x044F, "Cyrillic ya"},     {0x0491, "Cyrillic ghe upturn"},
                                       {0x2014, "em dash"},         {0x2026, "ellipsis"},
                                       {0x201C, "left quote"},      {0x20AC, "euro"},
                                       {0xFFFD, "replacement char"}};
    const std::vector<std::pair<const char*, ImFont*>> faces = {{"body", fonts.body},
                                                                {"strong", fonts.strong},
                                                                {"small", fonts.small},
                                                                {"mono", fonts.mono}};
    for (const auto& [name, font] : faces) {
        ASSERT_NE(font, nullptr) << name;
        // The lookup without fallback returns null for a missing glyph. The ordinary lookup would
        // return the font's replacement glyph and hide the gap.
        for (const auto& g : glyphs)
            EXPECT_NE(font->FindGlyphNoFallback(g.c), nullptr) << name << ": " << g.what;
    }
    const ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    // The constructor of Headless has already built the atlas, so its final size is known here.
    // More glyph ranges or font sizes make it grow towards this limit.
    EXPECT_LE(atlas.TexWidth, 2048);
    EXPECT_LE(atlas.TexHeight, 2048);
}

}  // namespace
}  // namespace quillmere
