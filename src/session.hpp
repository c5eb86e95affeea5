#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config.hpp"
#include "ledger.hpp"
#include "proto.hpp"
#include "session_file.hpp"
#include "station.hpp"
#include "util/clock.hpp"

namespace quillmere {

// A note for the front end: one line of progress in plain words.
struct ProgressLog {
    std::string text;
    bool operator==(const ProgressLog&) const = default;
};

// What the engine reports to the front end: a note, or a record just stored in this station's
// ledger (made here or received from the other station).
using ProgressEvent = std::variant<ProgressLog, Record>;

// The front end's receiver of progress events. Copies share one callable. The engine calls
// `emit` on the run's thread only, but the callable must be safe to call from any thread; it
// gets the event for the duration of the call and copies what it keeps. A callable that throws
// is ignored: a failing front end must not affect the run. A default-made sink discards events.
class ProgressSink {
 public:
    using Callable = std::function<void(const ProgressEvent&)>;

    ProgressSink() = default;
    explicit ProgressSink(Callable callable);

    void emit(const ProgressEvent& event) const;

 private:
    std::shared_ptr<const Callable> callable_;
};

// The front end's stop request: false at creation, set once and then set for good. Copies share
// one flag; any thread may set or read it.
class StopFlag {
 public:
    StopFlag();

    void set() const { flag_->store(true); }
    bool is_set() const { return flag_->load(); }

 private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

// How a wait for the other station ended. `text` is used by Unexpected (what the other station
// sent), Sync (the reader's error) and Gone (why the station can go no further, or "stopped").
struct WaitOutcome {
    enum class Kind { Done, Interrupted, Hung, Unexpected, Sync, Gone };

    Kind kind = Kind::Done;
    std::string text;

    static WaitOutcome done() { return {Kind::Done, {}}; }
    static WaitOutcome interrupted() { return {Kind::Interrupted, {}}; }
    static WaitOutcome hung() { return {Kind::Hung, {}}; }
    static WaitOutcome unexpected(std::string text) { return {Kind::Unexpected, std::move(text)}; }
    static WaitOutcome sync(std::string text) { return {Kind::Sync, std::move(text)}; }
    static WaitOutcome gone(std::string text) { return {Kind::Gone, std::move(text)}; }

    // True for Gone with the text "stopped" (the stop flag ended the wait).
    bool is_stopped() const { return kind == Kind::Gone && text == "stopped"; }
    // "Hung", or for the variants with a text: the name and the quoted text in parentheses,
    // as in Gone("stopped").
    std::string to_text() const;

    bool operator==(const WaitOutcome&) const = default;
};

// The modem settings of a link as the "S", "H" and "HA" lines carry them.
struct ModemSettings {
    static constexpr std::uint8_t kCompOff = 0;
    static constexpr std::uint8_t kCompText = 1;
    static constexpr std::uint8_t kCompFiles = 2;
    static constexpr std::uint8_t kChatOff = 0;
    static constexpr std::uint8_t kChatOn = 1;
    // No settings known yet; `from_message` never gives it.
    static constexpr std::uint8_t kChatUnknown = 2;

    std::uint32_t bw = 0;  // Hz; carried but not applied with VARA FM
    std::uint8_t comp = kCompOff;
    std::uint8_t chat = kChatOff;

    // The settings of `message` ("comp", "chat", "bw"), each absent or unreadable one kept from
    // `current`.
    static ModemSettings from_message(const ProtoMessage& message, const ModemSettings& current);

    bool operator==(const ModemSettings&) const = default;
};

// The transfer engine's requests and result (session_transfer.hpp).
struct SendSpec;
struct ReceiveSpec;
struct ConfirmSpec;
struct TransferResult;

// The running session as the run's thread sees it. Owned and used by the run's thread alone (no
// lock); only `sink` and `stop` are shared with the front end. Every operation below runs on the
// run's thread.
struct SessionState {
    // This station's modem link. The listener's run moves it in for a session and takes it back.
    StationState station;
    // The run's validated settings.
    Config config;
    // The session being recorded: ledger, session id, transcripts.
    SessionFile file;
    // Messages a wait received but did not want, oldest first; later waits look here first.
    std::deque<ProtoMessage> pending;
    // Directory of the session files.
    std::filesystem::path state_dir;
    // Arrival of the last item (line, block piece, stream error) from the other station.
    std::optional<util::Instant> last_heard;
    // When the running test began.
    std::optional<util::Instant> test_started;
    ProgressSink sink;
    StopFlag stop;
    // Event-log position at which each test's lines begin.
    std::map<std::uint8_t, std::uint64_t> log_marks;
    Role role;
    // Caller only (link set-up and test plan): seconds the last successful link set-up took.
    std::optional<double> link_secs;
    // Caller only: the settings this station's modem is set to.
    ModemSettings current_settings;
    // Caller only: the settings the other station reported in its last "HA".
    ModemSettings peer_settings{0, ModemSettings::kCompOff, ModemSettings::kChatUnknown};
    // Caller only: the settings in force at the last hello; chat unknown: no hello on this link.
    ModemSettings hello_settings{0, ModemSettings::kCompOff, ModemSettings::kChatUnknown};
    // Caller only: the station's connected_count at the last hello.
    std::uint32_t hello_connects = 0;

