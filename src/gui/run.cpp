/*
 * Runs a call or a listener on a worker thread and brings what it produces back to the window.
 * GuiApp::start_run checks and saves the settings, makes a channel and hands a WorkerJob to a
 * detached thread, which sends log lines, records and sessions, then a done message, and asks for
 * a frame after each. GuiApp::drain applies them on the window's side, so the worker does not
 * touch GuiApp itself. The helpers above that upper-case the call fields as UTF-8 and replace the
 * settings file in a single step.
 */
#include "gui/run.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <locale>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "caller.hpp"
#include "config_text.hpp"
#include "listener.hpp"
#include "util/fd.hpp"

namespace quillmere {

namespace {

namespace fs = std::filesystem;

// --- upper-casing ---

struct Decoded {
    char32_t code = 0;
    std::size_t length = 0;  // 0: not a well-formed sequence
};

// Needs at least one byte of text. A length of 0 tells the caller to treat the first byte on its
// own.
Decoded decode_utf8(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {lead, 1};
    // A continuation byte (0x80 to 0xBF) cannot lead a sequence and gives 0; 0xE2 gives 3.
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || text.size() < length) return {};
    if (!config::is_utf8(text.substr(0, length))) return {};
    // Keeps the lead byte's payload bits: the mask is 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. For
    // C3 9F that leaves 3, and the loop makes (3 << 6) | 0x1F = 0xDF.
    char32_t code = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i)
        code = (code << 6) | (byte(i) & 0x3F);
    return {code, length};
}

// The reverse of decode_utf8: 0xC9 becomes C3 89. The code is not checked, so it must be a valid
// one.
void encode_utf8(char32_t code, std::string& out) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// The upper-case forms that are longer than one character (the Latin ones).
std::optional<std::string_view> special_upper(char32_t code) {
    // Looked up before the locale is asked, because its toupper gives back just one character for
    // one.
    switch (code) {
        case U'\u00DF':
            return "SS";
        case U'\uFB00':
            return "FF";
        case U'\uFB01':
            return "FI";
        case U'\uFB02':
            return "FL";
        case U'\uFB03':
            return "FFI";
        case U'\uFB04':
            return "FFL";
        case U'\uFB05':
        case U'\uFB06':
            return "ST";
        default:
            return std::nullopt;
    }
}

