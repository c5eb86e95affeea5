/*
 * Checks how one station's CQ or KISS frame, listened for by the other, turns into a verdict. A
 * sender's report and a listening result go into judge, and the record that comes out carries
 * status, note and measurements. Tables feed judge with hand-made results; two fixtures produce
 * real ones by running listen_cq and listen_kiss against a fake modem and a loopback socket. The
 * rest covers the parts underneath: matching calls and frames, reading the report from its line,
 * keeping within the line limit, and working out the times.
 */
#include "offlink.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "hello_fields.hpp"
#include "support/fake_modem.hpp"
#include "support/loopback.hpp"

namespace quillmere {
namespace {

// tx stays unset, so a record judged from this report has no tx field unless the test sets one.
OfflinkReport sent_report(bool acc, bool keyed, bool stuck, std::string reply = "OK") {
    OfflinkReport report;
    report.reply = std::move(reply);
    report.what = "A1AAA";
    report.acc = acc;
    report.keyed = keyed;
    report.stuck = stuck;
    return report;
}

ListenResult heard(std::optional<std::string> note = std::nullopt) {
    ListenResult result;
    result.heard = "CQFRAME A1AAA 500";
    result.note = std::move(note);
    return result;
}

ListenResult not_heard(std::vector<std::string> others = {}) {
    ListenResult result;
    result.others = std::move(others);
    return result;
}

// A set error means that listening itself was not possible, which judge treats differently from
// hearing nothing.
ListenResult cannot_listen(std::string error) {
    ListenResult result;
    result.error = std::move(error);
    return result;
}

// The rows fix the order of precedence. A heard frame decides first, even without a report, and
// only a stuck transmitter turns it into a failure. Next comes a sender that refused or has no
// port, then a failure to listen here, then a missing report, and last the details of a frame that
// was not heard. So with WRONG from the sender and an error here the note names the sender, but
// with no reply from the sender and an error here it names this station.
TEST(OfflinkJudge, TakesTheFirstVerdictRowThatApplies) {
    // WRONG is an answer and leads to Skip; silence, as in "no reply", leads to Fail. The rows
    // test this on both the sending and the listening side.
    const std::string kLineRefused = "LISTEN CQ answered WRONG";
    struct Case {
        const char* name;
        OfflinkKind kind;
        std::optional<OfflinkReport> report;
        ListenResult listened;
        Status status;
        std::string note;  // empty: no note field
    };
    const Case cases[] = {
        {"heard but stuck", OfflinkKind::Cq, sent_report(true, true, true), heard(), Status::Fail,
         "heard, but the sender's transmitter stayed keyed"},
        {"heard", OfflinkKind::Cq, sent_report(true, true, false), heard(), Status::Pass, ""},
        {"heard without a report", OfflinkKind::Cq, std::nullopt, heard("a remark"), Status::Pass,
         "a remark"},
        {"nothing at all", OfflinkKind::Cq, std::nullopt, not_heard(), Status::Fail,
         "not heard, and the sender's report did not arrive"},
        {"sender refused", OfflinkKind::Cq, sent_report(false, false, false, "WRONG"), not_heard(),
         Status::Skip, "the sending modem answered CQFRAME with WRONG"},
        {"sender refused kiss", OfflinkKind::Kiss, sent_report(false, false, false, "WRONG"),
         not_heard(), Status::Skip, "the sending modem answered the KISS frame with WRONG"},
        {"sender has no port", OfflinkKind::Kiss,
         sent_report(false, false, false, "no KISS port at \"127.0.0.1:1\""), not_heard(),
         Status::Skip, "the sending station has no KISS port at \"127.0.0.1:1\""},
        {"sender refused, also cannot hear", OfflinkKind::Cq,
         sent_report(false, false, false, "WRONG"), cannot_listen(kLineRefused), Status::Skip,
         "the sending modem answered CQFRAME with WRONG"},
        {"not sent", OfflinkKind::Cq, sent_report(false, false, false, "no reply"), not_heard(),
         Status::Fail, "not sent: no reply"},
        {"not sent, cannot hear", OfflinkKind::Cq, sent_report(false, false, false, "no reply"),
         cannot_listen("LISTEN CQ answered no reply"), Status::Fail,
         "this station cannot hear it: LISTEN CQ answered no reply"},
        {"cq refused here", OfflinkKind::Cq, sent_report(true, true, false),
         cannot_listen(kLineRefused), Status::Skip,
         "this station cannot hear it: LISTEN CQ answered WRONG"},
        {"cq silent here", OfflinkKind::Cq, std::nullopt,
         cannot_listen("LISTEN CQ answered no reply"), Status::Fail,
         "this station cannot hear it: LISTEN CQ answered no reply"},
        {"no kiss port here", OfflinkKind::Kiss, sent_report(true, true, false, "sent"),
         cannot_listen("no KISS port at \"x\" (refused)"), Status::Skip,
         "this station cannot hear it: no KISS port at \"x\" (refused)"},
        {"accepted, not keyed", OfflinkKind::Kiss, sent_report(true, false, false, "sent"),
         not_heard(), Status::Fail,
         "the sending modem accepted the KISS frame but did not transmit"},
        {"stuck, not heard", OfflinkKind::Cq, sent_report(true, true, true), not_heard(),
         Status::Fail, "the sending modem's transmitter stayed keyed"},
        {"only others", OfflinkKind::Cq, sent_report(true, true, false),
         not_heard({"K1ZZZ", "K2YYY"}), Status::Fail,
         "sent, but only other transmissions were heard (K1ZZZ, K2YYY)"},
        {"sent, not heard", OfflinkKind::Cq, sent_report(true, true, false), not_heard(),
         Status::Fail, "sent, but not heard"},
    };
    for (const Case& c : cases) {
        const Record record =
            offlink::judge(c.kind, "c2l", Role::Listener, 2, c.report, c.listened);
        EXPECT_EQ(record.status, c.status) << c.name;
        const auto note = record.fields.find("note");
        EXPECT_EQ(note == record.fields.end() ? "" : note->second, c.note) << c.name;
        EXPECT_EQ(record.test, c.kind == OfflinkKind::Kiss ? 15 : 16) << c.name;
        EXPECT_EQ(record.dir, "c2l") << c.name;
        EXPECT_EQ(record.by, Role::Listener) << c.name;
        EXPECT_EQ(record.att, 2u) << c.name;
    }
}

// 1.26 is written as 1.3, -3.04 as -3.0 and 12.349 as 12.3. Other stations are listed even when
// the expected frame was heard, and a pass without a remark has no note field.
TEST(OfflinkJudge, CarriesTheMeasurementsWithOneDecimal) {
    OfflinkReport report = sent_report(true, true, false);
    report.tx = 1.26;
    ListenResult listened = heard();
    listened.sn = -3.04;
    listened.t = 12.349;
    listened.others = {"K1ZZZ", "K2YYY"};
    const Record cq = offlink::judge(OfflinkKind::Cq, "l2c", Role::Caller, 1, report, listened);
    const std::map<std::string, std::string> want = {{"others", "K1ZZZ,K2YYY"},
                                                     {"reply", "OK"},
                                                     {"rx", "CQFRAME A1AAA 500"},
                                                     {"sn", "-3.0"},
                                                     {"t", "12.3"},
                                                     {"tx", "1.3"}};
    EXPECT_EQ(cq.fields, want);

    // Missing measurements and an empty reply leave no fields behind. What was heard goes under n
    // for KISS and under rx for CQ.
    listened = ListenResult{};
    listened.heard = "33";
    report.reply.clear();
    report.tx.reset();
    const Record kiss = offlink::judge(OfflinkKind::Kiss, "l2c", Role::Caller, 1, report, listened);
    EXPECT_EQ(kiss.fields, (std::map<std::string, std::string>{{"n", "33"}}));
}

// Bytes of the "R" line that carries `record`, without its line feed.
std::size_t record_line_bytes(const Record& record) {
    return proto::to_line(record.to_message("5e551011")).size() - 1;
}

// The longest reply a station can put in its "X" line: a line of `unit` repeated up to the
// limit, read back as the receiving station reads it.
OfflinkReport report_at_the_line_limit(std::string_view unit, bool acc) {
    std::string line = "QM/1 X 15 acc=" + std::string(acc ? "1" : "0") + " keyed=0 reply=";
    // Only whole units are added, so an escape such as %FF is never split at the limit.
    while (line.size() + unit.size() <= proto::kMaxLineBytes)
        line += unit;
    const auto message = proto::parse_line(line);
    if (!message) throw std::runtime_error("the report line did not parse");
    return OfflinkReport::from_message(*message);
}

// The reply of the other station's report goes into the record twice (field and note); the
// longest one it can send must still leave the record's line readable.
TEST(OfflinkRecordLine, ALongReplyInTheOtherStationsReportIsCut) {
    // The first three rows have acc=0, where the note repeats the reply. The last has acc=1 with
    // keyed=0, so judge says that the modem did not transmit, and the reply stands only in its own
    // field.
    const struct Case {
        const char* name;
        std::string_view unit;
        bool acc;
    } cases[] = {
        {"letters, not sent", "x", false},
        {"invalid bytes, not sent", "%FF", false},
        {"no KISS port", "no%20KISS%20port%20at%20", false},
        {"letters, sent and not heard", "x", true},
    };
    for (const Case& c : cases) {
        const OfflinkReport report = report_at_the_line_limit(c.unit, c.acc);
        // The three extra bytes are the dots that mark the cut.
        EXPECT_LE(report.reply.size(), offlink::kMaxReportReplyBytes + 3) << c.name;
        EXPECT_TRUE(report.reply.ends_with("...")) << c.name;
        ListenResult listened = not_heard();
        const Record record =
            offlink::judge(OfflinkKind::Kiss, "c2l", Role::Listener, 1, report, listened);
        EXPECT_LE(record_line_bytes(record), proto::kMaxLineBytes) << c.name;
        EXPECT_EQ(record.fields.at("reply"), report.reply) << c.name;
    }
    // A reply within the bound is taken as it came.
    const std::string honest(offlink::kMaxReportReplyBytes, 'y');
    EXPECT_EQ(OfflinkReport::from_message(ProtoMessage::make("X").with_str("reply", honest)).reply,
              honest);
}

// A station listening for the other station's KISS frame on a busy channel: a fake modem, and
// a loopback server that plays the modem's KISS port and sends frames of other stations.
class KissListening : public ::testing::Test {
 protected:
    // Both connections are opened from this side first and accepted afterwards, in one thread. The
    // accepted KISS socket is kept, as it is the end from which the test sends frames.
    void SetUp() override {
        auto station = StationState::connect(modem_.address(), 5.0, EventLog::make());
        ASSERT_TRUE(station) << station.error();
        ASSERT_TRUE(modem_.accept());
        station_.emplace(std::move(*station));
        auto link = KissLink::connect(kiss_port_.address(), 5.0, EventLog::make());
        ASSERT_TRUE(link) << link.error();
        link_.emplace(std::move(*link));
        auto accepted = kiss_port_.accept();
        ASSERT_TRUE(accepted);
        kiss_peer_ = std::move(*accepted);
    }

