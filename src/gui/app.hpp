#pragma once

// The window's whole state: the settings being edited, the run, the log, the reports, the status
// line, the form's ticks and the live results. One `GuiApp` per window, owned by the window loop
// and used from the window's thread only; the run's worker reaches it through the run's channel.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config.hpp"
#include "ledger.hpp"
#include "report.hpp"
#include "session.hpp"
#include "session_file.hpp"
#include "util/channel.hpp"
#include "util/result.hpp"

namespace quillmere {

namespace gui {

// The toolkit's handle with which any thread asks the window for a new frame. Copies share one
// callable, which must be safe to call from any thread; a default-made handle does nothing.
class UiHandle {
 public:
    using Callable = std::function<void()>;

    UiHandle() = default;
    explicit UiHandle(Callable callable)
        : callable_(std::make_shared<const Callable>(std::move(callable))) {}

    void request_frame() const {
        if (callable_ && *callable_) (*callable_)();
    }

 private:
    std::shared_ptr<const Callable> callable_;
};

// The screen's unusable margins in physical pixels.
struct Insets {
    float left = 0;
    float top = 0;
    float right = 0;
    float bottom = 0;
    bool operator==(const Insets&) const = default;
};

// Hands a title and a report text to the platform's sharing service.
using ShareHook = std::function<Result<void>(const std::string& title, const std::string& text)>;
// The screen's unusable margins, asked once per frame.
using InsetsHook = std::function<Insets()>;

}  // namespace gui

// What the program's start-up hands the window.
struct StartupOptions {
    // Read at start and written at the start of every run.
    std::filesystem::path settings_path;
    // The reports directory when the settings give none that can be used.
    std::string default_out;
    std::optional<gui::ShareHook> share;
    std::optional<gui::InsetsHook> insets;
    // The reports always go to `default_out`; the form hides "Reports in".
    bool fixed_out = false;
    // Enlarge the style for touch screens at start.
    bool touch_style = false;
};

// One session handed back by a run, as the reports list shows it.
struct ReportEntry {
    Report report;
    // `Report::to_text` of `report`.
    std::string text;
    // The last write of the report files: the two paths, or "cannot write the report into {}: {}".
    Result<report::ReportPaths> written;

    bool operator==(const ReportEntry&) const = default;
};

// One message from the run's worker to the window; the window owns it once received.
struct GuiMessage {
    struct Event {
        ProgressEvent event;
    };
    struct Session {
        std::unique_ptr<SessionFile> session;
    };
    // Always the worker's last message: success, or the run's error text.
    struct Done {
        Result<void> outcome;
    };

    std::variant<Event, Session, Done> kind;
};

using GuiChannel = util::Channel<GuiMessage>;

// A run in progress, from its start until its done message has been applied.
struct RunHandle {
    GuiChannel::Receiver receiver;
    // Shared with the run; set by Stop and by closing the window.
    StopFlag stop;
    // A listener run (else a caller run).
    bool listen = false;
};

// The tests and bandwidths the form offers ticks for.
inline constexpr std::size_t kTestCount = 16;
inline constexpr std::array<std::uint32_t, 3> kBandwidths = {500, 2300, 2750};
// The log keeps this many of the latest lines.
inline constexpr std::size_t kLogLines = 2000;

// The "Data port" label of the command-port text it was last worked out for; the form works it
// out again only when the text changes, so a slow resolver holds up one frame, not every frame.
struct DataPortLabel {
    std::string command_port;
    std::string text;
    bool known = false;
};

struct GuiApp {
    Config config;
    std::optional<RunHandle> run;
    StartupOptions startup;
    // Oldest first, at most kLogLines (`append_log`).
    std::deque<std::string> log;
    // Lines ever appended (the log panel follows new ones).
    std::uint64_t log_appended = 0;
    // In arrival order; shown newest first.
    std::vector<ReportEntry> reports;
    bool status_ok = false;
    std::optional<std::string> status_text;
    // Tests 1 to 16.
    std::array<bool, kTestCount> test_ticks{};
    // The session bandwidth, and the other bandwidths (500, 2300, 2750) test 12 also visits.
    std::uint32_t bw_first = 2300;
    std::array<bool, kBandwidths.size()> bw_extra{};
    // The current run's results, or the last finished session's.
    Ledger live;
    // Empty `live` before storing the next incoming record.
    bool clear_live = true;
    // The narrow layout's "Settings" section is open.
    bool settings_open = true;
    // View state of the settings form.
    DataPortLabel data_port;

    // Reads the settings file (missing or unreadable: defaults; unparsable: defaults and a red
    // status) and derives the form's ticks from it.
    static GuiApp create(StartupOptions startup);

    // The whole window, once per frame, between the toolkit's frame start and its rendering.
    // Applies the worker's messages first. Everything a frame shows is laid out within that
    // frame, since the next frame comes only when something happens.
    void draw_frame(const gui::UiHandle& ui);

    // Starts a listener (listen) or caller run from the form; every outcome shows in the status
    // line or the log.
    void start_run(const gui::UiHandle& ui, bool listen);
    // Sets the run's stop flag (when running) and says so in the log.
    void stop_run();
    // The window is closing: a run's stop flag is set; nothing waits for the worker.
    void on_close();

    // Takes and applies every queued message of the run (nothing while idle).
    void drain();

    // Adds a line at the end, dropping the oldest beyond kLogLines.
    void append_log(std::string line);
    void set_status(std::string text, bool ok);

    // The directory new report files go to: `default_out` when fixed, else the `out` setting.
    std::filesystem::path reports_dir() const;
    // Writes the entry's report files again into `reports_dir` and keeps the new outcome.
    void save_report_again(std::size_t index);
};

namespace gui {

// Where the default settings file lies: $XDG_CONFIG_HOME, else $HOME/.config, else ".", joined
// with "quillmere".
std::filesystem::path settings_dir();
// $HOME/Quillmere as text (invalid bytes replaced), else ".".
std::string default_output_dir();

// Ticked test numbers, ascending.
std::vector<TestNumber> selected_tests(const GuiApp& app);

}  // namespace gui

}  // namespace quillmere
