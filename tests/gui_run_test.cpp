// Starting and following a run from the window's state: the settings a run starts from, the
// refusals, the settings file saved at the start, the worker's messages and their draining.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>

#include <csignal>

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gui/app.hpp"
#include "gui/run.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"
#include "util/clock.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// The window's side of the frame requests: counts them and lets a test wait for the next.
struct Frames {
    // Guards count and threads alike: the callback may run on a worker's thread while the test
    // reads both on its own.
    std::mutex mutex;
    std::condition_variable requested;
    int count = 0;
    // The name of the thread of each request.
    std::vector<std::string> threads;

    // The callback keeps its own shared_ptr, so the counters stay alive for as long as anything
    // holds the handle, even if a worker asks for a frame after the test body has returned.
    gui::UiHandle handle(const std::shared_ptr<Frames>& self) {
        return gui::UiHandle([self] {
            // Linux allows thread names of 16 bytes with the terminator, so 32 is ample, and the
            // zero fill leaves an empty name if the call fails.
            char name[32] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            {
                std::lock_guard lock(self->mutex);
                ++self->count;
                self->threads.emplace_back(name);
            }
            // Notifying after the lock is released lets the woken thread take the mutex at once.
            // No wake-up is lost, because the count was raised under the same mutex that the
            // waiter's predicate is checked under.
            self->requested.notify_all();
        });
    }
};

// An address where nothing listens: the run fails at once when it tries the modem.
std::string refused_address() {
    // The listener is a temporary that lasts until the end of this statement. The caller therefore
    // gets a well-formed address with a port that could be bound a moment ago but has no listener
    // any more.
    return testing::LoopbackListener::open().address();
}

// A window state whose settings file lies in `dir` and whose run would fail at the modem.
GuiApp idle_app(const TempDir& dir, fs::path settings = {}) {
    // Both callsigns are valid, so start_run gets past its checks and the failure comes only when
    // the worker tries the modem. An empty `settings` selects gui.toml inside `dir`; a given path
    // is used unchanged, even a relative one.
    StartupOptions startup;
    startup.settings_path = settings.empty() ? dir.path() / "gui.toml" : settings;
    startup.default_out = (dir.path() / "reports").string();
    GuiApp app = GuiApp::create(std::move(startup));
    app.config.mycall = "N0ABC";
    app.config.theircall = "N1XYZ";
    app.config.modem = refused_address();
    return app;
}

// Drains each requested frame until the run's done message has been applied.
bool run_to_end(GuiApp& app, Frames& frames, double timeout_secs = 30) {
    // One deadline covers the whole loop, so a steady flow of frames cannot stretch the time
    // limit.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_secs);
    for (;;) {
        // The count is read before draining, never after. Suppose it is 3, the queue is drained,
        // and then the worker sends its last message and raises the count to 4: the predicate sees
        // 4 != 3 and the loop drains again without sleeping. Read after the drain, the count would
        // already be 4 and that message would wait until the deadline.
        int seen = 0;
        {
            std::lock_guard lock(frames.mutex);
            seen = frames.count;
        }
        app.drain();
        if (!app.run) return true;
        std::unique_lock lock(frames.mutex);
        if (!frames.requested.wait_until(lock, deadline, [&] { return frames.count != seen; }))
            return false;
    }
}

// A file that does not parse is reported with its error, and the default Config then lets the
// caller's own comparisons go on instead of reading a missing value.
Config saved_settings(const GuiApp& app) {
    const auto saved = config::load_config(read_file(app.startup.settings_path));
    EXPECT_TRUE(saved) << saved.error();
    return saved.value_or(Config{});
}