    // `count` KISS data frames of another station, 23 bytes each.
    static std::vector<std::uint8_t> other_frames(std::size_t count) {
        const std::vector<std::uint8_t> info = {'c', 'h', 'a', 't', 't', 'e', 'r'};
        // The 23 bytes are 7 for each of the two addresses, 1 for control, 1 for protocol and 7
        // for the word chatter. The KISS framing around them does not count.
        const auto kiss = client::kiss_encode(0, client::ax25_ui_frame("K9XYZ", "CQ", info));
        std::vector<std::uint8_t> wire;
        for (std::size_t n = 0; n < count; ++n)
            wire.insert(wire.end(), kiss.begin(), kiss.end());
        return wire;
    }

    void send_to_station(const std::vector<std::uint8_t>& wire) {
        ASSERT_TRUE(util::write_all(kiss_peer_, std::as_bytes(std::span(wire))));
    }

    // The expected frame comes from B2BBB, so none of the K9XYZ frames can match and the whole lot
    // counts as other traffic.
    ListenResult listen(double window_secs) {
        const auto expected = offlink::kiss_test_frame("B2BBB", "A1AAA", "5e551011", "c2l");
        const util::Instant start = util::now();
        return offlink::listen_kiss(*station_, *link_, expected, start,
                                    util::after(start, window_secs));
    }

