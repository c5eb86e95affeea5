#pragma once

// One run of the test engine behind the window: the settings a run starts from, the settings
// file saved at its start, and the detached worker thread with the sink and the session
// callback through which the run reports back into the window's channel.

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "config.hpp"
#include "gui/app.hpp"
#include "listener_hello.hpp"
#include "session.hpp"
#include "util/result.hpp"

namespace quillmere::gui {

// Everything the worker thread owns until its end.
struct WorkerJob {
    Config config;
    GuiChannel::Sender sender;
    ProgressSink sink;
    StopFlag stop;
    UiHandle ui;
    bool listen = false;
};

// The state behind the window's progress sink. The mutex guards `sender` and is held only while
// one message is sent.
struct GuiSink {
    GuiSink(GuiChannel::Sender sender_end, UiHandle handle)
        : sender(std::move(sender_end)), ui(std::move(handle)) {}

    std::mutex mutex;
    GuiChannel::Sender sender;
    UiHandle ui;
};

// The state behind the window's session callback (listener runs only).
struct GuiSessionCallback {
    GuiChannel::Sender sender;
    UiHandle ui;
};

// Sends a copy of the event (a failed send is ignored), then asks for a frame. Any thread.
void forward_event(GuiSink& sink, const ProgressEvent& event);
// Sends a full copy of the session, then asks for a frame. Any thread.
void forward_session(GuiSessionCallback& callback, const SessionFile& session);

// The engine's sink and callback over the states above.
ProgressSink make_progress_sink(GuiChannel::Sender sender, UiHandle ui);
SessionCallback make_session_callback(GuiChannel::Sender sender, UiHandle ui);

// The worker thread's body: runs the job's role, sends a caller run's session, then the done
// message last. Never throws.
void run_worker(WorkerJob job);

// Starts `run_worker` on a detached thread named "quillmere-run"; the error when no thread can
// be made.
Result<void> spawn_worker(WorkerJob job);

// The settings the next run uses: `app.config` with the tests and bandwidths rebuilt from the
// form's ticks and both callsigns trimmed and upper-cased.
Config normalised_config(const GuiApp& app);

// Writes the settings file, creating its directory; the error is what "settings not saved: {}"
// shows.
Result<void> save_settings(const Config& config, const std::filesystem::path& path);

// Full Unicode upper-casing of UTF-8 text; bytes that are not UTF-8 pass unchanged.
std::string upper_case(std::string_view text);

}  // namespace quillmere::gui
