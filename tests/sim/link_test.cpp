// The caller's link set-up against a listener on its own thread, both on simulated modems.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "caller_link.hpp"
#include "listener_hello.hpp"
#include "session_pair.hpp"
#include "sim_fixture.hpp"
#include "support/temp_dir.hpp"

namespace quillmere::testing {
namespace {

// What the listener's side does with the caller's lines.
struct ListenerPlay {
    // Answer hellos at all.
    bool answer = true;
    // Send an "HA" of another session (and one without a session id) before the real answer.
    bool foreign_first = false;
    // The "call" of the real answer, when it should not be the listener's own callsign.
    std::optional<std::string> call;
    // Settings the listener keeps reporting whatever "S" asks for.
    std::optional<ModemSettings> stubborn;
};

// Each test calls start() for a linked pair, then run() with the caller's steps, and checks the
// results after run() returns. The evidence comes from three places: the caller's event log (what
// went to the modem and over the link), its progress notes, and the session states of both
// stations.
class LinkSetUp : public ::testing::Test {
 protected:
    // The pair comes up already linked, but no hello has passed on that link, so a test's first
    // link_up() cannot simply keep it. `extra` goes to the simulator's configuration.
    void start(Mode mode, std::vector<std::string> extra = {}) {
        Config settings;
        settings.mode = mode;
        // Short limits keep the failing cases quick: three attempts on a busy channel take about 3
        // s.
        settings.busy_wait_secs = 1;
        settings.connect_secs = 5;
        const std::vector<std::string> modems = mode == Mode::Fm
                                                    ? std::vector<std::string>{"a:fm", "b:fm"}
                                                    : std::vector<std::string>{"a:hf", "b:hf"};
        auto started =
            SessionPair::start(sim_config(std::move(extra), 20000, modems), dir.path(), settings);
        ASSERT_TRUE(started) << started.error();
        pair = std::move(*started);
        caller().config.mycall = "A1AAA";
        caller().config.theircall = "B2BBB";
        caller().file.me.caps = {"comp", "bw", "chat"};
        listener().config.mycall = "B2BBB";
        // This is a copy, so it has to follow the setting of the listener's callsign: the hello's
        // answer is built from the context, and the tests expect "B2BBB" from it.
        context.config = listener().config;
        context.me.caps = {"comp", "bw", "chat"};
        context.me.version = "VARA sim";
        context.current_settings = listener().current_settings;
    }

    SessionState& caller() { return *pair->caller.state; }
    SessionState& listener() { return *pair->listener.state; }

    // Runs `caller_part` on the caller's thread while the listener's thread plays `play` until
    // the caller's part is over.
    void run(const std::function<void(SessionState&)>& caller_part, const ListenerPlay& play = {},
             const std::function<void()>& meanwhile = {}) {
        // Shared by both threads: the caller's side sets it and serve() polls it as its only
        // reason to end.
        std::atomic<bool> done = false;
        pair->run(
            [&](SessionState& state) {
                // A failed ASSERT inside `caller_part` returns from that function only, so `done`
                // is still set and the listener's loop still ends.
                caller_part(state);
                done = true;
            },
            [&](SessionState& state) { serve(state, play, done); }, meanwhile);
    }

    // A small stand-in for the listener's session loop: answers "H" and "S".
    void serve(SessionState& state, const ListenerPlay& play, const std::atomic<bool>& done) {
        // Both waits in the loop last at most 0.2 s, so the loop notices `done` soon after the
        // caller's part is over, even with no link or no traffic.
        while (!done) {
            if (!state.station.linked) {
                state.station.wait_link_up(util::deadline_in(0.2));
                continue;
            }
            auto got = state.await_verbs({"H", "S"}, util::deadline_in(0.2));
            auto* message = std::get_if<ProtoMessage>(&got);
            if (!message) continue;
            // "S" is handled before `answer` is looked at, so a silent listener withholds only its
            // "HA". The settings taken here are the ones a later hello's answer starts from.
            if (message->verb == "S") {
                context.current_settings =
                    ModemSettings::from_message(*message, context.current_settings);
                state.send(ProtoMessage::make("SA"));
                continue;
            }
            if (!play.answer) continue;
            // Set anew before each answer, because an "S" in between has overwritten the context
            // with what the caller asked for.
            if (play.stubborn) context.current_settings = *play.stubborn;
            if (play.foreign_first) {
                // Sent through the station and not through state.send(), so that the line goes out
                // with just the fields given here: first a foreign session id, then none at all.
                state.station.send_message(ProtoMessage::make("HA")
                                               .with_str("sid", "0ther5e5")
                                               .with_str("ver", "foreign"));
                state.station.send_message(ProtoMessage::make("HA").with_str("ver", "no id"));
            }
            // This answer is written by hand because answer_hello() takes no other callsign. It
            // names no session id itself, yet the caller accepts it: state.send() supplies the
            // session's own. It reports no modem settings.
            if (play.call) {
                state.send(ProtoMessage::make("HA")
                               .with_str("call", *play.call)
                               .with_str("ver", "real")
                               .with_str("caps", "comp,bw,chat"));
            } else {
                listener::answer_hello(context, state, *message);
            }
        }
    }