// Each case spoils one thing in a window that could otherwise start. That no settings file exists
// afterwards shows that the checks come before the save.
TEST(GuiStartRun, RefusalsLeaveTheWindowIdleAndTheSettingsUntouched) {
    struct Case {
        std::string name;
        bool listen;
        std::function<void(GuiApp&)> edit;
        std::string status;
    };
    // The own callsign is checked for listening as well as calling, while the test ticks and the
    // other callsign matter only for a call. The messages quote the trimmed, upper-case form, so "
    // n0 " is shown as "N0".
    const std::vector<Case> cases = {
        {"call without a test", false, [](GuiApp& app) { app.test_ticks.fill(false); },
         "pick at least one test"},
        {"bad own call", false, [](GuiApp& app) { app.config.mycall = " n0 "; },
         "your callsign \"N0\" is not a valid callsign (set mycall)"},
        {"listen with a bad own call", true, [](GuiApp& app) { app.config.mycall = "x"; },
         "your callsign \"X\" is not a valid callsign (set mycall)"},
        {"call without the other call", false, [](GuiApp& app) { app.config.theircall = ""; },
         "the other station's callsign \"\" is not valid (set --to)"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        GuiApp app = idle_app(dir);
        c.edit(app);
        // Copied after the edit, so the comparison also catches a half-done normalisation: the
        // status names "N0" while the setting must still read " n0 ".
        const Config before = app.config;
        app.start_run({}, c.listen);
        EXPECT_FALSE(app.run) << c.name;
        EXPECT_EQ(app.status_text, c.status) << c.name;
        EXPECT_FALSE(app.status_ok) << c.name;
        EXPECT_EQ(app.config, before) << c.name;
        EXPECT_FALSE(fs::exists(app.startup.settings_path)) << c.name;
        EXPECT_TRUE(app.log.empty()) << c.name;
    }
}

TEST(GuiStartRun, NormalisesTheSettingsAndSavesThem) {
    TempDir dir;
    GuiApp app = idle_app(dir);
    // The leading U+00A0 is a no-break space, so trimming has to know more than the ASCII blanks.
    app.config.mycall = "\u00A0 n0abc\t";
    app.config.theircall = " n1xyz-7 ";
    app.test_ticks.fill(true);
    app.bw_first = 2300;
    // The three ticks stand for 500, 2300 and 2750. The first bandwidth leads the list and its own
    // tick is passed over, so 2300 with all three ticked gives 2300, 500, 2750 without a repeat.
    app.bw_extra = {true, true, true};
    // The old status and the record below stand for what an earlier run left behind; starting a
    // new run has to clear both.
    app.status_text = "old status";
    app.live.insert(Record::make(5, "c2l", Role::Caller, 1, Status::Pass));

    app.start_run({}, false);
    ASSERT_TRUE(app.run) << app.status_text.value_or("");
    EXPECT_FALSE(app.run->listen);
    EXPECT_EQ(app.config.mycall, "N0ABC");
    EXPECT_EQ(app.config.theircall, "N1XYZ-7");
    // With every test ticked, the setting becomes the word "all" and not a list of all the
    // numbers.
    EXPECT_EQ(app.config.tests, TestSel::text("all"));
    EXPECT_EQ(app.config.bandwidths, (std::vector<std::uint32_t>{2300, 500, 2750}));
    EXPECT_TRUE(app.live.recs.empty());
    EXPECT_FALSE(app.clear_live);
    EXPECT_FALSE(app.status_text);
    EXPECT_FALSE(app.settings_open);
    ASSERT_FALSE(app.log.empty());
    EXPECT_EQ(app.log.back(), "--- call started");

    const std::string text = read_file(app.startup.settings_path);
    EXPECT_NE(text.find("tests = \"all\""), std::string::npos) << text;
    // Reading the file back gives the normalised settings, so the save must come after the
    // normalising; otherwise the blanks and lower-case letters would be in the file.
    EXPECT_EQ(saved_settings(app), app.config);
}

TEST(GuiStartRun, TestListAndBandwidthOrder) {
    TempDir dir;
    GuiApp app = idle_app(dir);
    app.test_ticks.fill(false);
    // Tick i stands for test i + 1, so indices 11 and 0 give the list {1, 12}, in ascending order.
    app.test_ticks[11] = true;  // 12
    app.test_ticks[0] = true;   // 1
    app.bw_first = 2750;
    app.bw_extra = {true, false, true};  // 500 ticked; 2750 is the first, never an extra
    app.start_run({}, false);
    ASSERT_TRUE(app.run) << app.status_text.value_or("");
    EXPECT_EQ(app.config.tests, TestSel::list({1, 12}));
    EXPECT_EQ(app.config.bandwidths, (std::vector<std::uint32_t>{2750, 500}));
    EXPECT_EQ(saved_settings(app).tests, TestSel::list({1, 12}));
}

TEST(GuiStartRun, ListenStartsWithoutAnyTest) {
    TempDir dir;
    GuiApp app = idle_app(dir);
    app.test_ticks.fill(false);
    app.start_run({}, true);
    ASSERT_TRUE(app.run) << app.status_text.value_or("");
    EXPECT_TRUE(app.run->listen);
    EXPECT_EQ(app.log.back(), "--- listen started");
    // No ticks are saved as an empty list, which must read back as an empty list and not turn into
    // "all".
    EXPECT_EQ(saved_settings(app).tests, TestSel::list({}));
}

TEST(GuiStartRun, SettingsFileSavedWhereverItCanBe) {
    TempDir dir;
    // Missing directories are made.
    {
        GuiApp app = idle_app(dir, dir.path() / "a" / "b" / "gui.toml");
        app.start_run({}, true);
        ASSERT_TRUE(app.run);
        EXPECT_TRUE(fs::is_regular_file(dir.path() / "a" / "b" / "gui.toml"));
        // The single line is the start message; a failed save would have put a second one in front
        // of it.
        EXPECT_EQ(app.log.size(), 1u) << app.log.front();
    }
    // A bare file name is written in the working directory.
    {
        // The working directory belongs to the whole process. It is put back before the ASSERT,
        // which may leave the test early, and before TempDir goes away. The save has to be over
        // when start_run returns, or the relative name would lead elsewhere.
        const fs::path before = fs::current_path();
        fs::current_path(dir.path());
        // A bare name has an empty parent path, so there is no directory to create before writing.
        GuiApp app = idle_app(dir, "bare.toml");
        app.start_run({}, true);
        fs::current_path(before);
        ASSERT_TRUE(app.run);
        EXPECT_TRUE(fs::is_regular_file(dir.path() / "bare.toml"));
    }
}

TEST(GuiStartRun, AFailedSaveIsLoggedAndTheRunStarts) {
    TempDir dir;
    // A regular file in the place of a directory, and below it a directory in the place of the
    // file, make the save fail at two different steps. Neither depends on permission bits, which
    // would not stop a test run as root.
    std::ofstream(dir.path() / "file") << "x";
    fs::create_directory(dir.path() / "dir.toml");
    struct Case {
        fs::path path;
        std::function<void(GuiApp&)> edit;
        std::string line;
    };
    // The third case fails on its contents: 1 << 63 is 9223372036854775808, one more than the
    // largest signed 64-bit integer, the range TOML integers are sure to have. Only the start of
    // its message is compared.
    const std::vector<Case> cases = {
        {dir.path() / "file" / "gui.toml", [](GuiApp&) {},
         "settings not saved: " + (dir.path() / "file").string() + ": Not a directory"},
        {dir.path() / "dir.toml", [](GuiApp&) {},
         "settings not saved: " + (dir.path() / "dir.toml").string() + ": Is a directory"},
        {dir.path() / "gui.toml", [](GuiApp& app) { app.config.seed = std::uint64_t{1} << 63; },
         "settings not saved: "},
    };
    for (const auto& c : cases) {
        GuiApp app = idle_app(dir, c.path);
        c.edit(app);
        app.start_run({}, true);
        ASSERT_TRUE(app.run) << c.path;
        // Two lines in this order: the failed save first, then the start, which goes ahead
        // regardless.
        ASSERT_EQ(app.log.size(), 2u) << c.path;
        EXPECT_TRUE(app.log.front().starts_with(c.line)) << app.log.front();
        EXPECT_EQ(app.log.back(), "--- listen started");
    }
    // The settings that could not be written as text leave no file behind, not even an empty one.
    EXPECT_FALSE(fs::exists(dir.path() / "gui.toml"));
}

// While it lives, files this process writes cannot grow past `bytes` (as on a full disk).
class FileSizeLimit {
 public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &before_);
        // By default a write beyond the limit raises SIGXFSZ, which ends the process. With the
        // signal ignored, the write fails with EFBIG and the code under test sees an ordinary
        // error. This is done before the limit is lowered, so no write can meet the default
        // action.
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = before_;
        // Only the soft limit is lowered. The hard limit stays as it was, because a process
        // without privileges could not raise it again in the destructor.
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &before_);
        // The handler comes back last, once the old limit holds again, in the reverse order of the
        // constructor.
        std::signal(SIGXFSZ, previous_);
    }

 private:
    rlimit before_{};
    void (*previous_)(int) = nullptr;
};

