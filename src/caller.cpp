/*
 * Runs the calling station's side of a session, from checking the settings to the closing "BYE".
 * run() connects the station, picks a new or a saved session and puts both into one SessionState,
 * on which CallerRun then works: the interface test, the planned tests, and a summary that
 * compares result tables with the other station. The session file in that state holds the plan,
 * the position in it, the attempt number and the ledger of records. It is saved as the run moves
 * on, so a stopped run can be resumed at the test where it stood.
 */
#include "caller.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "caller_link.hpp"
#include "caller_plan.hpp"
#include "procs.hpp"
#include "util/mix.hpp"
#include "util/quote.hpp"

namespace quillmere::caller {

namespace {

// Default settings, for links that serve only the hello or the summary and ask for nothing
// special.
constexpr LinkSettings kKeepLink{};
// Rounds of inventories, and lost links, that the summary tolerates.
constexpr int kMaxRounds = 3;
// summary() compares misses with ">" and rounds with ">=", so the fourth lost link ends it, but
// already the third round of inventories.
constexpr int kMaxMisses = 3;

// How long the other station's answers are awaited.
double answer_wait(const Config& config) {
    // In seconds. A summary pass may wait this long twice, first for acknowledgements and then for
    // "END", so up to 90 s in FM mode and 180 s otherwise.
    return config.mode == Mode::Fm ? 45.0 : 90.0;
}

// Without an explicit directory the state lies below the output directory, so a resumed run finds
// its session only when given the same one.
std::filesystem::path state_directory(const Config& config) {
    if (config.state_dir) return *config.state_dir;
    return std::filesystem::path(config.out) / ".quillmere";
}

std::uint64_t unix_nanos() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    // A clock set before 1970 gives a negative count, which the cast alone would turn into a huge
    // number.
    return nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
}

// A session id names a file in the state directory, so only letters and digits may reach it.
bool is_plain_id(std::string_view sid) {
    // all_of is true for an empty range, so the empty id needs its own test. "../x" fails on its
    // first character.
    return !sid.empty() && std::ranges::all_of(sid, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
}

SessionFile new_session(const Config& config, TestList plan) {
    SessionFile file;
    file.schema = 1;
    // Process id and time go in beside the seed, so that runs with the same seed still get
    // different ids.
    file.sid = session_id(
        session_id_input(config.seed, static_cast<std::uint64_t>(::getpid()), unix_nanos()));
    file.role = Role::Caller;
    file.mode = config.mode;
    // The first listed bandwidth is recorded, or 2300 if none is listed.
    file.bw = config.bandwidths.empty() ? 2300 : config.bandwidths.front();
    file.tests = std::move(plan);
    file.seed = config.seed;
    file.next = 0;
    file.att = 1;
    file.started = session::utc_timestamp();
    file.peer.call = config.theircall;
    return file;
}

// Asking for the latest session falls back to a new one when none is found, but asking for an id
// that cannot be loaded is an error. A resumed session keeps its own saved test list, and plan is
// then dropped.
Result<SessionFile> choose_session(const Config& config, const ResumeSel& resume,
                                   const std::filesystem::path& dir, TestList plan) {
    std::optional<SessionFile> resumed;
    if (std::holds_alternative<ResumeSel::Latest>(resume.choice)) {
        resumed = session::find_resumable_session(dir, config.theircall);
    } else if (const auto* id = std::get_if<ResumeSel::Id>(&resume.choice)) {
        if (is_plain_id(id->sid)) resumed = session::load_session(dir, id->sid, Role::Caller);
        if (!resumed) {
            // An id that is not plain may hold any characters, so it is quoted before it goes into
            // the message.
            const std::string shown = is_plain_id(id->sid) ? id->sid : util::quote(id->sid);
            return fail(fmt::format("no saved session {}", shown));
        }
    }
    if (!resumed) return new_session(config, std::move(plan));
    // Counts the resumed try of the test at next. A saved 1 becomes 2, which run_planned_test()
    // does not repeat after a broken link; later tests start at 1 again.
    ++resumed->att;
    // A resumed run earns both marks again: only its own matching digests and its own "BYE" may
    // say that the tables are equal and the session finished.
    resumed->synced = false;
    resumed->done = false;
    return std::move(*resumed);
}

// The link settings a test runs under; the bandwidth is left as it is.
LinkSettings test_link_settings(std::uint8_t test) {
    // The last value is the compression: tests 5, 11 and 14 ask for 0, test 6 for 1 and test 7 for
    // 2. Test 9 changes the middle value and keeps the compression as it is.
    switch (test) {
        case 5:
        case 11:
        case 14:
            return {std::nullopt, 0, 0};
        case 6:
            return {std::nullopt, 0, 1};
        case 7:
            return {std::nullopt, 0, 2};
        case 9:
            return {std::nullopt, 1, LinkSettings::kKeepCompression};
        default:
            return {};
    }
}

// Records made by the other station do not count, and an empty ledger gives true, so there is then
// nothing to wait for.
bool all_own_acked(const SessionState& session) {
    return std::ranges::all_of(session.file.ledger.recs, [&](const auto& entry) {
        return entry.second.by != Role::Caller || session.file.ledger.is_acked(entry.second);
    });
}

// The caller's whole run once the session state exists.
class CallerRun {
 public:
    explicit CallerRun(SessionState& session) : s_(session) {}

    void run() {
        interface_test();
        test_loop();
        // A stopped run or a failed station gets no summary, and so neither the "BYE" nor the done
        // mark. The station is still reset and told to stop listening.
        if (!s_.stop.is_set() && !s_.station.error) summary();
        s_.station.reset();
        s_.station.command("LISTEN OFF", 5.0);
    }

 private:
    // Runs at every start, planned or not, because file.me is filled from it. Its record is stored
    // only if test 1 is in the plan and the ledger has none yet, so a resumed session keeps the
    // earlier result.
    void interface_test() {
        s_.station.reset();
        s_.begin_test(1);
        auto [info, record] = procs::run_interface(s_.station, s_.config, false);
        s_.file.me = std::move(info);
        s_.save();
        const bool planned = std::ranges::find(s_.file.tests, 1) != s_.file.tests.end();
        if (planned && !s_.file.ledger.get(RecordKey::of(record))) {
            s_.store_record(std::move(record));
        }
        s_.keep_transcript(1);
    }

    void test_loop() {
        while (s_.file.next < s_.file.tests.size() && !s_.stop.is_set() && !s_.station.error) {
            const std::uint8_t test = s_.file.tests[s_.file.next];
            // Test 1 has already been run by interface_test(); here it is only stepped over.
            if (test != 1) run_planned_test(test);
            // Must come before next is raised: a test cut short by a stop keeps its place and its
            // attempt number for the resumed run.
            if (s_.stop.is_set()) break;
            ++s_.file.next;
            s_.file.att = 1;
            s_.save();
        }
    }

    // A test without its link fails, except when the run was stopped: the test then keeps its
    // place for a resumed run, and a stop is no verdict on the link.
    void store_failed(std::uint8_t test, std::uint32_t att, const std::string& why) {
        if (s_.stop.is_set()) return;
        Record record = Record::make(test, "-", Role::Caller, att, Status::Fail);
        record.set_string("note", fmt::format("no link: {}", why));
        s_.store_record(std::move(record));
        s_.keep_transcript(test);
    }

    // One planned test with at most one repeat after a lost or broken link.
    void run_planned_test(std::uint8_t test) {
        // An attempt number of 0 in the file is read as 1.
        std::uint32_t att = s_.file.att == 0 ? 1 : s_.file.att;
        for (;;) {
            s_.begin_test(test);
            s_.note(fmt::format("test {}: {}", test, config::test_name(test)));
            if (!hello_current(s_)) {
                // A test that would be skipped anyway is skipped, not failed, without a link.
                if (auto up = link_up(s_, kKeepLink); !up && !check_applicable(s_, test)) {
                    return store_failed(test, att, up.error());
                }
            }
            // Asked again because the link made above may have brought a new hello to judge by.
            if (const auto reason = check_applicable(s_, test)) {
                Record record = Record::make(test, "-", Role::Caller, att, Status::Skip);
                record.set_string("note", *reason);
                return s_.store_record(std::move(record));
            }
            // The link so far was asked for with default settings; this call asks for the ones the
            // test needs, such as compression 1 for test 6.
            if (auto up = link_up(s_, test_link_settings(test)); !up) {
                return store_failed(test, att, up.error());
            }
            const TestOutcome outcome = run_test(s_, test, att);
            s_.keep_transcript(test);
            if (outcome.kind == TestOutcome::Kind::Done) return;
            if (outcome.kind == TestOutcome::Kind::Ended) return s_.note(outcome.text);
            if (outcome.kind == TestOutcome::Kind::Broken) {
                s_.note(fmt::format("test {}: {}; reconnecting", test, outcome.text));
            }
            // The repeat has to start afresh, so the link, the station's state and the other
            // station's hello are all given up before the attempts are counted.
            drop_link(s_);
            s_.station.reset();
            forget_hello(s_);
            if (att > 1) return;
            att = 2;
            // Saved before the repeat begins, so a run that breaks off during it is resumed as
            // attempt 3.
            s_.file.att = att;
            s_.save();
            s_.note(fmt::format("test {} repeated (attempt {})", test, att));
        }
    }

    // --- the summary ---

    enum class Pass { Check, Bye, End };

    // Repeats passes until one asks for the end or a limit is reached. Pass::End leaves without a
    // "BYE", so the session is not marked done; the other ways out go through goodbye().
    void summary() {
        int misses = 0;
        int rounds = 0;
        for (;;) {
            const Pass pass = summary_pass(misses, rounds);
            if (pass == Pass::End) return;
            if (pass == Pass::Bye || misses > kMaxMisses || rounds >= kMaxRounds) break;
        }
        goodbye();
    }

    Pass summary_pass(int& misses, int& rounds) {
        if (auto up = link_up(s_, kKeepLink); !up) {
            s_.note(fmt::format("no link for the summary: {}", up.error()));
            return Pass::End;
        }
        // Acknowledgements come first, because a record the other station lacks would make the
        // tables differ.
        if (!await_acks()) {
            ++misses;
            return Pass::Check;
        }
        // Taken after the wait, during which the ledger may have changed. The same digest is sent
        // and later compared with the answer.
        const TableSummary table = s_.file.ledger.summary();
        s_.send(ProtoMessage::make("END")
                    .with_u64("pass", table.pass)
                    .with_u64("fail", table.fail)
                    .with_u64("skip", table.skip)
                    .with_u64("int", table.interrupted)
                    .with_str("h", table.hash));
        auto answer = s_.await_verbs({"END"}, util::deadline_in(answer_wait(s_.config)));
        // Only an interrupted wait is tried again, as a miss and with a new hello. Any other
        // outcome, such as no answer in time, goes straight to the goodbye with synced unset.
        if (const auto* outcome = std::get_if<WaitOutcome>(&answer)) {
            if (outcome->kind == WaitOutcome::Kind::Interrupted) {
                ++misses;
                forget_hello(s_);
                return Pass::Check;
            }
            s_.note(fmt::format("no summary from the other station ({})", outcome->to_text()));
            return Pass::Bye;
        }
        if (std::get<ProtoMessage>(answer).get("h") == table.hash) {
            s_.file.synced = true;
            return Pass::Bye;
        }
        // The third difference still leads to an exchange, but rounds is then 3 and summary() ends
        // without comparing again, so the tables stay unconfirmed.
        ++rounds;
        s_.note(fmt::format("the result tables differ (round {}): exchanging", rounds));
        exchange_inventories();
        return Pass::Check;
    }

    // Re-sends the unacknowledged own records and waits for their acknowledgements; false when
    // the link was lost or the station closed meanwhile.
    bool await_acks() {
        s_.resend_unacked();
        const util::Instant deadline = util::deadline_in(answer_wait(s_.config));
        // This loop never looks at acknowledgements itself: receive() has to enter them in the
        // ledger, where all_own_acked() sees them on the next turn.
        while (!all_own_acked(s_) && util::now() < deadline) {
            NextItem next = s_.receive(deadline);
            if (std::holds_alternative<NextItem::LinkDown>(next.value) ||
                std::holds_alternative<NextItem::Closed>(next.value)) {
                return false;
            }
            keep_message(next);
        }
        // Also reached when the time runs out with records still unacknowledged; the comparison of
        // digests then shows whether the tables differ.
        return true;
    }

    // A message is kept for later waits; block pieces and stream errors are dropped.
    void keep_message(NextItem& next) {
        if (auto* item = std::get_if<NextItem::Item>(&next.value)) {
            if (auto* message = std::get_if<ProtoMessage>(&item->item)) {
                s_.pending.push_back(std::move(*message));
            }
        }
    }

    // Sends the inventory and takes what the other station sends back, until it has been quiet
    // for 8 s or 30 s have passed.
    void exchange_inventories() {
        s_.send(ProtoMessage::make("INV").with_string("have", s_.file.ledger.inventory()));
        const util::Instant end = util::deadline_in(30.0);
        // Each message or handled item moves this end on, never past the 30 s: one arriving after
        // 5 s allows quiet until 13 s.
        util::Instant quiet_end = util::deadline_in(8.0);
        for (;;) {
            const util::Instant deadline = std::min(end, quiet_end);
            if (util::now() >= deadline) return;
            NextItem next = s_.receive(deadline);
            if (!std::holds_alternative<NextItem::Item>(next.value) &&
                !std::holds_alternative<NextItem::Handled>(next.value)) {
                return;  // link down, closed or quiet
            }
            if (auto* item = std::get_if<NextItem::Item>(&next.value)) {
                auto* message = std::get_if<ProtoMessage>(&item->item);
                // Something other than a message, such as a block piece, is dropped and does not
                // prolong the wait.
                if (!message) continue;
                // The other station's "INV" counts as traffic but is not kept, while other
                // messages stay for later waits.
                if (message->verb != "INV") s_.pending.push_back(std::move(*message));
            }
            quiet_end = util::deadline_in(8.0);
        }
    }

    void goodbye() {
        s_.send(ProtoMessage::make("BYE"));
        // Set as soon as "BYE" is sent, with no answer awaited, and saved before the link is
        // dropped.
        s_.file.done = true;
        s_.save();
        drop_link(s_);
        s_.note(fmt::format("{} ({})", s_.file.ledger.summary().text(),
                            s_.file.synced ? "both stations hold the same table"
                                           : "the tables were not confirmed equal"));
    }

    // Only a reference: the state must outlive this object, and run() takes the finished session
    // file from it afterwards.
    SessionState& s_;
};

}  // namespace

std::uint64_t session_id_input(std::uint64_t seed, std::uint64_t pid, std::uint64_t unix_nanos) {
    // Rotates the seed left by 17 bits, so that none are lost. Seed 1, process id 2 and time 5
    // give 0x20000 ^ 0x200000000 ^ 5 = 0x200020005.
    const std::uint64_t rotated = (seed << 17) | (seed >> (64 - 17));
    return rotated ^ (pid << 32) ^ unix_nanos;
}

std::string session_id(std::uint64_t input) {
    // The upper 32 bits always print as eight lower-case hex digits, a form is_plain_id() accepts
    // when the id is given for resuming.
    return fmt::format("{:08x}", util::splitmix64(input) >> 32);
}

// Bad settings are refused before the modem is touched. The returned file may belong to an
// unfinished session, since a stop or a missing link is no error here; done and synced tell how
// far it came.
Result<SessionFile> run(Config config, const ResumeSel& resume, ProgressSink sink, StopFlag stop) {
    if (auto valid = config.validate(true); !valid) return fail(valid.error());
    auto station = StationState::connect(config.modem, 10.0, EventLog::make());
    if (!station) return fail(station.error());
    const std::filesystem::path dir = state_directory(config);
    auto plan = config.tests.resolve();
    if (!plan) return fail(plan.error());
    auto file = choose_session(config, resume, dir, std::move(*plan));
    if (!file) return fail(file.error());

    // config is moved away here, so the directory and the plan have to be taken from it
    // beforehand.
    SessionState session(std::move(*station), std::move(config), std::move(*file), dir,
                         std::move(sink), std::move(stop), Role::Caller);
    session.note(fmt::format("session {} with {}", session.file.sid, session.file.peer.call));
    CallerRun(session).run();
    return std::move(session.file);
}

}  // namespace quillmere::caller
