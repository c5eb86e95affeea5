#include "session.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "session_transfer.hpp"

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
    EXPECT_EQ(session::utc_timestamp().size(), 20u);
}

TEST(WaitOutcomeText, NamesTheVariantAndQuotesItsText) {
    EXPECT_EQ(WaitOutcome::done().to_text(), "Done");
    EXPECT_EQ(WaitOutcome::interrupted().to_text(), "Interrupted");
    EXPECT_EQ(WaitOutcome::hung().to_text(), "Hung");
    EXPECT_EQ(WaitOutcome::unexpected("T").to_text(), "Unexpected(\"T\")");
    EXPECT_EQ(WaitOutcome::sync("a \"b\" \\ c\n\r\t").to_text(),
              "Sync(\"a \\\"b\\\" \\\\ c\\n\\r\\t\")");
    EXPECT_EQ(WaitOutcome::gone("stopped").to_text(), "Gone(\"stopped\")");
    EXPECT_TRUE(WaitOutcome::gone("stopped").is_stopped());
    EXPECT_FALSE(WaitOutcome::gone("the modem closed the data port").is_stopped());
}

TEST(ModemSettingsFromMessage, ReadsEachFieldOrKeepsTheCurrentValue) {
    const ModemSettings current{2300, ModemSettings::kCompText, ModemSettings::kChatUnknown};
    struct Case {
        std::vector<std::pair<std::string, std::string>> fields;
        ModemSettings want;
    };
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

TEST(BufferTarget, TenSecondsOfTheBestTransmitRateWithinBounds) {
    const BitrateReport rx_fast{9, 48000, false};
    struct Case {
        std::vector<BitrateReport> reports;
        Mode mode;
        std::uint32_t bw;
        std::uint64_t want;
    };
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
    const std::vector<BitrateReport> reports{{3, 2000, false}, {3, 2000, true}, {2, 9000, false}};
    EXPECT_EQ(session::best_bitrate(reports, false), (BitrateReport{3, 2000, false}));
    EXPECT_EQ(session::best_bitrate(reports, true), (BitrateReport{3, 2000, true}));
    EXPECT_EQ(session::best_bitrate({}, true), std::nullopt);
}

// The receiving record's status rules and timing fields, from the facts a transfer gathered.
class ReceivingRecord : public ::testing::Test {
 protected:
    ReceivingRecord() {
        facts.spec = ReceiveSpec{"c2l", 7, 10240, 2, false, 0, 5};
        facts.end = WaitOutcome::done();
        facts.saw_end = true;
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
    std::optional<std::string> field(const Record& record, const std::string& key) const {
        auto found = record.fields.find(key);
        if (found == record.fields.end()) return std::nullopt;
        return found->second;
    }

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
    const std::map<std::string, std::string> want{
        {"n", "10240"}, {"s", "0123456789abcdef"}, {"t", "4.0"}, {"bps", "2048"}, {"tl", "5.0"},
        {"gap", "1.2"}, {"lvl", "L7 5100"},        {"sn", "4.4"}};
    EXPECT_EQ(record.fields, want);
}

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
             f.spec.size = kTimedRunSize;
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
             f.sender_count = 8192;
         },
         Status::Pass, "time limit: 8192 of 10240 bytes sent, all received intact"},
        {"timed run",
         [](auto& f) {
             f.spec.size = kTimedRunSize;
             f.bytes = 8192;
             f.sender_count = 8192;
         },
         Status::Pass, "timed run: 8192 bytes sent, all received intact"},
        {"complete", [](auto&) {}, Status::Pass, std::nullopt},
    };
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

}  // namespace
}  // namespace quillmere
