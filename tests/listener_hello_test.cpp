/*
 * Drives the listener's half of the hello exchange against a fake modem and checks what the
 * station writes, stores and reports. The fixture connects a station, brings the link up and
 * builds a session whose progress events land in a vector. Its tests pass hello messages straight
 * to answer_hello, or send them over the data port for await_hello to find. Two tests at the end
 * need no modem and check the session callback and the note function.
 */
#include "listener_hello.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/fake_modem.hpp"
#include "support/temp_dir.hpp"

namespace quillmere {
namespace {

constexpr const char* kSid = "0a1b2c3d";

// A listener's session on a fake modem that is linked to a caller.
class ListenerHello : public ::testing::Test {
 protected:
    // The station connects before the modem accepts, all in one thread. The session can only be
    // built afterwards, since it takes the station over by move.
    void SetUp() override {
        auto station = StationState::connect(modem.address(), 5.0, log);
        ASSERT_TRUE(station.has_value()) << station.error();
        ASSERT_TRUE(modem.accept());
        modem.answer([](const std::string&) { return std::vector<std::string>{"OK"}; });
        SessionFile file;
        file.sid = kSid;
        file.role = Role::Listener;
        context.config.mycall = "B2BBB";
        context.me.caps = {"comp", "bw"};
        context.me.version = "VARA HF v4.9.0";
        context.me.tests = {1, 2, 3, 15, 16, 20};
        context.current_settings = {2300, ModemSettings::kCompText, ModemSettings::kChatOn};
        session.emplace(
            std::move(*station), context.config, std::move(file), dir.path(),
            ProgressSink([this](const ProgressEvent& event) { events.push_back(event); }),
            StopFlag{}, Role::Listener);
        modem.send_line("CONNECTED A1AAA B2BBB 2300");
        ASSERT_TRUE(session->station.wait_link_up(util::deadline_in(5.0)));
    }

    // The protocol lines this station wrote, until the data port stays quiet for 0.5 s.
    std::vector<ProtoMessage> written() {
        std::vector<ProtoMessage> messages;
        std::string line;
        for (;;) {
            // Reading one byte at a time leaves nothing over when a line ends. An empty read after
            // 0.5 s ends the collection, and a line still without its line feed is dropped then.
            const std::string byte = modem.read_data(1, 0.5);
            if (byte.empty()) return messages;
            if (byte != "\n") {
                line += byte;
                continue;
            }
            if (auto message = proto::parse_line(line)) messages.push_back(*message);
            line.clear();
        }
    }
    std::vector<std::string> notes() const {
        std::vector<std::string> texts;
        for (const auto& event : events) {
            if (const auto* log_event = std::get_if<ProgressLog>(&event)) {
                texts.push_back(log_event->text);
            }
        }
        return texts;
    }

    testing::FakeModem modem;
    EventLogPtr log = EventLog::make();
    testing::TempDir dir;
    std::vector<ProgressEvent> events;
    ListenerContext context;
    // Declared last so that it is destroyed first: its progress sink holds a pointer to the
    // fixture and writes into events.
    std::optional<SessionState> session;
};

// Sets the fields on the message itself instead of parsing a wire line, so a value such as a
// carriage return reaches answer_hello unescaped.
ProtoMessage hello(std::vector<std::pair<std::string, std::string>> fields) {
    ProtoMessage message = ProtoMessage::make("H").with_str("sid", kSid);
    for (const auto& [key, value] : fields)
        message.with_str(key, value);
    return message;
}

// The answer keeps the caller's order and only numbers this station offers: 3, 1 and 16 stay, +2
// is read as 2, x is no number, and 0 is not on offer here. 20 is left out although both sides
// list it. The settings are this station's own, 2300 and TEXT, not the caller's 500 and FILES.
TEST_F(ListenerHello, AnswersWithTheOfferedTestsAndTakesTheCallersDescription) {
    listener::answer_hello(context, *session,
                           hello({{"v", "0"},
                                  {"call", "A1AAA"},
                                  {"tests", "3,1,16,20,+2,x,0"},
                                  {"caps", "comp,,chat"},
                                  {"ver", "VARA HF v4.9.0"},
                                  {"mode", "hf"},
                                  {"comp", "FILES"},
                                  {"bw", "500"}}));
    const auto lines = written();
    ASSERT_EQ(lines.size(), 1u);
    const std::map<std::string, std::string, std::less<>> want = {
        {"bw", "2300"},   {"call", "B2BBB"},        {"caps", "comp,bw"}, {"chat", "1"},
        {"comp", "TEXT"}, {"mode", "hf"},           {"sid", kSid},       {"tests", "3,1,16,2"},
        {"v", "0"},       {"ver", "VARA HF v4.9.0"}};
    EXPECT_EQ(lines[0].verb, "HA");
    EXPECT_EQ(lines[0].fields, want);
    const StationInfo want_peer{
        "A1AAA", "VARA HF v4.9.0", {"comp", "chat"}, 0, {3, 1, 16, 20, 2, 0}};
    EXPECT_EQ(session->file.peer, want_peer);
    EXPECT_TRUE(notes().empty());
    // The hello's settings change nothing here; only "S" does.
    EXPECT_EQ(context.current_settings,
              (ModemSettings{2300, ModemSettings::kCompText, ModemSettings::kChatOn}));
    // Nothing in the test saves the session, so finding the peer on disk shows that answer_hello
    // wrote the file.
    const auto saved = session::load_session(dir.path(), kSid, Role::Listener);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->peer, want_peer);
}

TEST_F(ListenerHello, DropsACallThatIsNoValidCallsign) {
    for (const char* call : {"A1AAA\rABORT", "A1AAA ABORT", "A1AAA\nX", "", "../../x"}) {
        // Put back on every pass, because the call before has cleared it; otherwise a bad value
        // that is merely ignored would go unnoticed.
        session->file.peer.call = "K1OLD";
        listener::answer_hello(context, *session, hello({{"call", call}, {"mode", "hf"}}));
        EXPECT_EQ(session->file.peer.call, "") << call;
    }
    session->file.peer.call = "K1OLD";
    listener::answer_hello(context, *session, hello({{"mode", "hf"}}));
    EXPECT_EQ(session->file.peer.call, "");
}

// The answered version is the lower of the caller's and 1: a 2 gets 1, as does a hello without v,
// while the 0 in the first test stays 0. A mode other than hf, a missing one included, is noted
// but still answered.
TEST_F(ListenerHello, AnswersVersionOneAndNotesAnotherMode) {
    listener::answer_hello(context, *session, hello({{"v", "2"}, {"mode", "fm"}}));
    listener::answer_hello(context, *session, hello({}));
    listener::answer_hello(context, *session, hello({{"mode", "fm\x1b[2J\r\nX"}}));
    const auto lines = written();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].get("v"), "1");
    EXPECT_EQ(lines[1].get("v"), "1");
    EXPECT_EQ(lines[1].get("tests"), "");
    EXPECT_EQ(session->file.peer.qm, 1u);
    // Control characters from the caller come out quoted and escaped, so they cannot act on a
    // terminal; plain text such as fm stands unquoted.
    EXPECT_EQ(notes(), (std::vector<std::string>{"the caller runs mode fm, this station hf",
                                                 "the caller runs mode , this station hf",
                                                 "the caller runs mode \"fm\\u{1b}[2J\\r\\nX\", "
                                                 "this station hf"}));
}

