/*
 * Keeps one session going between two stations: it waits for the other side's messages, keeps the
 * ledger and session file current, and reports progress to the front end. Both `await_verbs` and
 * `await_record` loop over `receive`, which takes items from the station and lets `take_message`
 * settle acknowledgements, records and inventories before the rest is handed up. Messages a wait
 * did not want go to `pending`, which `await_verbs` searches before it listens. A changed ledger
 * is saved before the wait goes on. `begin_test` must run before `keep_transcript`, because it
 * sets the log mark where the transcript starts.
 */
#include "session.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "util/quote.hpp"

namespace quillmere {

namespace {

// The constructor calls this with the member `config`, so `current_settings` must stay declared
// after `config` in the class. Outside FM the first configured bandwidth wins, and an empty list
// gives 2300.
ModemSettings initial_settings(const Config& config) {
    ModemSettings settings;
    if (config.mode == Mode::Fm) {
        settings.bw = 0;
    } else {
        settings.bw = config.bandwidths.empty() ? 2300 : config.bandwidths.front();
    }
    return settings;
}

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's civil_from_days).
struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

CivilDate civil_from_days(std::int64_t days) {
    // Moves day 0 to 0000-03-01. Years that begin in March have the leap day at their end, so it
    // never shifts the months before it. Day 0 (1970-01-01) becomes 719468, which is era 4, day
    // 135080 of that era.
    days += 719468;
    // Integer division rounds toward zero, so negative days are first lowered by 146096 to get the
    // floor. That keeps the day of the era within 0 to 146096.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto doe = static_cast<unsigned>(days - era * 146097);
    // Takes out the leap days before dividing by 365. For day 135080: (135080 - 92 + 3 - 0) / 365
    // = 369, so with era 4 the March-based year is 1969.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March = 0, and each run of five from March spans 153 days. Day of year 306
    // gives month index 10 and day 1, which is 1 January.
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned day = doy - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the March-based year, so they belong to the next calendar year:
    // 1969 becomes 1970 in the example.
    return {month <= 2 ? year + 1 : year, month, day};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Boundary types

ProgressSink::ProgressSink(Callable callable)
    : callable_(std::make_shared<const Callable>(std::move(callable))) {}

void ProgressSink::emit(const ProgressEvent& event) const {
    // Two kinds of empty are possible: a default-made sink has no pointer, and a sink made from an
    // empty function has a pointer to nothing callable.
    if (!callable_ || !*callable_) return;
    try {
        (*callable_)(event);
    } catch (...) {
        // A front end that fails (its window gone) must not affect the run.
    }
}

StopFlag::StopFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

std::string WaitOutcome::to_text() const {
    switch (kind) {
        case Kind::Done:
            return "Done";
        case Kind::Interrupted:
            return "Interrupted";
        case Kind::Hung:
            return "Hung";
        case Kind::Unexpected:
            return fmt::format("Unexpected({})", util::quote(text));
        case Kind::Sync:
            return fmt::format("Sync({})", util::quote(text));
        case Kind::Gone:
            return fmt::format("Gone({})", util::quote(text));
    }
    // Reached only when `kind` holds a value outside the enumerators.
    return {};
}

ModemSettings ModemSettings::from_message(const ProtoMessage& message,
                                          const ModemSettings& current) {
    ModemSettings settings = current;
    if (auto comp = message.get("comp")) {
        // A text other than these three leaves the compression at its current value.
        if (*comp == "OFF") settings.comp = kCompOff;
        if (*comp == "TEXT") settings.comp = kCompText;
        if (*comp == "FILES") settings.comp = kCompFiles;
    }
    if (auto chat = message.get("chat")) settings.chat = *chat == "1" ? kChatOn : kChatOff;
    if (auto bw = message.get_u32("bw")) settings.bw = *bw;
    return settings;
}

namespace session {

// Splits the count into whole days and seconds of the day. 1766300000 is 20443 days and 24800
// seconds, which gives 2025-12-21T06:53:20Z.
std::string utc_timestamp(std::int64_t unix_secs) {
    const std::int64_t secs = std::max<std::int64_t>(unix_secs, 0);
    const std::int64_t days = secs / 86400;
    const std::int64_t of_day = secs % 86400;
    const CivilDate date = civil_from_days(days);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", date.year, date.month, date.day,
                       of_day / 3600, of_day / 60 % 60, of_day % 60);
}

std::string utc_timestamp() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return utc_timestamp(std::chrono::floor<std::chrono::seconds>(since_epoch).count());
}

}  // namespace session

// ---------------------------------------------------------------------------------------------
// Session state and bookkeeping

SessionState::SessionState(StationState station_in, Config config_in, SessionFile file_in,
                           std::filesystem::path state_dir_in, ProgressSink sink_in,
                           StopFlag stop_in, Role role_in)
    : station(std::move(station_in)),
      config(std::move(config_in)),
      file(std::move(file_in)),
      state_dir(std::move(state_dir_in)),
      sink(std::move(sink_in)),
      stop(std::move(stop_in)),
      role(role_in),
      current_settings(initial_settings(config)) {}

const EventLogPtr& SessionState::log() const {
    return station.log_ptr();
}

void SessionState::note(std::string_view text) {
    log()->append("#", text);
    sink.emit(ProgressLog{std::string(text)});
}

// The failure goes to the event log alone and not through `note`, so the front end is not told of
// it.
void SessionState::save() {
    if (auto saved = session::save_session(file, state_dir); !saved) {
        log()->append("#", fmt::format("cannot save the session file: {}", saved.error()));
    }
}

// The message is taken by value, so setting its "sid" leaves the caller's copy unchanged.
bool SessionState::send(ProtoMessage message) {
    message.with_str("sid", file.sid);
    return station.send_message(message);
}

// Starting the same test again overwrites its mark, so a transcript kept later covers the latest
// start only.
void SessionState::begin_test(std::uint8_t test) {
    log_marks[test] = log()->position();
    test_started = util::now();
    station.sn.clear();
    station.bitrates.clear();
    station.buffer_max = 0;
}

void SessionState::mark_interrupted(std::uint8_t test, std::uint32_t att,
                                    const std::vector<std::string>& dirs,
                                    std::string_view note_text) {
    for (const std::string& dir : dirs) {
        const auto own = file.ledger.get(RecordKey::make(test, dir, role));
        // A record of this attempt or a later one stands, whatever its result. With `att` 2, an
        // own record of attempt 2 is left alone, while one of attempt 1 leads to a new interrupted
        // record.
        if (own && own->att >= att) continue;
        Record record = Record::make(test, dir, role, att, Status::Interrupted);
        record.set_str("note", note_text);
        store_record(std::move(record));
    }
}

// Reads the results from the ledger, so the test's records must be stored before this is called. A
// test with no group in the ledger keeps nothing.
void SessionState::keep_transcript(std::uint8_t test) {
    const auto groups = file.ledger.groups();
    const bool any_not_pass = std::ranges::any_of(groups, [test](const TestGroup& group) {
        return group.test == test && group.result != Status::Pass;
    });
    if (!any_not_pass) return;
    const auto mark = log_marks.find(test);
    // Without a mark the test was not begun in this state object, and a transcript already in the
    // file stays as it is.
    if (mark == log_marks.end()) return;
    constexpr std::uint64_t kMaxTranscriptLines = 2000;
    const std::uint64_t end = log()->position();
    file.transcripts[std::to_string(test)] =
        log()->lines_between(mark->second, end, kMaxTranscriptLines);
    save();
}

// ---------------------------------------------------------------------------------------------
// Message exchange

namespace {

// Longest single wait of `receive`, so the stop flag and the silence watchdog are looked at
// at least this often.
constexpr double kSliceSecs = 5.0;

NextItem closed_item(std::string text) {
    return NextItem{NextItem::Closed{std::move(text)}};
}

// How a wait for the other station ends on a NextItem that carries no item: none for an item
// or Handled.
std::optional<WaitOutcome> wait_end(const NextItem& next) {
    if (std::holds_alternative<NextItem::LinkDown>(next.value)) return WaitOutcome::interrupted();
    if (std::holds_alternative<NextItem::Timeout>(next.value)) return WaitOutcome::hung();
    if (const auto* closed = std::get_if<NextItem::Closed>(&next.value)) {
        return WaitOutcome::gone(closed->text);
    }
    return std::nullopt;
}

// The wait's end for an item: a stream error ends it with Sync; messages and block pieces
// do not.
std::optional<WaitOutcome> item_end(const ProtoItem& item) {
    if (const auto* error = std::get_if<ProtoError>(&item)) return WaitOutcome::sync(error->text);
    return std::nullopt;
}

// Most records of the other station that one test may hold. An honest station makes at most
// twenty for a test (ten reconnect cycles, two records each); the bound stops a station that
// floods the table, which is saved whole after every change.
constexpr std::size_t kMaxOtherRecordsPerTest = 64;

// Why the ledger refuses a record of the other station, or none when it takes it. Only tests of
// this session's plan (when the session knows it) are taken, so a station cannot put tests that
// never ran into both stations' reports.
std::optional<std::string> refusal(const SessionFile& file, const Record& record) {
    // With no plan known, tests 1 to 16 are accepted.
    const bool planned = file.tests.empty() ? record.test >= 1 && record.test <= 16
                                            : std::find(file.tests.begin(), file.tests.end(),
                                                        record.test) != file.tests.end();
    if (!planned)
        return fmt::format("a record of test {}, which this session does not run", record.test);
    // A record under a key already held adds no entry, so it is let through even when the test is
    // at its limit.
    if (file.ledger.recs.contains(RecordKey::of(record).text())) return std::nullopt;
    std::size_t held = 0;
    for (const auto& [key, other] : file.ledger.recs) {
        if (other.test == record.test && other.by == record.by) ++held;
    }
    // With 64 records held for the test and side, a 65th key is refused.
    if (held >= kMaxOtherRecordsPerTest) {
        return fmt::format("more than {} records of test {}", kMaxOtherRecordsPerTest, record.test);
    }
    return std::nullopt;
}

// An acknowledgement is taken only for a record this station holds and sent, at its attempt or
// an earlier one: acknowledgements of anything else would only grow the file.
bool acknowledges_own(const Ledger& ledger, const RecordAck& ack, Role own) {
    // If attempt 3 is held, acknowledgements of attempts 3 and 2 count and one of attempt 4 does
    // not.
    const auto held = ledger.get(ack.key);
    return held && held->by == own && ack.att <= held->att;
}

}  // namespace

void SessionState::watch_silence() {
    if (!station.linked) return;
    // Silence is measured from the newest of these instants, so activity on one of them is enough
    // to hold off the reset. With none set there is nothing to measure from.
    std::optional<util::Instant> latest;
    for (const auto& instant :
         {station.heard_at, last_heard, station.connected_at, station.buffer_at}) {
        if (instant && (!latest || *instant > *latest)) latest = instant;
    }
    if (!latest) return;
    const double quiet = std::max(0.0, util::secs_between(*latest, util::now()));
    // A configured limit overrides the defaults of 90 s for FM and 120 s otherwise. Quiet of
    // exactly the limit does not yet reset the modem.
    const double limit = config.link_silence_secs  ? static_cast<double>(*config.link_silence_secs)
                         : config.mode == Mode::Fm ? 90.0
                                                   : 120.0;
    if (quiet <= limit) return;
    note(fmt::format("nothing heard from {} for {:.0f} s while linked: resetting the modem",
                     role == Role::Caller ? "the listener" : "the caller", quiet));
    station.reset();
}

SessionState::Taken SessionState::take_message(const ProtoMessage& message) {
    // Passed on before the session id is compared, so a hello reaches the waiting caller even when
    // it carries another session's id.
    if (message.verb == "H" || message.verb == "HA") return Taken::Pass;
    // A message without a "sid" is not dropped here; a differing one is.
    if (const auto sid = message.sid(); sid && *sid != file.sid) {
        log()->append("#", "a line of another session: dropped");
        return Taken::Dropped;
    }
    if (message.verb == "A") {
        const auto ack = RecordAck::from_message(message);
        if (!ack || !acknowledges_own(file.ledger, *ack, role)) return Taken::Dropped;
        file.ledger.ack(ack->key, ack->att);
        save();
        return Taken::Handled;
    }
    if (message.verb == "R") {
        auto record = Record::from_message(message);
        // Each side reports its own records, so one that names this station's role as its maker is
        // not taken from the other side.
        if (!record || record->by == role) return Taken::Dropped;
        if (auto refused = refusal(file, *record)) {
            log()->append("#", fmt::format("{}: dropped", *refused));
            return Taken::Dropped;
        }
        // A repeated record that changes nothing is neither saved nor emitted again, but it is
        // still acknowledged below, since the earlier acknowledgement may have been lost. A
        // refused record has already returned and gets none.
        if (file.ledger.insert(*record)) {
            save();
            sink.emit(*record);
        }
        station.send_message(record->ack_message(file.sid));
        return Taken::Handled;
    }
    if (message.verb == "INV") {
        const std::string have = message.get("have").value_or(std::string());
        for (const Record& record : file.ledger.missing_for(have, role)) {
            station.send_message(record.to_message(file.sid));
        }
        // Answering an inventory changes nothing in this ledger, so the wait simply goes on
        // instead of returning Handled.
        return Taken::Dropped;
    }
    return Taken::Pass;
}

NextItem SessionState::receive(util::Instant deadline) {
    if (stop.is_set()) return closed_item("stopped");
    for (;;) {
        watch_silence();
        // A deadline 12 s away is waited for in slices of 5, 5 and 2 s when nothing arrives.
        const util::Instant slice = std::min(deadline, util::after(util::now(), kSliceSecs));
        NextItem next = station.next_item(slice);
        if (std::holds_alternative<NextItem::Timeout>(next.value)) {
            // The end of a slice is not the end of the wait; a timeout is passed on only once the
            // caller's own deadline has come.
            if (util::now() >= deadline) return next;
        } else if (auto* item = std::get_if<NextItem::Item>(&next.value)) {
            // Set before the item is examined, so even a line that is then dropped counts as a
            // sign of life for `watch_silence`.
            last_heard = item->at;
            const auto* message = std::get_if<ProtoMessage>(&item->item);
            // Block pieces and stream errors go straight to the caller.
            if (!message) return next;
            switch (take_message(*message)) {
                case Taken::Pass:
                    return next;
                case Taken::Handled:
                    // Returns although no item is handed over, so that `await_record` can look at
                    // the ledger again. Callers still waiting must call once more.
                    return NextItem{NextItem::Handled{}};
                case Taken::Dropped:
                    break;
            }
        } else {
            return next;  // LinkDown or Closed (Handled is never made by the station)
        }
        if (stop.is_set()) return closed_item("stopped");
        // Lines that are dropped one after the other must not hold the wait past its deadline.
        if (util::now() >= deadline) return NextItem{NextItem::Timeout{}};
    }
}

std::variant<ProtoMessage, WaitOutcome> SessionState::await_verbs(
    const std::vector<std::string>& verbs, util::Instant deadline) {
    const auto wanted = [&verbs](const ProtoMessage& message) {
        return std::ranges::find(verbs, message.verb) != verbs.end();
    };
    // A message already put aside is returned even when the deadline has passed or the stop flag
    // is set. Only the oldest match is removed, and the others keep their order.
    if (auto found = std::ranges::find_if(pending, wanted); found != pending.end()) {
        ProtoMessage message = std::move(*found);
        pending.erase(found);
        return message;
    }
    for (;;) {
        NextItem next = receive(deadline);
        if (auto outcome = wait_end(next)) return *outcome;
        if (auto* item = std::get_if<NextItem::Item>(&next.value)) {
            if (auto outcome = item_end(item->item)) return *outcome;
            if (auto* message = std::get_if<ProtoMessage>(&item->item)) {
                if (wanted(*message)) return std::move(*message);
                pending.push_back(std::move(*message));
            }  // a block piece is dropped
        }
        // A stream of other items (put aside, dropped or answered Handled) ends the wait at its
        // deadline all the same.
        if (util::now() >= deadline) return WaitOutcome::hung();
    }
}

WaitOutcome SessionState::await_record(const RecordKey& key, std::uint32_t att,
                                       util::Instant deadline) {
    const auto holds = [&] {
        const auto record = file.ledger.get(key);
        return record && record->att >= att;
    };
    for (;;) {
        // Checked before the first receive, because the record may have been stored during an
        // earlier wait. A later attempt also satisfies it: attempt 3 ends a wait for attempt 2.
        if (holds()) return WaitOutcome::done();
        NextItem next = receive(deadline);
        if (auto outcome = wait_end(next)) return *outcome;
        if (auto* item = std::get_if<NextItem::Item>(&next.value)) {
            if (auto outcome = item_end(item->item)) return *outcome;
            if (auto* message = std::get_if<ProtoMessage>(&item->item)) {
                // Every message that comes up is put aside, so a later `await_verbs` can still
                // find it.
                pending.push_back(std::move(*message));
            }
        } else if (holds()) {
            return WaitOutcome::done();  // Handled: the awaited record may have come
        }
        if (util::now() >= deadline) return WaitOutcome::hung();
    }
}

void SessionState::store_record(Record record) {
    if (file.ledger.insert(record)) {
        save();
        sink.emit(record);
    }
    // While there is no link the record stays unacknowledged in the ledger, where `resend_unacked`
    // picks it up.
    if (station.linked) station.send_message(record.to_message(file.sid));
}

// Does not check the link itself and does not wait for answers; acknowledgements are entered when
// a later `receive` takes them, and until then a further call sends the same records again.
void SessionState::resend_unacked() {
    for (const auto& [key, record] : file.ledger.recs) {
        if (record.by == role && !file.ledger.is_acked(record)) {
            station.send_message(record.to_message(file.sid));
        }
    }
}

}  // namespace quillmere