    // `from` is a log position taken earlier, which limits the search to what happened after it.
    // In the patterns, " > " marks a command to the modem and " d> " data for the link. The
    // leading " > " also keeps a search for CONNECT from matching DISCONNECT. Each line begins
    // with its time in seconds, which some tests read with std::stod.
    std::vector<std::string> caller_log(std::string_view text, std::uint64_t from = 0) const {
        std::vector<std::string> found;
        const auto& log = pair->caller.log;
        for (auto& line : log->lines_between(from, log->position(), EventLog::kMaxLines)) {
            if (line.find(text) != std::string::npos) found.push_back(line);
        }
        return found;
    }
    // Reads the caller's event list without a lock; the tests call it only once run() has
    // returned.
    std::vector<std::string> caller_notes() const {
        std::vector<std::string> notes;
        for (const auto& event : pair->caller.events) {
            if (const auto* note = std::get_if<ProgressLog>(&event)) notes.push_back(note->text);
        }
        return notes;
    }
    // Matches the start only, so a caller can leave out parts that vary, such as the attempt
    // number or the seconds a link took.
    std::size_t notes_starting(std::string_view prefix) const {
        std::size_t count = 0;
        for (const auto& note : caller_notes())
            count += note.starts_with(prefix) ? 1 : 0;
        return count;
    }