TEST_F(ListenerHello, ARepeatedHelloEmptiesThePendingLinesAndResendsUnackedRecords) {
    session->pending.push_back(ProtoMessage::make("X"));
    // The ledger holds a record by this station that nothing has acknowledged. It must follow the
    // HA line, as the R line, while the pending X is never sent.
    Record own = Record::make(3, "c2l", Role::Listener, 1, Status::Pass);
    session->file.ledger.insert(own);
    listener::answer_hello(context, *session, hello({{"mode", "hf"}}));
    EXPECT_TRUE(session->pending.empty());
    const auto lines = written();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].verb, "HA");
    EXPECT_EQ(lines[1].verb, "R");
}

TEST_F(ListenerHello, AwaitsAHelloWithASessionIdAndDropsEverythingElse) {
    modem.send_data(proto::to_line(ProtoMessage::make("X").with_str("sid", kSid)));
    modem.send_data(proto::to_line(ProtoMessage::make("H")));
    // The raw bytes after the block header form no line; await_hello has to get past them to find
    // the hello behind.
    modem.send_data(proto::block_header(5, "c2l", 3) + "abc");
    modem.send_data(proto::to_line(hello({{"call", "A1AAA"}})));
    const auto got = listener::await_hello(session->station, util::deadline_in(5.0));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->get("call"), "A1AAA");

    const util::Instant started = util::now();
    EXPECT_FALSE(listener::await_hello(session->station, util::deadline_in(0.3)));
    EXPECT_GE(util::secs_between(started, util::now()), 0.29);

    modem.send_line("DISCONNECTED");
    EXPECT_FALSE(listener::await_hello(session->station, util::deadline_in(5.0)));
    // The start time still dates from before the 0.3 s wait, so staying under 3 s shows that the
    // lost link ended the 5 s wait early.
    EXPECT_LT(util::secs_between(started, util::now()), 3.0);
}

TEST(SessionCallbackCall, HandsTheSessionOnAndSwallowsAFrontEndFailure) {
    std::vector<std::string> seen;
    const SessionCallback callback([&](const SessionFile& file) { seen.push_back(file.sid); });
    const SessionCallback copy = callback;
    SessionFile file;
    file.sid = "0a1b2c3d";
    copy.on_session(file);
    EXPECT_EQ(seen, (std::vector<std::string>{"0a1b2c3d"}));
    const SessionCallback failing(
        [](const SessionFile&) { throw std::runtime_error("disk full"); });
    EXPECT_NO_THROW(failing.on_session(file));
    // A default-built callback holds no function, and calling it must not throw either.
    EXPECT_NO_THROW(SessionCallback{}.on_session(file));
}

TEST(ListenerNote, GoesToTheLogAndTheSink) {
    auto log = EventLog::make();
    std::vector<ProgressEvent> events;
    listener::note(ProgressSink([&](const ProgressEvent& event) { events.push_back(event); }), log,
                   "no caller came");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<ProgressLog>(events[0]).text, "no caller came");
    const auto lines = log->lines_between(0, log->position(), 10);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("# no caller came"), std::string::npos);
}

}  // namespace
}  // namespace quillmere