    testing::FakeModem modem_;
    testing::LoopbackListener kiss_port_ = testing::LoopbackListener::open();
    std::optional<StationState> station_;
    std::optional<KissLink> link_;
    util::Fd kiss_peer_;
};

// A busy channel must not make the record outgrow its line: the first frames are listed, the rest
// only counted.
TEST_F(KissListening, ManyOtherFramesAreListedUpToTheBoundAndCounted) {
    constexpr std::size_t kFrames = 1000;
    send_to_station(other_frames(kFrames));
    const ListenResult listened = listen(3.0);
    ASSERT_EQ(listened.others.size(), offlink::kMaxOthersListed);
    EXPECT_EQ(listened.others_unlisted, kFrames - offlink::kMaxOthersListed);
    EXPECT_EQ(listened.others.front(), "23 B");

    const Record record = offlink::judge(OfflinkKind::Kiss, "c2l", Role::Listener, 1,
                                         sent_report(true, true, false, "sent"), listened);
    EXPECT_EQ(record.status, Status::Fail);
    const std::string& others = record.fields.at("others");
    EXPECT_TRUE(others.starts_with("23 B,23 B,")) << others;
    // 984 is 1000 frames less 16 listed, so this number and the one in the note change with the
    // bound or with kFrames.
    EXPECT_TRUE(others.ends_with(",984 more")) << others;
    // The field separates entries with a comma alone, the note with a comma and a space.
    const std::string& note = record.fields.at("note");
    EXPECT_TRUE(note.starts_with("sent, but only other transmissions were heard (23 B, 23 B, "))
        << note;
    EXPECT_TRUE(note.ends_with(", 984 more)")) << note;
    EXPECT_LE(record_line_bytes(record), proto::kMaxLineBytes);
}

// A station listening for the other station's CQ frame while other stations send theirs: a fake
// modem whose command port carries the heard CQ lines.
class CqListening : public ::testing::Test {
 protected:
    void SetUp() override {
        auto station = StationState::connect(modem_.address(), 5.0, EventLog::make());
        ASSERT_TRUE(station) << station.error();
        ASSERT_TRUE(modem_.accept());
        station_.emplace(std::move(*station));
    }