    // Declared before `pair` so that it is destroyed after it: the directory outlives the stations
    // that keep their session files there.
    TempDir dir;
    std::unique_ptr<SessionPair> pair;
    // The listener thread reads and writes this during run(), so tests change it between start()
    // and run() and read it afterwards.
    ListenerContext context;
};

TEST_F(LinkSetUp, KeepsAFittingLiveLinkWithNothingSent) {
    start(Mode::Hf);
    Result<void> first, second;
    std::uint64_t mark = 0;
    run([&](SessionState& state) {
        first = caller::link_up(state, LinkSettings{});
        // Taken between the two calls, so the log checks below see only the second link_up(),
        // which must send neither a modem command nor data.
        mark = state.log()->position();
        second = caller::link_up(state, LinkSettings{});
    });
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(caller_log(" > ", mark).empty());
    EXPECT_TRUE(caller_log(" d> ", mark).empty());
    // The fixture's link had no hello: it was ended and called again once.
    EXPECT_EQ(caller_log(" > CONNECT").size(), 2u);
    EXPECT_EQ(notes_starting("calling B2BBB (attempt 1)"), 1u);
    EXPECT_EQ(notes_starting("linked with B2BBB in "), 1u);
    EXPECT_TRUE(caller().link_secs);
    EXPECT_EQ(caller().file.peer.call, "B2BBB");
    EXPECT_EQ(caller().file.peer.version, "VARA sim");
    EXPECT_EQ(caller().file.peer.caps, (std::vector<std::string>{"comp", "bw", "chat"}));
    EXPECT_EQ(caller().file.peer.qm, 1u);
    // The peer's details must also be in the caller's saved session file, not just in memory.
    const auto saved = session::load_session(dir.path(), SessionPair::kSid, Role::Caller);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->peer.call, "B2BBB");
    EXPECT_EQ(listener().file.peer.call, "A1AAA");
}

TEST_F(LinkSetUp, CallsAgainWithoutSettingsRequestWhenTheHelloIsStale) {
    start(Mode::Hf);
    Result<void> first, second;
    std::uint64_t mark = 0;
    run([&](SessionState& state) {
        first = caller::link_up(state, LinkSettings{});
        ASSERT_TRUE(pair->sim.control("drop a"));
        // The old link must be seen to end first; otherwise wait_link_up() below could return at
        // once for the link that is going away.
        ASSERT_TRUE(state.station.wait_link_down(util::deadline_in(5.0)));
        // The modem links again by itself: the same settings, but a new link.
        ASSERT_TRUE(state.station.connect_call("A1AAA", "B2BBB").is_ok());
        ASSERT_TRUE(state.station.wait_link_up(util::deadline_in(5.0)));
        // The settings still match, so only the change of link can make the hello stale.
        EXPECT_FALSE(caller::hello_current(state));
        // Taken after the test's own connect, so the single CONNECT counted below is the one
        // link_up() makes.
        mark = state.log()->position();
        second = caller::link_up(state, LinkSettings{});
    });
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(caller_log("QM/1 S ", mark).empty());
    EXPECT_EQ(caller_log(" > DISCONNECT", mark).size(), 1u);
    EXPECT_EQ(caller_log(" > CONNECT", mark).size(), 1u);
    EXPECT_EQ(caller_log("QM/1 H ", mark).size(), 1u);
    EXPECT_TRUE(caller::hello_current(caller()));
}

TEST_F(LinkSetUp, AgreesACompressionChangeDropsThePausesAndCallsAgain) {
    start(Mode::Hf);
    Result<void> first, second;
    std::uint64_t mark = 0;
    run([&](SessionState& state) {
        first = caller::link_up(state, LinkSettings{});
        mark = state.log()->position();
        LinkSettings text;
        text.compression = ModemSettings::kCompText;
        second = caller::link_up(state, text);
    });
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    const auto notes = caller_notes();
    EXPECT_NE(std::ranges::find(notes,
                                "changing the link to compression TEXT, chat off, "
                                "bandwidth 2300"),
              notes.end());
    ASSERT_EQ(caller_log("QM/1 S ", mark).size(), 1u);
    // The request names all three settings although only the compression changes, while the modem
    // gets a command just for the changed one: no CHAT and no BW follow.
    EXPECT_NE(caller_log("QM/1 S ", mark)[0].find("bw=2300 chat=0 comp=TEXT"), std::string::npos);
    EXPECT_EQ(caller_log(" > COMPRESSION TEXT", mark).size(), 1u);
    EXPECT_TRUE(caller_log(" > CHAT", mark).empty());
    EXPECT_TRUE(caller_log(" > BW", mark).empty());
    // The 3 s pause between the drop and the new call.
    const auto disconnect = caller_log(" > DISCONNECT", mark);
    const auto connect = caller_log(" > CONNECT", mark);
    ASSERT_EQ(disconnect.size(), 1u);
    ASSERT_EQ(connect.size(), 1u);
    // Each log line starts with its time, and std::stod stops at the first character that is no
    // number. A drop at 12.0 and a call at 15.2 would give 3.2 and pass.
    EXPECT_GE(std::stod(connect[0]) - std::stod(disconnect[0]), 3.0);
    // Three separate records have to agree: the caller's own modem, the settings the last hello
    // was made with, and what the listener reported.
    EXPECT_EQ(caller().current_settings.comp, ModemSettings::kCompText);
    EXPECT_EQ(caller().hello_settings.comp, ModemSettings::kCompText);
    EXPECT_EQ(caller().peer_settings.comp, ModemSettings::kCompText);
}

TEST_F(LinkSetUp, ChangesChatWithListenOffAndBandwidthOnHf) {
    start(Mode::Hf);
    Result<void> linked;
    run([&](SessionState& state) {
        LinkSettings wanted;
        wanted.chat = ModemSettings::kChatOn;
        wanted.bandwidth = 500;
        linked = caller::link_up(state, wanted);
    });
    ASSERT_TRUE(linked) << linked.error();
    const auto chat = caller_log(" > CHAT ON");
    const auto listen = caller_log(" > LISTEN OFF");
    ASSERT_EQ(chat.size(), 1u);
    ASSERT_EQ(listen.size(), 1u);
    // Equal times pass, since two commands sent in quick succession can carry the same time in the
    // log.
    EXPECT_LE(std::stod(chat[0]), std::stod(listen[0]));
    EXPECT_EQ(caller_log(" > BW500").size(), 1u);
    EXPECT_TRUE(caller_log(" > COMPRESSION").empty());
    // No live hello at the start, so the first hello carries the wanted settings; the listener
    // takes settings only from "S", which the second round sends on the live link.
    EXPECT_EQ(caller_log("QM/1 S ").size(), 1u);
    EXPECT_EQ(caller_log("QM/1 H ").size(), 2u);
    // The listener's context got these values from the "S" line alone, which shows that the
    // request carried bandwidth and chat together.
    EXPECT_EQ(context.current_settings,
              (ModemSettings{500, ModemSettings::kCompOff, ModemSettings::kChatOn}));
}

TEST_F(LinkSetUp, NeverSendsBandwidthWithVaraFm) {
    start(Mode::Fm);
    Result<void> linked;
    run([&](SessionState& state) {
        LinkSettings wanted;
        wanted.bandwidth = 500;
        linked = caller::link_up(state, wanted);
    });
    ASSERT_TRUE(linked) << linked.error();
    EXPECT_TRUE(caller_log(" > BW").empty());
    // The wanted bandwidth is still recorded in the caller's settings although no command carried
    // it to the modem.
    EXPECT_EQ(caller().current_settings.bw, 500u);
    // The listener reports bandwidth 0, which does not count with VARA FM: one call only.
    EXPECT_EQ(caller().peer_settings.bw, 0u);
    EXPECT_EQ(notes_starting("calling B2BBB"), 1u);
}

TEST_F(LinkSetUp, EndsAtOnceWhenConnectIsRefused) {
    start(Mode::Hf);
    Result<void> linked;
    run([&](SessionState& state) {
        // Given once the fixture's link is up, so the refusal meets the CONNECT that link_up()
        // sends and not the one that made the pair.
        ASSERT_TRUE(pair->sim.control("wrong a 1 CONNECT"));
        linked = caller::link_up(state, LinkSettings{});
    });
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), "CONNECT answered WRONG");
    // A single "calling" note shows that a refused command is not tried again, unlike a busy
    // channel or a silent listener, which get three attempts.
    EXPECT_EQ(notes_starting("calling B2BBB"), 1u);
    EXPECT_FALSE(caller::hello_current(caller()));
}