    SessionState(StationState station, Config config, SessionFile file,
                 std::filesystem::path state_dir, ProgressSink sink, StopFlag stop, Role role);

    // --- bookkeeping ---

    // Logs the text with prefix "#" and emits it as a note.
    void note(std::string_view text);
    // Writes `file` into `state_dir`; a failure is logged and the session goes on in memory.
    void save();
    // Sends the message with this session's "sid" (replacing any other); true when written.
    bool send(ProtoMessage message);
    // Marks the start of a test: its event-log position, `test_started`, and the station's
    // per-test readings (S/N, BITRATE reports, largest BUFFER) emptied.
    void begin_test(std::uint8_t test);
    // Stores an "interrupted" record (with "note" unless empty) for each direction that has no
    // own record of this attempt yet.
    void mark_interrupted(std::uint8_t test, std::uint32_t att,
                          const std::vector<std::string>& dirs, std::string_view note_text);
    // Keeps the test's event-log lines (the last 2000) in the session file when one of its
    // results is not a pass.
    void keep_transcript(std::uint8_t test);

    // --- message exchange ---

    // The next item from the other station up to `deadline`, after the session's own lines
    // ("A", "R", "INV", other sessions' lines) have been dealt with. Waits in slices of at most
    // 5 s, between which it reads the stop flag and runs the silence watchdog.
    NextItem receive(util::Instant deadline);
    // The first message with one of the verbs (from `pending` first); other messages are put
    // aside in `pending`. Ends otherwise with Interrupted, Hung, Sync or Gone.
    std::variant<ProtoMessage, WaitOutcome> await_verbs(const std::vector<std::string>& verbs,
                                                        util::Instant deadline);
    // Done once the ledger holds the record under `key` with at least attempt `att`; else
    // Interrupted, Hung, Sync or Gone. Messages meanwhile go to `pending`.
    WaitOutcome await_record(const RecordKey& key, std::uint32_t att, util::Instant deadline);
    // Inserts the record; when the table changed, saves and emits it; when linked, sends it as
    // an "R" line whether or not the table changed.
    void store_record(Record record);
    // Sends every own record the other station has not acknowledged.
    void resend_unacked();

    // --- transfer engine (session_transfer.cpp) ---

    // Moves one seeded payload across the link and checks it (session_transfer.hpp): sends
    // `send_spec` as "D" blocks and an "E" line, keeping the modem's queue at its target;
    // receives and verifies `receive_spec`; waits for `confirm` in the ledger. The whole call,
    // sending included, ends by `deadline`. The receiving record is in the result whenever a
    // ReceiveSpec was given; when the call also sends, it is stored as soon as the "E" line
    // arrives (it confirms the other station's sending) and `stored` says so.
    TransferResult transfer(const std::optional<SendSpec>& send_spec,
                            const std::optional<ReceiveSpec>& receive_spec,
                            const std::optional<ConfirmSpec>& confirm, util::Instant deadline);
    // The sending side's record of a transfer.
    Record sender_record(std::uint8_t test, const std::string& dir, std::uint32_t att,
                         const TransferResult& result) const;

    // The run's event log (the station's).
    const EventLogPtr& log() const;

 private:
    // What `receive` does with a message: hand it on, answer Handled, or drop it and wait on.
    enum class Taken { Pass, Handled, Dropped };

    // The silence watchdog: resets the modem when a live link has been quiet too long.
    void watch_silence();
    Taken take_message(const ProtoMessage& message);
};

namespace session {

// The current wall-clock time in UTC, as in 2025-12-21T06:53:20Z.
std::string utc_timestamp();
// The same for a given count of seconds since 1970-01-01 (negative counts as 0).
std::string utc_timestamp(std::int64_t unix_secs);

}  // namespace session

}  // namespace quillmere
