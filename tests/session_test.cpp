/*
 * Checks the session layer from the outside, first through pure functions and then through a whole
 * session state wired to a scripted modem. The first tests are tables of inputs and expected
 * values for timestamps, outcome texts, settings, queue targets and the receiving record. The
 * later ones build a SessionState in SetUp, usually bring the link up with link(), feed it lines
 * or inbox items and then look at what it wrote, logged, emitted and saved. Several expectations
 * rest on real time, so short read timeouts stand for "nothing was sent". Where transfer has to
 * send while the test reads the data port, it runs on a second thread that is joined before its
 * result is read.
 */
#include "session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ledger.hpp"
#include "payload.hpp"
#include "session_transfer.hpp"
#include "support/fake_modem.hpp"
#include "support/temp_dir.hpp"
#include "util/digest.hpp"

namespace quillmere {
namespace {

TEST(UtcTimestamp, FormsIsoStampsFromUnixSeconds) {
    struct Case {
        std::int64_t secs;
        const char* text;
    };
    const Case cases[] = {
        {1766300000, "2025-12-21T06:53:20Z"},   {0, "1970-01-01T00:00:00Z"},
        {-86400 * 400, "1970-01-01T00:00:00Z"},  // a clock before 1970
        {951782400, "2000-02-29T00:00:00Z"},     // a leap day of a century year
        {4107542399, "2100-02-28T23:59:59Z"},    // 2100 is no leap year
        {253402300799, "9999-12-31T23:59:59Z"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(session::utc_timestamp(c.secs), c.text) << c.secs;
    // Without an argument the text depends on the time of the call, so just its length is checked:
    // "2025-12-21T06:53:20Z" has 20 characters.
    EXPECT_EQ(session::utc_timestamp().size(), 20u);
}

TEST(WaitOutcomeText, NamesTheVariantAndQuotesItsText) {
    EXPECT_EQ(WaitOutcome::done().to_text(), "Done");
    EXPECT_EQ(WaitOutcome::interrupted().to_text(), "Interrupted");
    EXPECT_EQ(WaitOutcome::hung().to_text(), "Hung");
    EXPECT_EQ(WaitOutcome::unexpected("T").to_text(), "Unexpected(\"T\")");
    // Quotes, backslashes, line feeds, carriage returns and tabs inside the text come out as
    // two-character escapes, so an outcome stays on one line when it is logged or printed.
    EXPECT_EQ(WaitOutcome::sync("a \"b\" \\ c\n\r\t").to_text(),
              "Sync(\"a \\\"b\\\" \\\\ c\\n\\r\\t\")");
    EXPECT_EQ(WaitOutcome::gone("stopped").to_text(), "Gone(\"stopped\")");
    // Both outcomes here are of the same kind. What tells a stop asked for on this side from a
    // lost connection is the text "stopped" itself, so changing that word changes what is_stopped
    // answers.
    EXPECT_TRUE(WaitOutcome::gone("stopped").is_stopped());
    EXPECT_FALSE(WaitOutcome::gone("the modem closed the data port").is_stopped());
}

TEST(ModemSettingsFromMessage, ReadsEachFieldOrKeepsTheCurrentValue) {
    // The members are bandwidth, compression and chat, in that order. The current values are
    // chosen to differ from what an empty default would hold, so a field that falls back to zero
    // instead of to the current value shows up. In the table below they read as 2300, 1 and 2.
    const ModemSettings current{2300, ModemSettings::kCompText, ModemSettings::kChatUnknown};
    struct Case {
        // A list of pairs and not a map, so a case adds its fields to the message in the order
        // written.
        std::vector<std::pair<std::string, std::string>> fields;
        ModemSettings want;
    };
    // The three fields fall back differently. A bandwidth that is no unsigned 32-bit number keeps
    // the current one: 4294967296 is 2^32, one too many, and "-500" is refused although a leading
    // plus is taken. An unknown compression word keeps the current one as well. Chat, once
    // present, never does: "1" gives 1 and other text such as "yes" gives 0.
    const Case cases[] = {
        {{}, current},
        {{{"comp", "OFF"}, {"chat", "1"}, {"bw", "500"}}, {500, 0, 1}},
        {{{"comp", "FILES"}}, {2300, 2, 2}},
        {{{"comp", "text"}}, current},  // lower case keeps the current compression
        {{{"comp", "ZIP"}}, current},
        {{{"chat", "0"}}, {2300, 1, 0}},
        {{{"chat", "yes"}}, {2300, 1, 0}},
        {{{"bw", "+2750"}}, {2750, 1, 2}},
        {{{"bw", "-500"}}, current},
        {{{"bw", "4294967296"}}, current},
        {{{"bw", "wide"}}, current},
    };
    for (const Case& c : cases) {
        ProtoMessage message = ProtoMessage::make("S");
        for (const auto& [key, value] : c.fields)
            message.with_str(key, value);
        EXPECT_EQ(ModemSettings::from_message(message, current), c.want) << proto::to_line(message);
    }
}

// The target is in bytes while reports are in bits per second, so ten seconds of 16000 bit/s are
// 16000 * 10 / 8 = 20000 bytes. The result is then held between 2048 and 32768.
TEST(BufferTarget, TenSecondsOfTheBestTransmitRateWithinBounds) {
    // The last member of a report tells the direction, true for transmit. The level and rate here
    // would reach the upper bound if a received report were counted by mistake.
    const BitrateReport rx_fast{9, 48000, false};
    struct Case {
        std::vector<BitrateReport> reports;
        Mode mode;
        std::uint32_t bw;
        std::uint64_t want;
    };
    // With no transmit report a default takes over: 2500 bytes for the wider HF bandwidths, 7500
    // for FM and the lower bound for 500 Hz. The bounds show in two rows: 48000 bit/s would give
    // 60000 and is cut to 32768, and 1200 bit/s would give 1500 and is raised to 2048. Among
    // reports of an equal level the highest rate counts, so 9600 gives 12000 wherever it stands in
    // the list.
    const Case cases[] = {
        {{}, Mode::Hf, 500, 2048},
        {{}, Mode::Hf, 2300, 2500},
        {{}, Mode::Hf, 2750, 2500},
        {{}, Mode::Fm, 0, 7500},
        {{rx_fast}, Mode::Hf, 2300, 2500},  // received-frame reports do not count
        {{{4, 48000, true}}, Mode::Hf, 2300, 32768},
        {{{1, 1200, true}}, Mode::Hf, 2300, 2048},
        {{{1, 16000, true}}, Mode::Fm, 0, 20000},
        // The highest level wins over a higher bit rate at a lower level.
        {{{5, 8000, true}, {3, 24000, true}}, Mode::Hf, 2300, 10000},
        {{{5, 8000, true}, {5, 9600, true}, {5, 4000, true}}, Mode::Hf, 2300, 12000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(session::buffer_target(c.reports, c.mode, c.bw), c.want)
            << c.reports.size() << " reports, bw " << c.bw;
    }
}

TEST(BestBitrate, ChoosesAmongReportsOfOneDirection) {
    // The report at level 2 has by far the highest rate and must still lose to level 3 in its own
    // direction. The two level 3 reports differ in nothing but direction, which shows that the
    // flag filters before the levels are compared.
    const std::vector<BitrateReport> reports{{3, 2000, false}, {3, 2000, true}, {2, 9000, false}};
    EXPECT_EQ(session::best_bitrate(reports, false), (BitrateReport{3, 2000, false}));
    EXPECT_EQ(session::best_bitrate(reports, true), (BitrateReport{3, 2000, true}));
    EXPECT_EQ(session::best_bitrate({}, true), std::nullopt);
}

// The receiving record's status rules and timing fields, from the facts a transfer gathered.
class ReceivingRecord : public ::testing::Test {
 protected:
    ReceivingRecord() {
        // Direction, payload seed, size and attempt come first and the test number comes last. The
        // record copies direction, attempt and test number from here, while the size serves to
        // judge the byte count and to word the notes.
        facts.request = ReceiveSpec{"c2l", 7, 10240, 2, false, 0, 5};
        facts.end = WaitOutcome::done();
        facts.saw_end = true;
        // The count from the sender's end line is kept apart from the bytes received here and from
        // the size asked for. The status rules compare all three, so a test that changes one of
        // them usually has to think of the others.
        facts.sender_count = 10240;
        facts.bytes = 10240;
        facts.digest = "0123456789abcdef";
        facts.timing.start = t0;
        facts.timing.first = at(1.0);
        facts.timing.first_len = 2048;
        facts.timing.last = at(5.0);
    }

    util::Instant at(double secs) const { return util::after(t0, secs); }
    Record make() const { return session::receiving_record(Role::Listener, facts); }
    // Gives nothing for an absent key, so a test can tell a field that was left out from one that
    // was written with an empty value.
    std::optional<std::string> field(const Record& record, const std::string& key) const {
        auto found = record.fields.find(key);
        if (found == record.fields.end()) return std::nullopt;
        return found->second;
    }

    // Has to be set before the constructor body runs, since at() adds to it there. As a member
    // with an initialiser it is.
    const util::Instant t0 = util::now();
    session::ReceiveFacts facts;
};

TEST_F(ReceivingRecord, CompleteTransferPassesWithItsMeasurements) {
    facts.rx_best = BitrateReport{7, 5100, false};
    facts.median_sn = 4.44;
    facts.timing.gap = 1.25;
    const Record record = make();
    EXPECT_EQ(record.test, 5);
    EXPECT_EQ(record.dir, "c2l");
    EXPECT_EQ(record.by, Role::Listener);
    EXPECT_EQ(record.att, 2u);
    EXPECT_EQ(record.status, Status::Pass);
    // "t" runs from the first piece to the last event, 5.0 - 1.0 = 4.0 s, and "tl" from the start,
    // 5.0 s. "bps" leaves out the first piece, whose own travel time is unknown: (10240 - 2048) /
    // 4.0 = 2048, which is bytes and not bits per second. The gap of 1.25 lies exactly between two
    // tenths and is printed as "1.2".
    const std::map<std::string, std::string> want{
        {"n", "10240"}, {"s", "0123456789abcdef"}, {"t", "4.0"}, {"bps", "2048"}, {"tl", "5.0"},
        {"gap", "1.2"}, {"lvl", "L7 5100"},        {"sn", "4.4"}};
    // Comparing the whole map also catches a field too many: a passing transfer of full size must
    // carry no "note".
    EXPECT_EQ(record.fields, want);
}

// Several facts can hold at once, so the order of the rules decides. The cases run from the
// strongest rule, a data mismatch, down to the plain pass, and some set two conditions on purpose
// to fix which one wins.
TEST_F(ReceivingRecord, StatusRulesFirstMatchWins) {
    struct Case {
        const char* what;
        std::function<void(session::ReceiveFacts&)> change;
        Status status;
        std::optional<std::string> note;
    };
    const std::vector<Case> cases = {
        {"mismatch beats an interruption",
         [](auto& f) {
             f.mismatch = 5000;
             f.end = WaitOutcome::interrupted();
         },
         Status::Fail, "the data differed from what was sent from byte 5000"},
        {"interrupted with nothing",
         [](auto& f) {
             f.end = WaitOutcome::interrupted();
             f.bytes = 0;
         },
         Status::Interrupted, "the link dropped with nothing received"},
        {"interrupted timed run",
         [](auto& f) {
             f.end = WaitOutcome::interrupted();
             // For a run of this size the note gives no "of N bytes", because the size is just a
             // ceiling and the clock ends the run. A sized run cut off at the same point reads
             // "4096 of 10240".
             f.request.size = session::kTimedRunSize;
             f.bytes = 4096;
         },
         Status::Interrupted, "4096 bytes received before the link dropped"},
        {"interrupted sized run",
         [](auto& f) {
             f.end = WaitOutcome::interrupted();
             f.bytes = 4096;
         },
         Status::Interrupted, "4096 of 10240 bytes received before the link dropped"},
        {"hung", [](auto& f) { f.end = WaitOutcome::hung(); }, Status::Fail,
         "no progress: 10240 bytes in 5 s, then nothing"},
        {"hung with nothing",
         [](auto& f) {
             f.end = WaitOutcome::hung();
             f.bytes = 0;
             // With no arrival there is no last time to subtract from, and the note has to fall
             // back to 0 s.
             f.timing.first.reset();
             f.timing.last.reset();
         },
         Status::Fail, "no progress: 0 bytes in 0 s, then nothing"},
        {"sync", [](auto& f) { f.end = WaitOutcome::sync("a malformed block header"); },
         Status::Fail, "the stream lost sync: a malformed block header"},
        {"stopped", [](auto& f) { f.end = WaitOutcome::gone("stopped"); }, Status::Interrupted,
         "this copy was stopped"},
        {"gone", [](auto& f) { f.end = WaitOutcome::gone("the modem closed the data port"); },
         Status::Fail, "the modem closed the data port"},
        {"moved on before the end line",
         [](auto& f) {
             f.end = WaitOutcome::unexpected("T");
             // Here the missing end line makes the strange verb a failure. In the next case the
             // end line was seen, so the same kind of outcome does not count and the byte counts
             // decide.
             f.saw_end = false;
         },
         Status::Fail, "the other station moved on (T) before the transfer ended"},
        {"count differs",
         [](auto& f) {
             f.bytes = 8192;
             f.end = WaitOutcome::unexpected("G");
         },
         Status::Fail, "received 8192 of the 10240 bytes sent"},
        {"time limit",
         [](auto& f) {
             f.bytes = 8192;
             // The sender says it stopped at 8192 and 8192 arrived, so nothing was lost although
             // 10240 were asked for. The status is a pass and the note tells of the shortfall.
             f.sender_count = 8192;
         },
         Status::Pass, "time limit: 8192 of 10240 bytes sent, all received intact"},
        {"timed run",
         [](auto& f) {
             f.request.size = session::kTimedRunSize;
             f.bytes = 8192;
             f.sender_count = 8192;
         },
         Status::Pass, "timed run: 8192 bytes sent, all received intact"},
        {"time limit on a transfer larger than a timed run",
         [](auto& f) {
             // The timed run is recognised by its exact size, 1073741824, and not by being at
             // least that large. Twice that gives 2147483648 and gets the wording of an ordinary
             // transfer that ran into its time limit.
             f.request.size = 2 * session::kTimedRunSize;
             f.bytes = 8192;
             f.sender_count = 8192;
         },
         Status::Pass, "time limit: 8192 of 2147483648 bytes sent, all received intact"},
        {"complete", [](auto&) {}, Status::Pass, std::nullopt},
    };
    // The cases change the facts in place. Starting each one from this copy keeps a change such as
    // a reset time from leaking into the next case.
    const session::ReceiveFacts base = facts;
    for (const Case& c : cases) {
        facts = base;
        c.change(facts);
        const Record record = make();
        EXPECT_EQ(record.status, c.status) << c.what;
        EXPECT_EQ(field(record, "note"), c.note) << c.what;
    }
}

TEST_F(ReceivingRecord, TimingFieldsOnlyWhenMade) {
    // A payload that came as one piece whose "E" line arrived with it: no "t", "bps" or "gap".
    facts.timing.first = at(2.0);
    // The first piece now is the whole payload, so no bytes are left to time after it: 10240 -
    // 10240 = 0. That is why "bps" stays away below even when "t" is there.
    facts.timing.first_len = 10240;
    facts.timing.last = at(2.0);
    Record record = make();
    EXPECT_EQ(field(record, "t"), std::nullopt);
    EXPECT_EQ(field(record, "bps"), std::nullopt);
    EXPECT_EQ(field(record, "gap"), std::nullopt);
    EXPECT_EQ(field(record, "tl"), "2.0");
    // The same piece with its "E" line later: "t" but still no "bps".
    facts.timing.last = at(3.5);
    record = make();
    EXPECT_EQ(field(record, "t"), "1.5");
    EXPECT_EQ(field(record, "bps"), std::nullopt);
    // Nothing arrived at all.
    facts.timing.first.reset();
    facts.timing.last.reset();
    facts.bytes = 0;
    record = make();
    EXPECT_EQ(field(record, "n"), "0");
    EXPECT_EQ(field(record, "tl"), std::nullopt);
    EXPECT_EQ(field(record, "t"), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// The session state against a fake modem: the tests script the modem's lines and the other
// station's protocol lines, and read what this station writes to the data port.

constexpr const char* kSid = "0a1b2c3d";

// Builds a listener's HF session in SetUp, saved under a directory of its own. Member order
// matters: state is declared last and so destroyed first, while the log, the directory, the event
// list its sink writes to and the modem are still alive.
class SessionOnFakeModem : public ::testing::Test {
 protected:
    void SetUp() override {
        auto station = StationState::connect(modem.address(), 5.0, log);
        ASSERT_TRUE(station.has_value()) << station.error();
        // This runs on the same thread after connect has returned, so connecting must not depend
        // on the modem having accepted yet.
        ASSERT_TRUE(modem.accept());
        // ABORT is answered with a disconnect as well as OK. The watchdog test relies on that:
        // after a reset the link really goes down and the next case can link afresh.
        modem.answer([](const std::string& command) -> std::vector<std::string> {
            if (command == "ABORT") return {"OK", "DISCONNECTED"};
            if (command == "CLEANTXBUFFER") return {"CLEANTXBUFFER BUFFEREMPTY"};
            return {"OK"};
        });
        SessionFile file;
        file.sid = kSid;
        file.role = Role::Listener;
        file.mode = Mode::Hf;
        state.emplace(std::move(*station), Config{}, std::move(file), dir.path() / "state",
                      ProgressSink([this](const ProgressEvent& event) { events.push_back(event); }),
                      StopFlag{}, Role::Listener);
    }

    // ASSERT_TRUE in a helper returns from the helper and not from the test. If the link does not
    // come up, the test is marked as failed but goes on.
    void link() {
        modem.send_line("CONNECTED B2BBB A1AAA 2300");
        ASSERT_TRUE(state->station.wait_link_up(util::deadline_in(5.0)));
    }

    // The next protocol line this station wrote, without its line feed; empty after 2 s.
    std::string written_line() {
        std::string line;
        for (;;) {
            const std::string byte = modem.read_data(1, 2.0);
            if (byte.empty() || byte == "\n") return line;
            line += byte;
        }
    }
    // Lines written within `secs`, until the data port stays quiet that long.
    std::vector<std::string> written_lines(double secs = 0.5) {
        std::vector<std::string> lines;
        std::string line;
        for (;;) {
            const std::string byte = modem.read_data(1, secs);
            if (byte.empty()) return lines;
            if (byte == "\n") {
                lines.push_back(line);
                line.clear();
            } else {
                line += byte;
            }
        }
    }
    void other_station_sends(const ProtoMessage& message) {
        modem.send_data(proto::to_line(message));
    }

    std::vector<std::string> log_lines() const {
        return log->lines_between(0, log->position(), EventLog::kMaxLines);
    }
    bool log_has(std::string_view text) const {
        return std::ranges::any_of(log_lines(), [text](const std::string& line) {
            return line.find(text) != std::string::npos;
        });
    }
    // The sink gets progress texts as well as records, in one list. This picks out the records and
    // keeps their order.
    std::vector<Record> emitted_records() const {
        std::vector<Record> records;
        for (const auto& event : events) {
            if (const auto* record = std::get_if<Record>(&event)) records.push_back(*record);
        }
        return records;
    }

    // A record as the other station would make it. The extra "n" field sets it apart from
    // own_record, whose wire form has no fields besides the attempt and session id.
    static Record caller_record(std::uint8_t test, std::string direction, std::uint32_t att = 1) {
        Record record = Record::make(test, std::move(direction), Role::Caller, att, Status::Pass);
        record.set_str("n", "1000");
        return record;
    }
    static Record own_record(std::uint8_t test, std::string direction, std::uint32_t att = 1,
                             Status status = Status::Pass) {
        return Record::make(test, std::move(direction), Role::Listener, att, status);
    }

    testing::FakeModem modem;
    EventLogPtr log = EventLog::make();
    testing::TempDir dir;
    std::vector<ProgressEvent> events;
    std::optional<SessionState> state;
};

TEST_F(SessionOnFakeModem, StartsWithTheSettingsOfTheMode) {
    EXPECT_EQ(state->current_settings, (ModemSettings{2300, 0, 0}));
    // Nothing has been heard from the other station yet, so its chat setting has to be unknown,
    // which is a value apart from both on and off.
    EXPECT_EQ(state->peer_settings.chat, ModemSettings::kChatUnknown);
    EXPECT_EQ(state->hello_settings.chat, ModemSettings::kChatUnknown);
    Config fm;
    fm.mode = Mode::Fm;
    // This takes the station out of the fixture's state, so nothing that needs its connection may
    // be called on that state for the rest of the test.
    SessionState fm_state(std::move(state->station), fm, SessionFile{}, dir.path(), ProgressSink{},
                          StopFlag{}, Role::Caller);
    EXPECT_EQ(fm_state.current_settings, (ModemSettings{0, 0, 0}));
}

TEST_F(SessionOnFakeModem, SendCarriesTheSessionIdInPlaceOfAnyOther) {
    // The message comes with another session's id. Were it kept, the other station would take the
    // line for one of another session and drop it, so send has to overwrite the field and not add
    // a second one.
    EXPECT_TRUE(state->send(ProtoMessage::make("G").arg_u8(5).with_str("sid", "ffffffff")));
    EXPECT_EQ(written_line(), "QM/1 G 5 sid=0a1b2c3d");
}

TEST_F(SessionOnFakeModem, NoteGoesToTheLogAndTheFrontEnd) {
    state->note("linking at 2300 Hz");
    EXPECT_TRUE(log_has(" # linking at 2300 Hz"));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<ProgressLog>(events[0]).text, "linking at 2300 Hz");
}

TEST_F(SessionOnFakeModem, SaveWritesTheFileAndReportsAFailureOnlyInTheLog) {
    state->save();
    EXPECT_TRUE(session::load_session(state->state_dir, kSid, Role::Listener).has_value());
    // A state directory that is a plain file cannot hold the session file.
    state->state_dir = dir.path() / "plain";
    // The state directory's path now names an ordinary file, which makes the save fail without
    // touching permissions. A failed save must not stop the session or reach the front end, hence
    // the log line and the empty event list.
    std::ofstream(state->state_dir) << "x";
    state->save();
    EXPECT_TRUE(log_has(" # cannot save the session file: "));
    EXPECT_TRUE(events.empty());
}

// A transcript is the part of the log since the test's mark, kept if a record of that test did not
// pass. Tests 5 to 8 cover a failure, two passes, a skip next to a pass, and a failure without a
// mark.
TEST_F(SessionOnFakeModem, TranscriptsOfTestsThatDidNotPass) {
    state->begin_test(5);
    log->append("#", "early line of test 5");
    state->begin_test(5);  // the later mark counts
    log->append("#", "late line of test 5");
    state->store_record(own_record(5, "c2l", 1, Status::Fail));
    state->keep_transcript(5);

    state->begin_test(6);
    log->append("#", "line of test 6");
    state->store_record(own_record(6, "c2l", 1, Status::Pass));
    state->store_record(caller_record(6, "c2l"));
    state->keep_transcript(6);

    state->begin_test(7);
    for (int i = 0; i < 5000; ++i)
        log->append("#", fmt::format("test 7 line {}", i));
    state->store_record(own_record(7, "c2l", 1, Status::Pass));
    state->store_record(own_record(7, "l2c", 1, Status::Skip));
    state->keep_transcript(7);

    state->store_record(own_record(8, "c2l", 1, Status::Interrupted));  // no mark
    state->keep_transcript(8);

    const auto& kept = state->file.transcripts;
    EXPECT_FALSE(kept.contains("6"));
    EXPECT_FALSE(kept.contains("8"));
    ASSERT_TRUE(kept.contains("5"));
    ASSERT_EQ(kept.at("5").size(), 1u);
    // The log puts a prefix in front of the appended text, so the tail of the line is compared.
    // Exactly one line is expected, which also means that storing the record adds none of its own.
    EXPECT_TRUE(kept.at("5").front().ends_with("# late line of test 5"));
    ASSERT_TRUE(kept.contains("7"));
    EXPECT_EQ(kept.at("7").size(), 2000u);
    EXPECT_TRUE(kept.at("7").front().ends_with("# test 7 line 3000"));
    EXPECT_TRUE(kept.at("7").back().ends_with("# test 7 line 4999"));
    // Reading the file back shows that the transcripts are written to disk and not just held in
    // memory.
    const auto saved = session::load_session(state->state_dir, kSid, Role::Listener);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->transcripts, kept);
}

TEST_F(SessionOnFakeModem, BeginTestClearsTheStationReadings) {
    // Leftovers of an earlier test. If they stayed, its signal readings and bit rates would go
    // into the next test's record and its queue target.
    state->station.sn = {1.0, 2.0};
    state->station.bitrates = {{1, 100, true}};
    state->station.buffer_max = 9000;
    const auto before = util::now();
    state->begin_test(3);
    EXPECT_TRUE(state->station.sn.empty());
    EXPECT_TRUE(state->station.bitrates.empty());
    EXPECT_EQ(state->station.buffer_max, 0u);
    ASSERT_TRUE(state->test_started.has_value());
    EXPECT_GE(*state->test_started, before);
    // The mark equals the log's current end, so lines written before the test began stay out of
    // its transcript.
    EXPECT_EQ(state->log_marks.at(3), log->position());
}

TEST_F(SessionOnFakeModem, MarkInterruptedSparesOwnRecordsOfTheAttempt) {
    // Attempt 2 already has a result for "c2l", while "x" has one from attempt 1 only. Marking
    // attempt 2 as interrupted must keep the first, may replace the second even though it passed,
    // and fills in "l2c", which has no record at all.
    state->store_record(own_record(5, "c2l", 2, Status::Fail));
    state->store_record(own_record(5, "x", 1, Status::Pass));
    state->mark_interrupted(5, 2, {"c2l", "l2c"}, "");
    const Ledger& ledger = state->file.ledger;
    EXPECT_EQ(ledger.get(RecordKey::make(5, "c2l", Role::Listener))->status, Status::Fail);
    const auto l2c = ledger.get(RecordKey::make(5, "l2c", Role::Listener));
    ASSERT_TRUE(l2c.has_value());
    EXPECT_EQ(l2c->status, Status::Interrupted);
    EXPECT_EQ(l2c->att, 2u);
    // An empty note text adds no "note" field, so the record does not carry an empty one.
    EXPECT_TRUE(l2c->fields.empty());
    // A lower attempt is replaced, and a note is kept when given.
    state->mark_interrupted(5, 2, {"x"}, "the link dropped during the test");
    const auto x = ledger.get(RecordKey::make(5, "x", Role::Listener));
    EXPECT_EQ(x->status, Status::Interrupted);
    EXPECT_EQ(x->fields.at("note"), "the link dropped during the test");
}

TEST_F(SessionOnFakeModem, StoreRecordSendsOnlyWhileLinkedAndEmitsOnlyChanges) {
    state->store_record(own_record(5, "c2l"));
    // Storing works without a link too: the record is kept and shown to the front end, and just
    // the sending is left out.
    EXPECT_EQ(emitted_records().size(), 1u);
    EXPECT_TRUE(written_lines(0.3).empty());  // no link: nothing sent
    link();
    state->store_record(own_record(5, "c2l"));  // unchanged: sent again, not emitted
    EXPECT_EQ(emitted_records().size(), 1u);
    EXPECT_EQ(written_line(), "QM/1 R 5 c2l l pass att=1 sid=0a1b2c3d");
}

TEST_F(SessionOnFakeModem, ReceiveStoresAndAnswersRecordsOfTheOtherStation) {
    link();
    const Record theirs = caller_record(5, "c2l");
    other_station_sends(theirs.to_message(kSid));
    EXPECT_TRUE(
        std::holds_alternative<NextItem::Handled>(state->receive(util::deadline_in(5.0)).value));
    EXPECT_EQ(state->file.ledger.get(RecordKey::of(theirs)), theirs);
    EXPECT_EQ(emitted_records(), std::vector<Record>{theirs});
    // The answer names the record by test, direction, role letter and attempt. The "c" is the role
    // of the record's maker and not of the station that answers.
    EXPECT_EQ(written_line(), "QM/1 A 5 c2l c att=1 sid=0a1b2c3d");
    // The same record again: answered, but neither saved anew nor emitted.
    other_station_sends(theirs.to_message(kSid));
    EXPECT_TRUE(
        std::holds_alternative<NextItem::Handled>(state->receive(util::deadline_in(5.0)).value));
    EXPECT_EQ(emitted_records().size(), 1u);
    EXPECT_EQ(written_line(), "QM/1 A 5 c2l c att=1 sid=0a1b2c3d");
    const auto saved = session::load_session(state->state_dir, kSid, Role::Listener);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->ledger.get(RecordKey::of(theirs)), theirs);
}

TEST_F(SessionOnFakeModem, ReceiveDropsEchoesBadAcknowledgementsAndOtherSessions) {
    link();
    // One receive call has to get past all of these. A dropped line ends the call neither with an
    // item nor with Handled, so the first thing returned is the "G" behind them.
    const std::vector<std::string> dropped = {
        "QM/1 R 5 c2l l pass att=1 sid=0a1b2c3d",  // an echo of this station's own role
        "QM/1 R 5 c2l c pass sid=0a1b2c3d",        // no attempt
        "QM/1 A 5 c2l sid=0a1b2c3d att=1",         // two arguments
        "QM/1 A 5 c2l x att=1 sid=0a1b2c3d",       // neither "c" nor "l"
        "QM/1 A 256 c2l c att=1 sid=0a1b2c3d",     // no test number
        "QM/1 A 5 c2l c sid=0a1b2c3d",             // no attempt
        "QM/1 T 6 att=1 sid=ffffffff",             // another session
    };
    for (const auto& line : dropped)
        modem.send_data(line + "\n");
    modem.send_data("QM/1 G 9\n");  // without a session id: this session's
    const NextItem next = state->receive(util::deadline_in(5.0));
    const auto* item = std::get_if<NextItem::Item>(&next.value);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(std::get<ProtoMessage>(item->item).verb, "G");
    EXPECT_TRUE(state->file.ledger.recs.empty());
    EXPECT_TRUE(state->file.ledger.acked.empty());
    EXPECT_TRUE(log_has(" # a line of another session: dropped"));
    EXPECT_TRUE(written_lines(0.3).empty());  // nothing was answered
}

TEST_F(SessionOnFakeModem, ReceiveHandsOnHellosOfAnySession) {
    link();
    // A hello starts or resumes a session, so its id may differ from the current one. It is the
    // exception to the rule that lines with another id are dropped, and the caller of receive has
    // to look at the id.
    modem.send_data("QM/1 H sid=ffffffff\n");
    const NextItem next = state->receive(util::deadline_in(5.0));
    const auto* item = std::get_if<NextItem::Item>(&next.value);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(std::get<ProtoMessage>(item->item).sid(), "ffffffff");
}

TEST_F(SessionOnFakeModem, AcknowledgementsAreTakenAndSavedEvenWhenKnown) {
    link();
    state->store_record(own_record(5, "c2l"));
    written_lines(0.3);
    for (int round = 0; round < 2; ++round) {
        // With the file gone, its return proves that this very acknowledgement caused a save. The
        // second round does the same with an acknowledgement that is already known.
        std::filesystem::remove(state->state_dir /
                                session::session_file_name(kSid, Role::Listener));
        // The plus sign is deliberate: the test number is parsed as a number, so "+5" matches the
        // record of test 5.
        modem.send_data("QM/1 A +5 c2l l att=1 sid=0a1b2c3d\n");
        EXPECT_TRUE(std::holds_alternative<NextItem::Handled>(
            state->receive(util::deadline_in(5.0)).value));
        EXPECT_TRUE(state->file.ledger.is_acked(own_record(5, "c2l")));
        EXPECT_TRUE(session::load_session(state->state_dir, kSid, Role::Listener).has_value())
            << "round " << round;
    }
    // Only unacknowledged own records are sent again.
    state->store_record(own_record(6, "l2c"));
    state->store_record(caller_record(7, "c2l"));
    written_lines(0.3);
    state->resend_unacked();
    EXPECT_EQ(written_lines(), std::vector<std::string>{"QM/1 R 6 l2c l pass att=1 sid=0a1b2c3d"});
}

TEST_F(SessionOnFakeModem, InventoryIsAnsweredWithTheMissingOwnRecords) {
    // Stored before the link is up, so nothing is sent yet and the port holds just the answers to
    // the inventories.
    state->store_record(own_record(5, "c2l"));
    state->store_record(own_record(10, "l2c"));
    state->store_record(caller_record(5, "c2l"));
    link();
    const std::string all = state->file.ledger.inventory();
    // An inventory with one entry, made of the record's key and digest. The other station thus has
    // test 10 but not test 5, and only test 5 may be sent.
    const std::string have_first = fmt::format(
        "{}~1:{}", RecordKey::of(own_record(10, "l2c")).text(), own_record(10, "l2c").digest());
    struct Case {
        std::optional<std::string> have;
        std::vector<std::string> sent;
    };
    const Case cases[] = {
        {std::nullopt,
         {"QM/1 R 10 l2c l pass att=1 sid=0a1b2c3d", "QM/1 R 5 c2l l pass att=1 sid=0a1b2c3d"}},
        {all, {}},
        {have_first, {"QM/1 R 5 c2l l pass att=1 sid=0a1b2c3d"}},
    };
    for (const Case& c : cases) {
        ProtoMessage inv = ProtoMessage::make("INV").with_str("sid", kSid);
        if (c.have) inv.with_str("have", *c.have);
        other_station_sends(inv);
        // The inventory is not handed on: receive keeps waiting until its deadline.
        EXPECT_TRUE(std::holds_alternative<NextItem::Timeout>(
            state->receive(util::deadline_in(0.5)).value));
        EXPECT_EQ(written_lines(), c.sent) << c.have.value_or("(no have)");
    }
}

TEST_F(SessionOnFakeModem, WaitsPutOtherLinesAsideInOrder) {
    link();
    modem.send_data("QM/1 G 1\nQM/1 T 2\n");
    // Neither line is wanted, so the wait runs to its deadline. The lines must not be lost, since
    // a later step may be waiting for them: they go to pending in the order they arrived.
    auto got = state->await_verbs({"SA"}, util::deadline_in(0.5));
    EXPECT_EQ(std::get<WaitOutcome>(got), WaitOutcome::hung());
    ASSERT_EQ(state->pending.size(), 2u);
    EXPECT_EQ(state->pending[0].verb, "G");
    EXPECT_EQ(state->pending[1].verb, "T");
    // A queued answer is taken before anything is received.
    state->pending.push_back(ProtoMessage::make("SA"));
    modem.send_data("QM/1 SA 9\n");
    got = state->await_verbs({"SA", "X"}, util::deadline_in(5.0));
    // Two "SA" messages exist at this point, and the one without arguments is the queued one. "SA
    // 9" must still be unread, and taking the queued one leaves "G" and "T" in place.
    EXPECT_TRUE(std::get<ProtoMessage>(got).args.empty());
    EXPECT_EQ(state->pending.size(), 2u);
    // A stream error ends both waits with Sync, though receive hands it on.
    modem.send_data("garbage\n");
    const NextItem next = state->receive(util::deadline_in(5.0));
    // The "SA 9" arrives first, then the error.
    EXPECT_NE(std::get_if<NextItem::Item>(&next.value), nullptr);
    got = state->await_verbs({"SA"}, util::deadline_in(5.0));
    EXPECT_EQ(std::get<WaitOutcome>(got).kind, WaitOutcome::Kind::Sync);
}

TEST_F(SessionOnFakeModem, AwaitRecordEndsWhenTheRecordArrives) {
    link();
    // The key leaves out the attempt, which is why await_record takes it as a separate argument.
    // The first record matches the key with attempt 1 and must not end a wait for attempt 2, while
    // the unrelated "T" between the two is put aside.
    const RecordKey key = RecordKey::make(5, "c2l", Role::Caller);
    other_station_sends(caller_record(5, "c2l", 1).to_message(kSid));
    other_station_sends(ProtoMessage::make("T").arg_u8(6));
    other_station_sends(caller_record(5, "c2l", 2).to_message(kSid));
    EXPECT_EQ(state->await_record(key, 2, util::deadline_in(5.0)), WaitOutcome::done());
    ASSERT_EQ(state->pending.size(), 1u);
    EXPECT_EQ(state->pending[0].verb, "T");
    EXPECT_EQ(state->await_record(key, 3, util::deadline_in(0.3)), WaitOutcome::hung());
    modem.send_line("DISCONNECTED");
    EXPECT_EQ(state->await_record(key, 3, util::deadline_in(5.0)), WaitOutcome::interrupted());
}

TEST_F(SessionOnFakeModem, StopFlagEndsAWaitAtOnce) {
    link();
    modem.send_data("QM/1 G 1\n");
    // The flag is set after a line was sent that would satisfy both waits. Stopping has to win, so
    // the flag is looked at before a line is handed on.
    state->stop.set();
    const NextItem next = state->receive(util::deadline_in(5.0));
    EXPECT_EQ(next, (NextItem{NextItem::Closed{"stopped"}}));
    EXPECT_EQ(state->await_verbs({"G"}, util::deadline_in(5.0)),
              (std::variant<ProtoMessage, WaitOutcome>(WaitOutcome::gone("stopped"))));
}

TEST_F(SessionOnFakeModem, SilenceWatchdogResetsALinkQuietTooLong) {
    struct Case {
        std::optional<std::uint32_t> limit;
        Mode mode;
        double quiet;
        bool reset;
    };
    // Without a configured limit the mode decides: on HF 119 s is still tolerated and 125 s is
    // not, while on FM 95 s is already too long. A configured limit of 30 s replaces that default.
    const Case cases[] = {
        {std::nullopt, Mode::Hf, 119.0, false},
        {std::nullopt, Mode::Hf, 125.0, true},
        {std::nullopt, Mode::Fm, 95.0, true},
        {30, Mode::Hf, 29.0, false},
        {30, Mode::Hf, 35.0, true},
    };
    for (const Case& c : cases) {
        link();
        // Has to come after linking and before the clocks are set back, so that what is checked
        // below was emitted by this case's receive alone.
        events.clear();
        state->config.link_silence_secs = c.limit;
        state->config.mode = c.mode;
        const util::Instant past = util::after(util::now(), 0.0) - util::seconds(c.quiet);
        // The newest of these times has to count. The others lie 10 s and 20 s further back: if
        // one of them were used, the case with 119 s would look like 129 s or more and reset a
        // healthy link.
        state->last_heard = past;
        state->station.heard_at = past - util::seconds(10);
        state->station.connected_at = past - util::seconds(20);
        state->station.buffer_at.reset();
        // The modem remembers the commands of earlier cases too, so a reset shows as a rise in the
        // number of ABORTs and not as their presence.
        const auto aborts_before = std::ranges::count(modem.commands(), std::string("ABORT"));
        // After a reset the link is down once the late-data time after DISCONNECTED has passed.
        const NextItem next = state->receive(util::deadline_in(c.reset ? 3.0 : 0.3));
        const auto aborts = std::ranges::count(modem.commands(), std::string("ABORT"));
        EXPECT_EQ(aborts > aborts_before, c.reset) << c.quiet;
        if (c.reset) {
            EXPECT_EQ(next, NextItem{NextItem::LinkDown{}});
            ASSERT_FALSE(events.empty());
            EXPECT_EQ(std::get<ProgressLog>(events[0]).text,
                      fmt::format("nothing heard from the caller for {:.0f} s while linked: "
                                  "resetting the modem",
                                  c.quiet));
        } else {
            EXPECT_EQ(next, NextItem{NextItem::Timeout{}});
            EXPECT_TRUE(events.empty());
        }
    }
}

// Items that keep arriving (a peer that sends faster than this station drops them) must not
// hold a wait past its deadline: each wait below starts at its deadline with a long queue of
// items it does not want in front of one it would take.
TEST_F(SessionOnFakeModem, QueuedUnwantedItemsDoNotHoldAWaitPastItsDeadline) {
    link();
    // Fills the inbox directly, which avoids any delay on the wire: all 1001 items are there when
    // the wait begins. The wanted item is last, so a wait that checks its deadline only when the
    // inbox is empty would reach it and return it.
    const auto queue = [this](const ProtoItem& unwanted, const ProtoItem& wanted) {
        state->station.inbox.clear();
        for (int i = 0; i < 1000; ++i)
            state->station.inbox.emplace_back(unwanted, util::now());
        state->station.inbox.emplace_back(wanted, util::now());
    };
    const ProtoMessage other_session = ProtoMessage::make("G").with_str("sid", "ffffffff");
    const ProtoMessage ours = ProtoMessage::make("G");

    queue(other_session, ours);
    EXPECT_EQ(state->receive(util::now()), NextItem{NextItem::Timeout{}});

    queue(ProtoMessage::make("X"), ProtoMessage::make("SA"));
    EXPECT_EQ(state->await_verbs({"SA"}, util::now()),
              (std::variant<ProtoMessage, WaitOutcome>(WaitOutcome::hung())));
    // Messages the wait skipped have been put aside here. They have to go, or the next wait would
    // start with leftovers of this one.
    state->pending.clear();

    const Record theirs = Record::make(5, "c2l", Role::Caller, 1, Status::Pass);
    queue(ProtoMessage::make("X"), theirs.to_message(kSid));
    EXPECT_EQ(state->await_record(RecordKey::of(theirs), 1, util::now()), WaitOutcome::hung());
    state->pending.clear();

    // Acknowledgements are dealt with inside receive, which answers Handled for each.
    const ProtoMessage ack =
        ProtoMessage::make("A").arg_u8(5).arg_str("c2l").arg_str("l").with_u32("att", 1);
    queue(ack, ProtoMessage::make("SA"));
    EXPECT_EQ(state->await_verbs({"SA"}, util::now()),
              (std::variant<ProtoMessage, WaitOutcome>(WaitOutcome::hung())));
    queue(ack, theirs.to_message(kSid));
    EXPECT_EQ(state->await_record(RecordKey::of(theirs), 1, util::now()), WaitOutcome::hung());
    // Block pieces, which a wait for lines drops.
    queue(ProtoBlock{"l2c", {1, 2, 3}, 9}, ProtoMessage::make("SA"));
    EXPECT_EQ(state->await_verbs({"SA"}, util::now()),
              (std::variant<ProtoMessage, WaitOutcome>(WaitOutcome::hung())));

    // With size 0 and "sent=0" this end line would complete the transfer at once if it were
    // reached. The pieces in front belong to test 9 in the other direction, so they must not count
    // as progress either.
    queue(ProtoBlock{"l2c", {1, 2, 3}, 9},
          ProtoMessage::make("E").arg_u8(5).arg_str("c2l").with_u64("sent", 0));
    const TransferResult result = state->transfer(
        std::nullopt, ReceiveSpec{"c2l", 1, 0, 1, false, 0, 5}, std::nullopt, util::now());
    EXPECT_EQ(result.end, WaitOutcome::hung());
}

// Makes the bytes a transfer with the same seed sends or expects. Both sides derive the payload
// from the seed, so a test can compare every byte without the data being passed around.
std::string payload_bytes(std::uint64_t seed, std::size_t size) {
    std::string bytes(size, '\0');
    PayloadGenerator(seed, 0).fill(std::as_writable_bytes(std::span(bytes)));
    return bytes;
}

TEST_F(SessionOnFakeModem, SenderKeepsTheModemQueueAtItsTarget) {
    link();
    // Written by the sender thread and read after join, which is all the ordering it needs.
    // Between starting the thread and joining it the test uses EXPECT and not ASSERT: returning
    // early would destroy a joinable std::thread, and that ends the program.
    TransferResult result;
    std::thread sender([&] {
        result = state->transfer(SendSpec{"c2l", 42, 10240, 60, 0, 5}, std::nullopt, std::nullopt,
                                 util::deadline_in(20));
    });
    const std::string payload = payload_bytes(42, 10240);
    // Without BITRATE reports a 2300 Hz session keeps 2500 bytes queued: one block at a time
    // until the modem reports its buffer.
    EXPECT_EQ(modem.read_data(18 + 4096), "QM/1 D 5 c2l 4096\n" + payload.substr(0, 4096));
    EXPECT_EQ(modem.read_data(1, 0.6), "");
    modem.send_line("BUFFER 0");
    EXPECT_EQ(modem.read_data(18 + 4096), "QM/1 D 5 c2l 4096\n" + payload.substr(4096, 4096));
    EXPECT_EQ(modem.read_data(1, 0.6), "");
    // The last block leaves the queue below the target, so the end line follows at once.
    modem.send_line("BUFFER 0");
    // The rest is 10240 - 2 * 4096 = 2048 bytes. With its header that makes 2066, still under
    // 2500, so no further BUFFER line is needed before the end line.
    EXPECT_EQ(modem.read_data(18 + 2048), "QM/1 D 5 c2l 2048\n" + payload.substr(8192));
    EXPECT_EQ(written_line(), "QM/1 E 5 c2l sent=10240 sid=0a1b2c3d");
    sender.join();
    EXPECT_EQ(result.end, WaitOutcome::done());
    EXPECT_EQ(result.sent, 10240u);
    EXPECT_FALSE(result.cut_short);
}

// The queued bytes must not wrap round when the modem reports a buffer near the top of the range
// and this station then writes an answer line.
TEST_F(SessionOnFakeModem, HugeReportedBufferHoldsTheSending) {
    link();
    TransferResult result;
    std::thread sender([&] {
        result = state->transfer(SendSpec{"c2l", 42, 10240, 60, 0, 5}, std::nullopt, std::nullopt,
                                 util::deadline_in(3));
    });
    EXPECT_EQ(modem.read_data(18 + 4096).size(), 18u + 4096u);
    // This is 2^64 - 1. The answer below takes 34 bytes with its line feed, and a plain 64-bit sum
    // would come to 33, far under the target, so the sender would wrongly go on.
    modem.send_line("BUFFER 18446744073709551615");
    // The BUFFER line and the record do not travel together. The pause lets the sender take in the
    // huge value first, so that the answer's bytes are added on top of it.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    other_station_sends(caller_record(5, "c2l").to_message(kSid));
    EXPECT_EQ(written_line(), "QM/1 A 5 c2l c att=1 sid=0a1b2c3d");
    EXPECT_EQ(modem.read_data(1, 1.0), "");  // no further block
    sender.join();
    // Being held back until the deadline is reported as hung, with only the one block that went
    // out counted as sent.
    EXPECT_EQ(result.end, WaitOutcome::hung());
    EXPECT_EQ(result.sent, 4096u);
}

TEST_F(SessionOnFakeModem, ReceiverTakesOnlyItsOwnBlocksAndEndLine) {
    link();
    const std::string payload = payload_bytes(42, 5000);
    modem.send_data("QM/1 D 5 c2l 3000\n" + payload.substr(0, 3000));
    // Block data has no line feed after it, so the next header follows straight on. The receiver
    // must read exactly the announced 4 bytes even of a block it does not want, or it would lose
    // its place in the stream.
    modem.send_data("QM/1 D 5 l2c 4\nxxxxQM/1 D 6 c2l 4\nyyyy");  // other direction, test
    modem.send_data("QM/1 D 5 c2l 2000\n" + payload.substr(3000));
    // End lines with the wrong direction, the wrong test and missing parts. If one of the first
    // two were taken, the transfer would end too early or on another test's count.
    modem.send_data("QM/1 E 5 l2c sent=5000\nQM/1 E 6 c2l sent=5000\nQM/1 E 5\n");
    modem.send_data("QM/1 E +5 c2l sent=5000 sid=0a1b2c3d\n");
    const TransferResult result =
        state->transfer(std::nullopt, ReceiveSpec{"c2l", 42, 5000, 3, false, 0, 5}, std::nullopt,
                        util::deadline_in(10));
    EXPECT_EQ(result.end, WaitOutcome::done());
    ASSERT_TRUE(result.record.has_value());
    const Record& record = *result.record;
    EXPECT_EQ(record.status, Status::Pass) << record.fields.at("note");
    EXPECT_EQ(record.att, 3u);
    EXPECT_EQ(record.fields.at("n"), "5000");
    const util::Sha256Digest digest = util::sha256(payload);
    // The record carries the first 8 bytes of the SHA-256 as 16 lower-case hex digits, taken over
    // the wanted payload alone. Bytes from the foreign blocks would change it.
    EXPECT_EQ(record.fields.at("s"), ledger::hex_lower(std::span(digest).first(8)));
    // The foreign end lines are dropped and not put aside, so no later wait can find them.
    EXPECT_TRUE(state->pending.empty());
}

// A block that waited in the inbox while the transfer was set up moves the start of "tl" back to
// the earlier of its arrival and the test's start.
TEST_F(SessionOnFakeModem, EarlyBlocksMoveTheStartBack) {
    link();
    const std::string payload = payload_bytes(42, 8);
    const std::vector<std::uint8_t> bytes(payload.begin(), payload.end());
    struct Case {
        std::optional<double> test_started;  // seconds before now
        const char* tl;
    };
    const Case cases[] = {{10.0, "6.0"}, {std::nullopt, "1.0"}, {2.0, "1.0"}};
    for (const Case& c : cases) {
        const util::Instant t0 = util::now();
        state->test_started.reset();
        if (c.test_started) state->test_started = t0 - util::seconds(*c.test_started);
        // Together with the two items added below this makes the inbox the whole input of the
        // case. The arrival times stored with the items are used, not the time transfer takes them
        // out, which is why "t" is 1.0 although the call returns almost at once.
        state->station.inbox.clear();
        state->station.inbox.emplace_back(ProtoBlock{"c2l", bytes, 5}, t0 - util::seconds(5));
        state->station.inbox.emplace_back(
            ProtoMessage::make("E").arg_u8(5).arg_str("c2l").with_u64("sent", 8),
            t0 - util::seconds(4));
        const TransferResult result =
            state->transfer(std::nullopt, ReceiveSpec{"c2l", 42, 8, 1, false, 0, 5}, std::nullopt,
                            util::deadline_in(5));
        ASSERT_TRUE(result.record.has_value());
        EXPECT_EQ(result.record->status, Status::Pass);
        EXPECT_EQ(result.record->fields.at("t"), "1.0");
        EXPECT_EQ(result.record->fields.at("tl"), c.tl) << c.test_started.value_or(-1);
        EXPECT_FALSE(result.record->fields.contains("bps"));  // one piece: no rate
    }
}

}  // namespace
}  // namespace quillmere