TEST_F(LinkSetUp, GivesUpAfterThreeBusyAttemptsWithoutPauses) {
    start(Mode::Hf);
    Result<void> linked;
    double took = 0;
    run([&](SessionState& state) {
        // The fixture's link has to go first, so that link_up() must place a call and therefore
        // wait for a clear channel.
        caller::drop_link(state);
        ASSERT_TRUE(pair->sim.control("busy 30"));
        // The busy report reaches the station a moment after the control command; the next line
        // makes sure it did before the clock starts.
        state.station.sleep(0.5);
        ASSERT_TRUE(state.station.busy);
        const util::Instant started = util::now();
        linked = caller::link_up(state, LinkSettings{});
        took = util::secs_between(started, util::now());
    });
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), "the channel stayed busy for 1 s");
    EXPECT_EQ(notes_starting("the channel stayed busy for 1 s"), 3u);
    EXPECT_EQ(notes_starting("calling"), 0u);
    // Three attempts of 1 s each give at least 3 s. The upper limit leaves 1.5 s to spare, so even
    // one added pause of 3 s (6 s in all) would fail the test.
    EXPECT_GE(took, 3.0);
    EXPECT_LT(took, 4.5);
}

TEST_F(LinkSetUp, FailsEachAttemptWhenTheListenerDoesNotAnswer) {
    start(Mode::Hf);
    Result<void> linked;
    ListenerPlay silent;
    silent.answer = false;
    run(
        [&](SessionState& state) {
            linked = caller::link_up(state, LinkSettings{}, LinkTimes{1.0});
        },
        silent);
    ASSERT_FALSE(linked);
    const std::string text = "no answer to the session hello (Hung): is Quillmere listening there?";
    EXPECT_EQ(linked.error(), text);
    // Each of the three attempts notes the same text, and the last one also becomes the error
    // returned.
    EXPECT_EQ(notes_starting(text), 3u);
    EXPECT_EQ(notes_starting("calling B2BBB (attempt 3)"), 1u);
    EXPECT_FALSE(caller::hello_current(caller()));
    EXPECT_FALSE(caller().station.linked);
}