// Saving over an existing file must be all or nothing: after a failure the old bytes are still
// there, and after a success the new ones have replaced them.
TEST(GuiStartRun, ASaveThatFailsHalfWayKeepsTheEarlierSettingsFile) {
    TempDir dir;
    const fs::path path = dir.path() / "gui.toml";
    std::ofstream(path) << "mycall = \"N0ABC\"\ntheircall = \"N1XYZ\"\n";
    // Owner-only bits differ from what a new file gets under the common umask 022 (0644), so the
    // last check can tell kept permissions from default ones.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    const std::string before = read_file(path);
    GuiApp app = idle_app(dir, path);
    app.config.theircall = "n2new";
    {
        // The old file has 37 bytes, which makes the limit 18. The new settings hold both
        // callsigns and more, so writing them breaks off part of the way. The limit applies to the
        // whole process, hence the narrow scope.
        FileSizeLimit limit(before.size() / 2);
        app.start_run({}, true);
    }
    ASSERT_TRUE(app.run);
    EXPECT_TRUE(app.log.front().starts_with("settings not saved: " + path.string() + ": "))
        << app.log.front();
    // Emptying the file in place and then writing to it would fail here, since the old contents
    // would be gone before the error was known.
    EXPECT_EQ(read_file(path), before);
    // Nothing is left beside it, and a save that succeeds keeps the file's permission bits.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    // Dropping the handle makes the window idle again, as a done message would, without waiting
    // for the first run's worker.
    app.run.reset();
    app.start_run({}, true);
    // The first start already turned "n2new" into upper case in the window's settings, even though
    // its save failed; this start writes that form.
    EXPECT_EQ(saved_settings(app).theircall, "N2NEW");
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// An unreachable modem is no refusal: start_run succeeds, since the connection is tried by the
// worker, and the error comes back through the channel in the done message.
TEST(GuiStartRun, ARunThatCannotStartEndsInRed) {
    for (const bool listen : {true, false}) {
        TempDir dir;
        // Fresh counters for each round, so the wait for a count of at least 1 at the end cannot
        // be met by the round before.
        auto frames = std::make_shared<Frames>();
        GuiApp app = idle_app(dir);
        app.start_run(frames->handle(frames), listen);
        ASSERT_TRUE(app.run);
        ASSERT_TRUE(run_to_end(app, *frames));
        ASSERT_TRUE(app.status_text);
        EXPECT_FALSE(app.status_ok);
        EXPECT_EQ(app.log.back(), "--- " + *app.status_text);
        EXPECT_TRUE(app.reports.empty());
        // The worker asks for a frame after its done message (perhaps after it was drained).
        std::unique_lock lock(frames->mutex);
        EXPECT_TRUE(frames->requested.wait_for(lock, std::chrono::seconds(10),
                                               [&] { return frames->count >= 1; }));
    }
}

TEST(GuiStop, StopAndCloseSetTheRunsFlag) {
    TempDir dir;
    GuiApp app = idle_app(dir);
    app.stop_run();  // idle: nothing happens
    EXPECT_TRUE(app.log.empty());

    auto [sender, receiver] = GuiChannel::make();
    // Copies of a StopFlag share one state. The copy inside the RunHandle is the one that gets
    // set, and the test sees it through its own. No worker exists here, so the flag is the whole
    // effect.
    StopFlag stop;
    app.run = RunHandle{std::move(receiver), stop, true};
    app.stop_run();
    // Asking twice does no harm: the flag stays set and the notice is simply logged again.
    app.stop_run();
    EXPECT_TRUE(stop.is_set());
    EXPECT_EQ(app.log, (std::deque<std::string>{"--- stopping (the current step ends first)",
                                                "--- stopping (the current step ends first)"}));

    StopFlag closing;
    auto [sender2, receiver2] = GuiChannel::make();
    app.run = RunHandle{std::move(receiver2), closing, false};
    app.on_close();
    EXPECT_TRUE(closing.is_set());
    EXPECT_TRUE(app.run);  // nothing waits for the worker
}

// --- draining ---

SessionFile finished_session(std::string sid, Status status, Role role = Role::Listener) {
    SessionFile session;
    session.role = role;
    // Each session its own start second, so that each has its own report files.
    session.started = fmt::format("2024-05-01T10:20:{:02}Z", static_cast<int>(sid.back()) % 60);
    // Moved from only after its last character has chosen the start second above: 'a' is 97 and 97
    // % 60 is 37, 'b' gives 38 and 'c' gives 39.
    session.sid = std::move(sid);
    session.me.call = "N0ABC";
    session.peer.call = "N1XYZ";
    session.done = true;
    session.ledger.insert(Record::make(1, "c", Role::Caller, 1, Status::Pass));
    session.ledger.insert(Record::make(5, "c2l", Role::Listener, 1, status));
    // Only the first of the two records is acknowledged, so a comparison with this ledger also
    // notices acknowledgements that were lost or added on the way.
    session.ledger.ack(RecordKey::make(1, "c", Role::Caller), 1);
    return session;
}

GuiMessage event(ProgressEvent e) {
    return GuiMessage{GuiMessage::Event{std::move(e)}};
}
// The message owns the session through a pointer, so the ledger is moved in once and need not be
// copied again on its way to the window.
GuiMessage session_message(SessionFile session) {
    return GuiMessage{GuiMessage::Session{std::make_unique<SessionFile>(std::move(session))}};
}
// The default outcome holds no error and stands for a run that ended normally.
GuiMessage done(Result<void> outcome = {}) {
    return GuiMessage{GuiMessage::Done{std::move(outcome)}};
}

// A window in the middle of a run, but with no worker behind it: the test holds the sending end
// and so decides what arrives and in which order.
struct Drained {
    // Declared before app because app's initialiser uses it, and members are initialised in order
    // of declaration. Destruction runs the other way, so the directory outlives the window.
    TempDir dir;
    GuiApp app;
    // Optional so that a test can reset it and close the channel while the window still holds the
    // receiving end.
    std::optional<GuiChannel::Sender> sender;
    StopFlag stop;

    explicit Drained(bool listen = true) : app(idle_app(dir)) {
        app.config.out = (dir.path() / "out").string();
        auto [tx, rx] = GuiChannel::make();
        sender = std::move(tx);
        app.run = RunHandle{std::move(rx), stop, listen};
        app.clear_live = false;
    }
    void send(GuiMessage message) { sender->send(std::move(message)); }
};

TEST(GuiDrain, NotesAndRecordsInArrivalOrder) {
    Drained d;
    // A leftover from an earlier session, under a key that none of the new records uses, so it can
    // vanish only by clearing the table and not by being replaced.
    d.app.live.insert(Record::make(9, "c2l", Role::Caller, 1, Status::Fail));
    d.app.clear_live = true;  // as after a finished session
    d.send(event(ProgressLog{"first"}));
    d.send(event(Record::make(5, "c2l", Role::Caller, 1, Status::Pass)));
    d.send(event(ProgressLog{"second"}));
    // Same test and direction as the earlier record but from the other side, so it has a key of
    // its own and the table ends with two records.
    d.send(event(Record::make(5, "c2l", Role::Listener, 1, Status::Pass)));
    d.app.drain();
    EXPECT_EQ(d.app.log, (std::deque<std::string>{"first", "second"}));
    // The old session's table went with the first new record; later records add to it.
    EXPECT_EQ(d.app.live.recs.size(), 2u);
    EXPECT_FALSE(d.app.live.get(RecordKey::make(9, "c2l", Role::Caller)));
    EXPECT_FALSE(d.app.clear_live);
    EXPECT_TRUE(d.app.run);
    d.app.drain();  // nothing queued: nothing changes
    EXPECT_EQ(d.app.log.size(), 2u);
}

TEST(GuiDrain, EachSessionGivesAReportEntryAndFiles) {
    Drained d;
    d.send(session_message(finished_session("0000000a", Status::Pass)));
    d.send(session_message(finished_session("0000000b", Status::Fail)));
    d.app.drain();
    ASSERT_EQ(d.app.reports.size(), 2u);
    for (const auto& entry : d.app.reports) {
        ASSERT_TRUE(entry.written) << entry.written.error();
        EXPECT_TRUE(fs::is_regular_file(entry.written->json));
        EXPECT_TRUE(fs::is_regular_file(entry.written->text));
        EXPECT_EQ(entry.written->json.parent_path(), fs::path(d.app.config.out));
        EXPECT_EQ(entry.text, entry.report.to_text());
        EXPECT_EQ(read_file(entry.written->text), entry.text);
    }
    EXPECT_EQ(d.app.reports[0].report.session, "0000000a");
    EXPECT_EQ(d.app.reports[1].report.session, "0000000b");
    EXPECT_NE(d.app.reports[0].written->json, d.app.reports[1].written->json);
    // The table shows the last session, acknowledgements included, until the next record.
    EXPECT_EQ(d.app.live, finished_session("0000000b", Status::Fail).ledger);
    EXPECT_TRUE(d.app.clear_live);
    // The status sums up the latest session alone. Counting both sessions together would give 3
    // pass, 1 fail.
    EXPECT_EQ(d.app.status_text, "1 pass, 1 fail, 0 skip");
    EXPECT_FALSE(d.app.status_ok);
    // One line for each session, naming both of its files.
    ASSERT_EQ(d.app.log.size(), 2u);
    EXPECT_EQ(d.app.log[0],
              fmt::format("reports: {} and {}", d.app.reports[0].written->json.string(),
                          d.app.reports[0].written->text.string()));

    d.send(session_message(finished_session("0000000c", Status::Pass)));
    d.app.drain();
    EXPECT_EQ(d.app.status_text, "2 pass, 0 fail, 0 skip");
    // The verdict is worked out afresh for each session, so the earlier failure does not linger.
    EXPECT_TRUE(d.app.status_ok);
}

TEST(GuiDrain, AnUnwritableReportIsListedWithItsFailure) {
    Drained d;
    // A regular file where the output directory should be makes writing fail whatever the user's
    // rights are.
    std::ofstream(d.dir.path() / "blocker") << "x";
    d.app.config.out = (d.dir.path() / "blocker").string();
    d.send(session_message(finished_session("0000000a", Status::Pass)));
    d.app.drain();
    ASSERT_EQ(d.app.reports.size(), 1u);
    const auto& written = d.app.reports[0].written;
    ASSERT_FALSE(written);
    EXPECT_TRUE(
        written.error().starts_with("cannot write the report into " + d.app.config.out + ": "))
        << written.error();
    EXPECT_EQ(d.app.log.back(), written.error());
    // The summary comes from the session's records, so it is the same whether or not the files
    // could be written.
    EXPECT_EQ(d.app.status_text, "2 pass, 0 fail, 0 skip");

    // Save again into a directory that can be written.
    d.app.config.out = (d.dir.path() / "new" / "dir").string();
    // Takes the index of the entry and writes to the directory set now, not the one set when the
    // session arrived. The result replaces the entry's earlier failure.
    d.app.save_report_again(0);
    ASSERT_TRUE(d.app.reports[0].written) << d.app.reports[0].written.error();
    EXPECT_EQ(d.app.reports[0].written->json.parent_path(), fs::path(d.app.config.out));
    EXPECT_TRUE(fs::is_regular_file(d.app.reports[0].written->json));
    EXPECT_TRUE(fs::is_regular_file(d.app.reports[0].written->text));
    EXPECT_EQ(d.app.log.size(), 1u);  // nothing more in the log

    // And back into the blocked one: the entry shows the new failure.
    d.app.config.out = (d.dir.path() / "blocker").string();
    d.app.save_report_again(0);
    EXPECT_FALSE(d.app.reports[0].written);
}

// Draining stops at the done message: a note queued behind it is never logged, and the run handle
// goes away together with the receiver.
TEST(GuiDrain, DoneEndsTheRunAndDropsWhatFollows) {
    struct Case {
        bool listen;
        Result<void> outcome;
        std::string line;
        std::optional<std::string> status;
    };
    // A normal end names the direction and leaves no status, while an error's text takes the place
    // of that line and becomes the status as well.
    const std::vector<Case> cases = {
        {true, {}, "--- listen ended", std::nullopt},
        {false, {}, "--- call ended", std::nullopt},
        {false, fail("cannot connect"), "--- cannot connect", "cannot connect"},
    };
    for (const auto& c : cases) {
        Drained d(c.listen);
        d.send(event(ProgressLog{"before"}));
        d.send(done(c.outcome));
        d.send(event(ProgressLog{"after"}));
        d.app.drain();
        EXPECT_FALSE(d.app.run);
        EXPECT_EQ(d.app.log, (std::deque<std::string>{"before", c.line}));
        EXPECT_EQ(d.app.status_text, c.status);
        EXPECT_FALSE(d.app.status_ok);
        // The receiver is gone: the worker's later sends fail quietly.
        EXPECT_FALSE(d.sender->send(event(ProgressLog{"late"})));
    }
}

TEST(GuiDrain, AClosedChannelCountsAsEmpty) {
    Drained d;
    d.send(event(ProgressLog{"last words"}));
    // Closing the channel does not discard what is queued: the note sent before must still come
    // out.
    d.sender.reset();
    d.app.drain();
    EXPECT_EQ(d.app.log, (std::deque<std::string>{"last words"}));
    EXPECT_TRUE(d.app.run);  // only the done message ends the run
}

TEST(GuiWorker, SinkAndCallbackForwardCopiesAndAskForFrames) {
    auto frames = std::make_shared<Frames>();
    auto [sender, receiver] = GuiChannel::make();
    // The sender is passed on as a copy, so the sink, the callback and the test each hold a
    // working one.
    const ProgressSink sink = gui::make_progress_sink(sender, frames->handle(frames));
    const SessionCallback callback = gui::make_session_callback(sender, frames->handle(frames));
    sink.emit(ProgressLog{"note"});
    {
        // Destroyed at the end of this block, before the message is read. The callback must
        // therefore have copied the session and not kept a reference to it.
        const SessionFile session = finished_session("0000000a", Status::Pass);
        callback.on_session(session);
    }
    // Read without the lock, because both callbacks ran on this very thread; each message asked
    // for one frame.
    EXPECT_EQ(frames->count, 2);
    auto first = receiver.try_recv();
    // Index 0 of the result is a received message; the other alternatives carry none.
    ASSERT_EQ(first.index(), 0u);
    auto& note = std::get<GuiMessage::Event>(std::get<0>(first).kind);
    EXPECT_EQ(std::get<ProgressLog>(note.event).text, "note");
    auto second = receiver.try_recv();
    ASSERT_EQ(second.index(), 0u);
    auto& session = std::get<GuiMessage::Session>(std::get<0>(second).kind);
    EXPECT_EQ(session.session->sid, "0000000a");
}

TEST(GuiWorker, RunsOnItsOwnNamedThreadAndEndsWithDone) {
    // The worker of a listener run against a modem that is not there.
    auto frames = std::make_shared<Frames>();
    auto [sender, receiver] = GuiChannel::make();
    Config config;
    config.mycall = "N0ABC";
    config.modem = refused_address();
    gui::WorkerJob job{.config = config,
                       .sender = sender,
                       .sink = gui::make_progress_sink(sender, frames->handle(frames)),
                       .stop = StopFlag{},
                       .ui = frames->handle(frames),
                       .listen = true};
    { [[maybe_unused]] auto released = std::move(sender); }
    // The test's own sender was given up just above, so only the job's copies keep the channel
    // open. The check for a closed channel below depends on that.
    ASSERT_TRUE(gui::spawn_worker(std::move(job)));
    std::optional<Result<void>> outcome;
    const auto deadline = util::deadline_in(30);
    while (!outcome) {
        auto taken = receiver.recv_until(deadline);
        // A timeout or a closed channel ends the loop, so a worker that never reports fails the
        // ASSERT below instead of hanging the test.
        if (taken.index() != 0) break;
        // Notes and other messages that come before the end are passed over.
        if (auto* d = std::get_if<GuiMessage::Done>(&std::get<0>(taken).kind)) outcome = d->outcome;
    }
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(*outcome);
    // Every sender is gone with the worker.
    EXPECT_EQ(receiver.recv_until(util::deadline_in(5)).index(), 2u);
    std::lock_guard lock(frames->mutex);
    ASSERT_FALSE(frames->threads.empty());
    // The last request follows the done message and so comes from the worker. Its name has 13
    // characters and fits the limit of 15, so it is not cut.
    EXPECT_EQ(frames->threads.back(), "quillmere-run");
}

}  // namespace
}  // namespace quillmere