    // Listens for B2BBB's frame while the modem reports a CQ frame of each call in turn.
    ListenResult listen(const std::vector<std::string>& calls) {
        // Taken before the first line goes out, so that no CQ line is older than the window.
        const util::Instant start = util::now();
        for (const std::string& call : calls)
            modem_.send_line("CQFRAME " + call + " 500");
        return offlink::listen_cq(*station_, "B2BBB", start, util::after(start, 0.5));
    }

    testing::FakeModem modem_;
    std::optional<StationState> station_;
};

// Unlike the KISS frames above, which count one by one, calls are counted as distinct stations,
// past the end of the list as well. The listener must therefore remember unlisted calls too.
TEST_F(CqListening, EachOtherStationCountsOnceListedOrNot) {
    std::vector<std::string> distinct;
    // One call more than the list holds: with a bound of 16 these are K0ZZZ to K16ZZZ, of which
    // K16ZZZ goes unlisted.
    for (std::size_t n = 0; n <= offlink::kMaxOthersListed; ++n)
        distinct.push_back(fmt::format("K{}ZZZ", n));
    const std::string listed_last = distinct[offlink::kMaxOthersListed - 1];
    const std::string unlisted = distinct.back();
    const auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> calls = distinct;
        calls.insert(calls.end(), more.begin(), more.end());
        return calls;
    };
    struct Case {
        const char* name;
        std::vector<std::string> calls;
        std::size_t unlisted;
    };
    // In the last row the repeated K16ZZZ counts once, and K99ZZZ and k99zzz are one station,
    // which makes two.
    const Case cases[] = {
        {"one call past the list", distinct, 1},
        {"the unlisted call heard three more times", with({unlisted, unlisted, unlisted}), 1},
        {"a listed call heard again", with({listed_last, distinct.front()}), 1},
        {"a second unlisted call", with({unlisted, "K99ZZZ", "k99zzz"}), 2},
    };
    for (const Case& c : cases) {
        const ListenResult listened = listen(c.calls);
        EXPECT_FALSE(listened.heard) << c.name;
        EXPECT_EQ(listened.others,
                  std::vector<std::string>(distinct.begin(),
                                           distinct.begin() + offlink::kMaxOthersListed))
            << c.name;
        EXPECT_EQ(listened.others_unlisted, c.unlisted) << c.name;
        const Record record = offlink::judge(OfflinkKind::Cq, "c2l", Role::Listener, 1,
                                             sent_report(true, true, false), listened);
        const std::string more = fmt::format(",{} more", c.unlisted);
        EXPECT_TRUE(record.fields.at("others").ends_with(listed_last + more))
            << c.name << ": " << record.fields.at("others");
    }
}

// Both calls are trimmed, put in upper case and relieved of one final -0 before they are compared.
// A heard call of exactly six characters also matches a longer expected one that begins with it,
// provided the SSIDs agree, because the frame may carry only the first six.
TEST(OfflinkCalls, MatchesHeardCallsignsWithTheExpectedOne) {
    struct Case {
        const char* heard;
        const char* expected;
        CqMatch::Kind kind;
    };
    const Case cases[] = {
        {"B2BBB", "B2BBB", CqMatch::Kind::Match},
        {"b2bbb", "B2BBB", CqMatch::Kind::Match},
        {"B2BBB-0", "B2BBB", CqMatch::Kind::Match},
        {" B2BBB ", "b2bbb-0", CqMatch::Kind::Match},
        {"B2BBB-7", "B2BBB-7", CqMatch::Kind::Match},
        {"B2BBB-7", "B2BBB", CqMatch::Kind::Mismatch},
        {"B2BBB-0-0", "B2BBB", CqMatch::Kind::Mismatch},  // only one final "-0" goes
        {"AB1CDE", "AB1CDEF", CqMatch::Kind::MatchWithNote},
        {"ab1cde-3", "AB1CDEF-3", CqMatch::Kind::MatchWithNote},
        {"AB1CDE", "AB1CDEF-3", CqMatch::Kind::Mismatch},  // other SSID
        {"AB1CDX", "AB1CDEF", CqMatch::Kind::Mismatch},
        {"AB1CD", "AB1CDEF", CqMatch::Kind::Mismatch},  // five characters are not a cut call
        {"AB1CD", "AB1CDE", CqMatch::Kind::Mismatch},   // a six-character call is never cut
        {"K1ZZZ", "B2BBB", CqMatch::Kind::Mismatch},
        {"", "", CqMatch::Kind::Match},
    };
    for (const Case& c : cases) {
        const CqMatch match = offlink::match_cq_call(c.heard, c.expected);
        EXPECT_EQ(match.kind, c.kind) << c.heard << " / " << c.expected;
        if (c.kind == CqMatch::Kind::MatchWithNote) {
            EXPECT_EQ(match.note, "the CQ frame carries six characters of the call: " +
                                      offlink::normalize_call(c.heard));
        } else {
            EXPECT_EQ(match.note, "");
        }
    }
    // The split is at the first hyphen; whatever follows, further hyphens included, is the second
    // part.
    EXPECT_EQ(offlink::split_call("A1AAA-12-3"),
              (std::pair<std::string, std::string>{"A1AAA", "12-3"}));
    EXPECT_EQ(offlink::split_call("A1AAA"), (std::pair<std::string, std::string>{"A1AAA", ""}));
}

TEST(OfflinkCqLine, ReadsTheCallsignAfterTheWordCqframe) {
    using Parsed = std::optional<std::pair<std::string, std::string>>;
    struct Case {
        const char* line;
        Parsed want;
    };
    // The word must stand alone and in upper case, though white space may come before it. The call
    // is put in upper case, and the words after it are joined by single spaces, so x and y with
    // two spaces between them give "x y". A line without a call gives nothing.
    const Case cases[] = {
        {"CQFRAME b2bbb 500", Parsed{{"B2BBB", "500"}}},
        {"  CQFRAME\tA1AAA-3   x  y ", Parsed{{"A1AAA-3", "x y"}}},
        {"CQFRAME A1AAA", Parsed{{"A1AAA", ""}}},
        {"CQFRAME", std::nullopt},
        {"CQFRAME   ", std::nullopt},
        {"cqframe A1AAA", std::nullopt},
        {"CQFRAMES A1AAA", std::nullopt},
        {"SN 4.0", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(offlink::parse_cqframe_line(c.line), c.want) << c.line;
}

// The byte positions used below rely on this layout: destination in bytes 0 to 6, source in 7 to
// 13, control at 14, protocol at 15, information from 16 on.
std::vector<std::uint8_t> frame_to_b() {
    return offlink::kiss_test_frame("A1AAA", "B2BBB", "5e551011", "c2l");
}

// The information decides first. If it is equal, the frame is Same, or CrBitsCleared when only the
// top bits of the two SSID bytes are missing, or OtherAddress for the other differences before it,
// a poll bit included. If it differs or cannot be found, the result is Other.
TEST(OfflinkKiss, TellsHowAReceivedFrameDiffers) {
    const auto sent = frame_to_b();
    auto cleared = sent;
    cleared[6] &= 0x7F;   // destination's C bit
    cleared[13] &= 0x7F;  // source's command/response bit (already clear: unchanged)
    auto other_source = offlink::kiss_test_frame("K9ZZZ", "B2BBB", "5e551011", "c2l");
    auto other_info = offlink::kiss_test_frame("A1AAA", "B2BBB", "5e551011", "l2c");
    auto with_ssid = offlink::kiss_test_frame("A1AAA-5", "B2BBB", "5e551011", "c2l");
    auto poll_bit = sent;
    poll_bit[14] = 0x13;  // control with the poll/final bit is still a UI frame
    auto not_ui = sent;
    not_ui[14] = 0x00;
    // Without the end bit the address runs on into the bytes behind it, so the information is no
    // longer found at byte 16.
    auto no_end_bit = sent;
    no_end_bit[13] &= 0xFE;
    auto garbage = std::vector<std::uint8_t>{1, 2, 3};
    struct Case {
        const char* name;
        std::vector<std::uint8_t> received;
        KissMatch::Kind kind;
    };
    const Case cases[] = {
        {"same", sent, KissMatch::Kind::Same},
        {"cr bits", cleared, KissMatch::Kind::CrBitsCleared},
        {"other source", other_source, KissMatch::Kind::OtherAddress},
        {"ssid bits", with_ssid, KissMatch::Kind::OtherAddress},
        {"poll bit", poll_bit, KissMatch::Kind::OtherAddress},
        {"other information", other_info, KissMatch::Kind::Other},
        {"not a UI frame", not_ui, KissMatch::Kind::Other},
        {"no end of address", no_end_bit, KissMatch::Kind::Other},
        {"garbage", garbage, KissMatch::Kind::Other},
        {"empty", {}, KissMatch::Kind::Other},
    };
    for (const Case& c : cases)
        EXPECT_EQ(offlink::match_kiss_frame(sent, c.received).kind, c.kind) << c.name;
}

TEST(OfflinkKiss, FindsTheInformationAfterAddressesControlAndProtocol) {
    const auto frame = frame_to_b();
    const auto info = offlink::kiss_info(frame);
    ASSERT_TRUE(info);
    EXPECT_EQ(std::string(info->begin(), info->end()), "QM/1 K 5e551011 c2l");

    // A digipeater address after the source: the address ends at the first end bit.
    auto relayed = frame;
    // Bit 0 of an address's last byte marks the end of the address part. It has to be cleared in
    // the source so that the seven bytes inserted at 14 still count as address; the digipeater
    // then carries the end bit.
    relayed[13] &= 0xFE;
    const auto digi = client::ax25_address("R3RRR", true, false);
    relayed.insert(relayed.begin() + 14, digi.begin(), digi.end());
    const auto relayed_info = offlink::kiss_info(relayed);
    ASSERT_TRUE(relayed_info);
    EXPECT_EQ(std::string(relayed_info->begin(), relayed_info->end()), "QM/1 K 5e551011 c2l");

    // Only addresses, control and protocol: an empty information part.
    const std::vector<std::uint8_t> bare(frame.begin(), frame.begin() + 16);
    ASSERT_TRUE(offlink::kiss_info(bare));
    EXPECT_TRUE(offlink::kiss_info(bare)->empty());
    const std::vector<std::uint8_t> no_protocol(frame.begin(), frame.begin() + 15);
    EXPECT_FALSE(offlink::kiss_info(no_protocol));
    // Drops the destination: the end bit then comes after a single address, and a frame needs two.
    const std::vector<std::uint8_t> one_address(frame.begin() + 7, frame.end());
    EXPECT_FALSE(offlink::kiss_info(one_address));
}

TEST(OfflinkReportLine, GoesOverTheWireAndBack) {
    OfflinkReport report = sent_report(true, true, false, "OK");
    // 2.04 loses its second decimal on the line, so the report read back equals the original only
    // with tx set to 2.0.
    report.tx = 2.04;
    const ProtoMessage message = report.to_message(
        ProtoMessage::make("X").arg_u8(16).with_u32("att", 1).with_str("dir", "c2l"));
    const std::string line = proto::to_line(message);
    // The fields come out in alphabetical order, whatever the order in which they were set.
    EXPECT_EQ(line, "QM/1 X 16 acc=1 att=1 dir=c2l keyed=1 reply=OK stuck=0 tx=2.0 what=A1AAA\n");
    const auto parsed = proto::parse_line(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(parsed);
    OfflinkReport want = report;
    want.tx = 2.0;
    EXPECT_EQ(OfflinkReport::from_message(*parsed), want);

    // Spaces are escaped as %20, because a space separates fields; the unset tx is left out.
    const OfflinkReport refused =
        sent_report(false, false, false, "the channel stayed busy for 60 s");
    EXPECT_EQ(proto::to_line(refused.to_message(ProtoMessage::make("X"))),
              "QM/1 X acc=0 keyed=0 reply=the%20channel%20stayed%20busy%20for%2060%20s stuck=0 "
              "what=A1AAA\n");
}

// Only the exact text 1 sets a flag; yes, true and 01 leave it false. A tx that is no number, or
// not a finite one, stays unset.
TEST(OfflinkReportLine, ReadsOnlyWhatItsKeysPlainlySay) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> fields;
        OfflinkReport want;
    };
    OfflinkReport all_set = sent_report(true, true, true, "sent");
    all_set.what = "33";
    all_set.tx = 0.5;
    const Case cases[] = {
        {{}, OfflinkReport{}},
        {{{"acc", "1"},
          {"keyed", "1"},
          {"stuck", "1"},
          {"reply", "sent"},
          {"what", "33"},
          {"tx", "0.5"}},
         all_set},
        {{{"acc", "yes"}, {"keyed", "true"}, {"stuck", "01"}, {"tx", "fast"}}, OfflinkReport{}},
        {{{"tx", "nan"}}, OfflinkReport{}},
        {{{"tx", "inf"}}, OfflinkReport{}},
    };
    for (const Case& c : cases) {
        ProtoMessage message = ProtoMessage::make("X");
        for (const auto& [key, value] : c.fields)
            message.with_str(key, value);
        EXPECT_EQ(OfflinkReport::from_message(message), c.want) << proto::to_line(message);
    }
}

TEST(OfflinkLog, CopiesTheEntriesFromAnInstantOn) {
    const util::Instant t0 = util::now();
    const std::vector<std::pair<util::Instant, std::string>> lines = {
        {t0 - std::chrono::seconds(1), "BUSY ON"},
        {t0, "SN 3.0"},
        {t0 + std::chrono::seconds(1), "CQFRAME B2BBB 500"}};
    // The instant itself is included: the entry stamped t0 is kept, the one a second earlier is
    // not.
    const auto since = offlink::lines_since(lines, t0);
    ASSERT_EQ(since.size(), 2u);
    EXPECT_EQ(since[0].second, "SN 3.0");
    EXPECT_EQ(since[1].second, "CQFRAME B2BBB 500");
}

TEST(OfflinkTimes, FollowTheModemKindAndTheWaitSettings) {
    struct Case {
        Mode mode;
        std::uint32_t busy;
        std::optional<std::uint32_t> connect;
        std::uint32_t resume;
        OfflinkTimes want;
    };
    // The first and third rows differ only in the resume wait: 300 leaves the last time at 465,
    // but 1000 raises it to 1000, so the longer of the two counts. In the last row the sum is 135,
    // well above a resume wait of 0. The first two times, 45 and 5, are the same in the three FM
    // rows, whatever the waits.
    const Case cases[] = {
        {Mode::Fm, 60, std::nullopt, 300, {45, 5, 172, 91, 465}},
        {Mode::Hf, 60, std::nullopt, 300, {90, 8, 180, 96, 563}},
        {Mode::Fm, 60, std::nullopt, 1000, {45, 5, 172, 91, 1000}},
        {Mode::Fm, 0, 10, 0, {45, 5, 52, 31, 3 * 25 + 6 + 10 + 44}},
    };
    for (const Case& c : cases) {
        Config config;
        config.mode = c.mode;
        config.busy_wait_secs = c.busy;
        config.connect_secs = c.connect;
        config.resume_wait_secs = c.resume;
        EXPECT_EQ(offlink::times(config), c.want) << config::mode_text(c.mode) << " " << c.busy;
    }
}

// A single leading plus and leading zeros are accepted, so +2 gives 2 and 03 gives 3. 300 is
// beyond the 255 that the type holds, and a space, a second plus or a minus drops the entry. The
// others stay in their order.
TEST(HelloFields, KeepsOnlyPlainTestNumbers) {
    EXPECT_EQ(hello::test_numbers("1,+2,x,,300,03, 4,5 ,++6,-7,255"),
              (std::vector<std::uint8_t>{1, 2, 3, 255}));
    // Empty entries vanish wherever commas meet or stand at an end, so an empty text gives an
    // empty list, not one empty entry.
    EXPECT_EQ(hello::split_list(",comp,,bw,"), (std::vector<std::string>{"comp", "bw"}));
    EXPECT_TRUE(hello::split_list("").empty());
}

}  // namespace
}  // namespace quillmere