TEST_F(LinkSetUp, ALinkThatDropsDuringTheHelloFailsThatAttempt) {
    start(Mode::Hf);
    Result<void> linked;
    ListenerPlay silent;
    silent.answer = false;
    run(
        [&](SessionState& state) {
            // The three attempts end differently: the first by the dropped link, the other two by
            // the missing answer, which is why the notes below count 1 and 2 and the error is that
            // of the last attempt.
            linked = caller::link_up(state, LinkSettings{}, LinkTimes{3.0});
        },
        silent,
        [&] {
            // The first hello is on its way: the link goes.
            for (int i = 0; i < 200 && !pair->caller.log_has(" d> QM/1 H "); ++i)
                ::usleep(20000);
            // Runs while both stations are busy on their own threads. The loop above polls every
            // 20 ms for up to 4 s until the caller's hello shows in the log, so the link goes
            // after the hello was sent and not while calling.
            ASSERT_TRUE(pair->sim.control("drop a"));
        });
    ASSERT_FALSE(linked);
    EXPECT_EQ(notes_starting("the link dropped during the session hello"), 1u);
    EXPECT_EQ(notes_starting("no answer to the session hello (Hung)"), 2u);
    EXPECT_EQ(linked.error(),
              "no answer to the session hello (Hung): is Quillmere listening there?");
}

TEST_F(LinkSetUp, IgnoresAnswersOfOtherSessionsAndCallsThatAreNoCallsigns) {
    start(Mode::Hf);
    Result<void> linked;
    ListenerPlay play;
    play.foreign_first = true;
    // A carriage return ends a VARA command, so this text placed in a command would turn into two.
    // The caller has to leave the peer's call empty and still accept the rest of the answer.
    play.call = "B2BBB\rABORT";
    run([&](SessionState& state) { linked = caller::link_up(state, LinkSettings{}); }, play);
    ASSERT_TRUE(linked) << linked.error();
    EXPECT_EQ(caller().file.peer.version, "real");
    EXPECT_EQ(caller().file.peer.call, "");
    // One line for the foreign session id and one for the missing id. Exactly two also shows that
    // a single hello was enough.
    EXPECT_EQ(caller_log("an answer to another session's hello: dropped").size(), 2u);
}

TEST_F(LinkSetUp, AcceptsTheLinkAsItStandsAfterTheFourthHello) {
    start(Mode::Hf);
    Result<void> linked;
    ListenerPlay play;
    // The caller wants other compression than this, so each answer shows a mismatch: hello 1, "S",
    // hello 2, "S", hello 3, "S", hello 4, and then the link is taken as it is.
    play.stubborn = ModemSettings{2300, ModemSettings::kCompText, ModemSettings::kChatOff};
    run([&](SessionState& state) { linked = caller::link_up(state, LinkSettings{}); }, play);
    ASSERT_TRUE(linked) << linked.error();
    EXPECT_EQ(caller_log("QM/1 S ").size(), 3u);
    EXPECT_EQ(caller_log("QM/1 H ").size(), 4u);
    // All four calls are "attempt 1": a new call to change settings does not use up one of the
    // three attempts for failures.
    EXPECT_EQ(notes_starting("calling B2BBB (attempt 1)"), 4u);
    EXPECT_EQ(caller().peer_settings.comp, ModemSettings::kCompText);
}

TEST_F(LinkSetUp, AcceptsACompressionTheListenerCannotSet) {
    start(Mode::Hf);
    Result<void> linked;
    ListenerPlay play;
    play.stubborn = ModemSettings{2300, ModemSettings::kCompText, ModemSettings::kChatOff};
    // Without "comp" in its list the listener says it cannot change compression. The same mismatch
    // as in the test before then costs no "S" and no second hello.
    context.me.caps = {"bw", "chat"};
    run([&](SessionState& state) { linked = caller::link_up(state, LinkSettings{}); }, play);
    ASSERT_TRUE(linked) << linked.error();
    EXPECT_TRUE(caller_log("QM/1 S ").empty());
    EXPECT_EQ(caller_log("QM/1 H ").size(), 1u);
}

TEST_F(LinkSetUp, DropLinkWithoutALinkDoesNothing) {
    start(Mode::Hf);
    run([&](SessionState& state) {
        // Ends the fixture's real link, and returns only when the station is no longer linked, so
        // the second call below starts with none.
        caller::drop_link(state);
        ASSERT_FALSE(state.station.linked);
        // Made equal by hand as a marker: if the second drop_link() cleared or changed either of
        // the two, the comparison at the end would fail.
        state.hello_settings = state.current_settings;
        const std::uint64_t mark = state.log()->position();
        caller::drop_link(state);
        EXPECT_TRUE(caller_log(" > DISCONNECT", mark).empty());
        EXPECT_EQ(state.hello_settings, state.current_settings);
    });
}

}  // namespace
}  // namespace quillmere::testing