// The system's Unicode character classes; none when the locale is missing (then only ASCII
// letters are mapped).
std::optional<std::locale> utf8_locale() {
    try {
        return std::locale("C.UTF-8");
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// --- settings file ---

// A new file at `path`; with `keep_mode`, exactly those permission bits (else 0666 less the
// process's umask).
Result<void> write_text(const fs::path& path, std::string_view text,
                        std::optional<mode_t> keep_mode) {
    // O_EXCL makes the open fail if the name exists, so replace_file clears away a leftover first.
    util::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd.valid()) return fail(util::errno_text(errno));
    // The umask cuts down the mode given to open, so the exact bits need a separate call.
    if (keep_mode && ::fchmod(fd.get(), *keep_mode) != 0) return fail(util::errno_text(errno));
    while (!text.empty()) {
        const ssize_t written = ::write(fd.get(), text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        // A write that takes nothing sets no errno and would repeat for ever, so it is reported as
        // EIO. A partial write goes round again with the rest.
        if (written <= 0) return fail(util::errno_text(written < 0 ? errno : EIO));
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    // Flushed before the caller renames it, so that the final name does not come to stand for data
    // that never reached the disk.
    if (::fsync(fd.get()) != 0) return fail(util::errno_text(errno));
    // Closed by hand to see the error; release keeps the descriptor from being closed a second
    // time by its owner.
    if (::close(fd.release()) != 0) return fail(util::errno_text(errno));
    return {};
}

// Puts `text` in the place of the file at `path` (through a link, in the place of the file it
// names): written beside it first, so that a write that fails half-way (a full disk) leaves the
// earlier settings whole. A file already there keeps its permission bits.
Result<void> replace_file(const fs::path& path, std::string_view text) {
    std::error_code error;
    fs::path target = path;
    if (fs::is_symlink(path, error)) {
        // Renaming onto the link would replace the link itself. If it cannot be resolved, the path
        // is used as given.
        if (auto resolved = fs::weakly_canonical(path, error); !error) target = resolved;
    }
    std::optional<mode_t> mode;
    if (struct stat existing{}; ::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
        mode = existing.st_mode & 07777;
    // In the same directory as the target, because rename cannot cross file systems. For process
    // 4711 the name ends in ".4711.new".
    fs::path temp = target;
    temp += fmt::format(".{}.new", ::getpid());
    fs::remove(temp, error);
    auto written = write_text(temp, text, mode);
    if (written && ::rename(temp.c_str(), target.c_str()) != 0)
        written = fail(util::errno_text(errno));
    if (!written) fs::remove(temp, error);
    return written;
}

std::string role_word(bool listen) {
    return listen ? "listen" : "call";
}

}  // namespace

namespace gui {

// Bytes that are not well-formed UTF-8 are copied unchanged, one at a time. Each turn takes at
// least one byte off the text, so the loop ends.
std::string upper_case(std::string_view text) {
    const auto locale = utf8_locale();
    // The facet belongs to the locale, so `locale` has to live as long as this pointer is used.
    const auto* ctype = locale ? &std::use_facet<std::ctype<wchar_t>>(*locale) : nullptr;
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const Decoded decoded = decode_utf8(text);
        if (decoded.length == 0) {
            out += text.front();
            text.remove_prefix(1);
            continue;
        }
        text.remove_prefix(decoded.length);
        if (const auto special = special_upper(decoded.code)) {
            out += *special;
        } else if (ctype != nullptr) {
            encode_utf8(static_cast<char32_t>(ctype->toupper(static_cast<wchar_t>(decoded.code))),
                        out);
        } else {
            const char32_t c = decoded.code;
            encode_utf8(c >= U'a' && c <= U'z' ? c - U'a' + U'A' : c, out);
        }
    }
    return out;
}

Config normalised_config(const GuiApp& app) {
    Config config = app.config.clone();
    const auto ticked = selected_tests(app);
    config.tests =
        ticked.size() == kTestCount ? TestSel::text("all") : TestSel::list(std::move(ticked));
    // The main bandwidth comes first and the ticked extras follow in table order; an extra equal
    // to the main one is left out.
    config.bandwidths = {app.bw_first};
    for (std::size_t i = 0; i < kBandwidths.size(); ++i)
        if (app.bw_extra[i] && kBandwidths[i] != app.bw_first)
            config.bandwidths.push_back(kBandwidths[i]);
    config.mycall = upper_case(config::trim(config.mycall));
    config.theircall = upper_case(config::trim(config.theircall));
    return config;
}

Result<void> save_settings(const Config& config, const fs::path& path) {
    const auto text = config::config_to_toml(config);
    if (!text) return fail(text.error());
    const fs::path parent = path.parent_path();
    // A bare file name has no parent, and there is then no directory to make.
    if (!parent.empty()) {
        std::error_code error;
        fs::create_directories(parent, error);
        if (error)
            return fail(fmt::format("{}: {}", parent.string(), util::errno_text(error.value())));
    }
    if (auto written = replace_file(path, *text); !written)
        return fail(fmt::format("{}: {}", path.string(), written.error()));
    return {};
}

// The message goes in before the frame is requested; the other way round, that frame could find
// the channel empty and nothing would prompt another. The lock covers only the send.
void forward_event(GuiSink& sink, const ProgressEvent& event) {
    {
        std::lock_guard lock(sink.mutex);
        sink.sender.send(GuiMessage{GuiMessage::Event{event}});
    }
    sink.ui.request_frame();
}

void forward_session(GuiSessionCallback& callback, const SessionFile& session) {
    // Sent as a copy, because the message outlives the reference the callback was given.
    callback.sender.send(GuiMessage{GuiMessage::Session{std::make_unique<SessionFile>(session)}});
    callback.ui.request_frame();
}

ProgressSink make_progress_sink(GuiChannel::Sender sender, UiHandle ui) {
    // Held by shared pointer so that copies of the callback use the same mutex and sender.
    auto state = std::make_shared<GuiSink>(std::move(sender), std::move(ui));
    return ProgressSink([state](const ProgressEvent& event) { forward_event(*state, event); });
}

SessionCallback make_session_callback(GuiChannel::Sender sender, UiHandle ui) {
    auto state = std::make_shared<GuiSessionCallback>(std::move(sender), std::move(ui));
    return SessionCallback(
        [state](const SessionFile& session) { forward_session(*state, session); });
}

namespace {

// The role's run; a caller run's session is sent from here.
Result<void> run_role(WorkerJob& job) {
    if (job.listen) {
        ListenOptions options;
        options.on_session = make_session_callback(job.sender, job.ui);
        // The callback has already sent each session it was given, so only a failure is of
        // interest in the return value.
        auto sessions = listener::run(std::move(job.config), options, job.sink, job.stop);
        if (!sessions) return fail(sessions.error());
        return {};
    }
    auto session = caller::run(std::move(job.config), ResumeSel{}, job.sink, job.stop);
    if (!session) return fail(session.error());
    job.sender.send(GuiMessage{GuiMessage::Session{std::make_unique<SessionFile>(*session)}});
    job.ui.request_frame();
    return {};
}

}  // namespace

// Done is sent after success, failure and exception alike, because it is what makes the window end
// the run. It has to be the last message: drain drops whatever follows it.
void run_worker(WorkerJob job) {
    Result<void> outcome;
    try {
        outcome = run_role(job);
    } catch (const std::exception& error) {
        // An escaping exception would end the whole program from this detached thread.
        outcome = fail(fmt::format("the run failed: {}", error.what()));
    } catch (...) {
        outcome = fail("the run failed");
    }
    job.sender.send(GuiMessage{GuiMessage::Done{std::move(outcome)}});
    job.ui.request_frame();
}

Result<void> spawn_worker(WorkerJob job) {
    try {
        // The thread names itself before it runs anything, so the name is there from the start.
        std::thread worker([job = std::move(job)]() mutable {
            // Linux allows 15 characters for a thread name; this one has 13.
            pthread_setname_np(pthread_self(), "quillmere-run");
            run_worker(std::move(job));
        });
        // Nobody joins the thread, so the done message is the sign that it has finished.
        worker.detach();
    } catch (const std::system_error& error) {
        return fail(error.what());
    }
    return {};
}

}  // namespace gui

// Expects no run to be active; action_row enables its buttons only then. Until the checks pass,
// only the status line changes.
void GuiApp::start_run(const gui::UiHandle& ui, bool listen) {
    Config normalised = gui::normalised_config(*this);
    // Only a caller needs tests. A selection that does not resolve gets the same message as an
    // empty one.
    if (!listen) {
        const auto tests = normalised.tests.resolve();
        if (!tests || tests->empty()) {
            set_status("pick at least one test", false);
            return;
        }
    }
    if (auto valid = normalised.clone().validate(!listen); !valid) {
        set_status(valid.error(), false);
        return;
    }
    config = normalised;
    // A failed save is only logged, and the run goes ahead with the settings in memory.
    if (auto saved = gui::save_settings(config, startup.settings_path); !saved)
        append_log(fmt::format("settings not saved: {}", saved.error()));

    auto [sender, receiver] = GuiChannel::make();
    StopFlag stop;
    gui::WorkerJob job{.config = config.clone(),
                       .sender = sender,
                       .sink = gui::make_progress_sink(sender, ui),
                       .stop = stop,
                       .ui = ui,
                       .listen = listen};
    // The job holds the only senders now, so the channel closes when the worker is done.
    { [[maybe_unused]] auto released = std::move(sender); }
    if (auto started = gui::spawn_worker(std::move(job)); !started) {
        set_status(fmt::format("cannot start the run: {}", started.error()), false);
        return;
    }

    // Cleared only once the thread has started, so a failed start leaves the earlier results in
    // view. Messages sent meanwhile wait in the channel until the next drain.
    live = Ledger{};
    clear_live = false;
    status_text.reset();
    settings_open = false;
    append_log(fmt::format("--- {} started", role_word(listen)));
    run = RunHandle{.receiver = std::move(receiver), .stop = stop, .listen = listen};
}

namespace {

// Stores an incoming record; the first after a finished session replaces that session's table.
void apply_record(GuiApp& app, Record record) {
    if (app.clear_live) {
        app.live = Ledger{};
        app.clear_live = false;
    }
    app.live.insert(std::move(record));
}

// Shows the finished session, writes its report files and lists the report.
void apply_session(GuiApp& app, const SessionFile& session) {
    app.live = session.ledger;
    // The finished table stays in view until the next record comes; apply_record then starts a new
    // one.
    app.clear_live = true;
    Report report = Report::from_session(session);
    std::string text = report.to_text();
    const fs::path dir = app.config.out;
    auto written = report::write_files(report, dir);
    if (written) {
        app.append_log(
            fmt::format("reports: {} and {}", written->json.string(), written->text.string()));
    } else {
        // Reworded with the directory before it is stored, so the log and the report's entry show
        // the same text.
        written =
            fail(fmt::format("cannot write the report into {}: {}", dir.string(), written.error()));
        app.append_log(written.error());
    }
    // Refers into `report`, so it must be used before the move below.
    const auto& summary = report.summary;
    app.set_status(summary.text, summary.fail == 0 && summary.interrupted == 0);
    app.reports.push_back(
        ReportEntry{.report = std::move(report), .text = std::move(text), .written = written});
}

void apply_done(GuiApp& app, const Result<void>& outcome) {
    // Read first, because the reset destroys the handle. A successful end leaves the status line
    // to the session's summary.
    const bool listen = app.run->listen;
    app.run.reset();
    if (outcome) {
        app.append_log(fmt::format("--- {} ended", role_word(listen)));
    } else {
        app.append_log(fmt::format("--- {}", outcome.error()));
        app.set_status(outcome.error(), false);
    }
}

void apply(GuiApp& app, GuiMessage& message) {
    if (auto* event = std::get_if<GuiMessage::Event>(&message.kind)) {
        if (auto* note = std::get_if<ProgressLog>(&event->event)) {
            app.append_log(std::move(note->text));
        } else {
            apply_record(app, std::move(std::get<Record>(event->event)));
        }
    } else if (auto* session = std::get_if<GuiMessage::Session>(&message.kind)) {
        // A message with an empty session pointer is passed over.
        if (session->session) apply_session(app, *session->session);
    } else {
        apply_done(app, std::get<GuiMessage::Done>(message.kind).outcome);
    }
}

}  // namespace

void GuiApp::drain() {
    if (!run) return;
    // Collected before any is applied: a done message resets `run`, and the receiver being read
    // goes with it.
    std::vector<GuiMessage> batch;
    for (;;) {
        auto taken = run->receiver.try_recv();
        auto* message = std::get_if<GuiMessage>(&taken);
        // Anything other than a message, such as an empty channel, ends the collecting without
        // waiting.
        if (message == nullptr) break;
        batch.push_back(std::move(*message));
    }
    // A done message ends the run; anything after it in the batch is dropped unapplied.
    for (auto& message : batch) {
        if (!run) break;
        apply(*this, message);
    }
}

}  // namespace quillmere
