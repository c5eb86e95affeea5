/*
 * Carries one session from the caller's hello to its end, which comes with a goodbye, a hello for
 * another session, a stop, a lost modem or a caller who stays away too long. The loop takes one
 * item at a time, queued messages before new ones, and a test header runs this station's half of
 * the test to completion before the next item is read. A dropped link does not end the session by
 * itself: settings received earlier are applied then, and the caller gets a window in which to
 * return with the same session id. The connect and disconnect test is also carried out here, since
 * it takes down the session's link and makes new ones.
 */
#include "listener_session.hpp"

#include <algorithm>
#include <deque>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "hello_fields.hpp"
#include "ledger.hpp"
#include "listener_offlink.hpp"
#include "procs_chat.hpp"
#include "procs_transfer.hpp"

namespace quillmere::listener {

namespace {

// Repeat keys kept per session, so that memory stays bounded whatever the caller sends.
constexpr std::size_t kMaxHeaderKeys = 4096;
// Longest quiet time in a session before the listener gives the link up.
constexpr double kSilenceSecs = 900.0;
// How often a quiet session looks for a new connection that the modem reported in passing.
constexpr double kNewLinkCheckSecs = 1.0;

// A configured value wins. Without one, FM gives 60 s, so take_the_call waits 90 s and call_back
// 70 s; other modes give 90 s, hence 120 s and 100 s.
double connect_limit(const Config& config) {
    if (config.connect_secs) return *config.connect_secs;
    return config.mode == Mode::Fm ? 60.0 : 90.0;
}

std::string one_decimal(double secs) {
    return fmt::format("{:.1f}", secs);
}

// Handles the station's events until `done` holds, the deadline passes or the modem is lost.
template <class Done>
bool wait_for(StationState& station, util::Instant deadline, Done done) {
    while (!done() && !station.error && util::now() < deadline) {
        station.pump(deadline);
    }
    // Asked once more because the last pump may have met the condition just as the deadline passed
    // or an error was set. False therefore means only that the condition does not hold, not why.
    return done();
}

// Drains, disconnects, and gives the link up to `secs` to drop.
void hang_up(StationState& station, double secs) {
    station.disconnect();
    station.wait_link_down(util::deadline_in(secs));
}

// Made anew for each session, so the repeat keys and flags start empty, while the settings in the
// context carry over to the next session. It keeps references, so the context and the session must
// outlive it.
class SessionLoop {
 public:
    SessionLoop(ListenerContext& context, SessionState& session) : ctx_(context), s_(session) {}

    SessionEnd run(const ProtoMessage& hello) {
        answer(hello);
        for (;;) {
            if (auto end = act(next_item())) return std::move(*end);
        }
    }

 private:
    NextItem next_item() {
        // Procedures leave messages here that they read but could not use, such as a new hello.
        // They come before anything newly received and are handled even if the link has changed
        // meanwhile.
        if (!s_.pending.empty()) {
            ProtoMessage message = std::move(s_.pending.front());
            s_.pending.pop_front();
            return NextItem{NextItem::Item{std::move(message), util::now()}};
        }
        // The silence limit is fixed once per call, so whatever item is returned starts a new 15
        // minutes. The receive below runs in slices of at most one second, and an empty slice is
        // passed on as a timeout only when the full limit has gone by.
        const util::Instant silence = util::deadline_in(kSilenceSecs);
        for (;;) {
            if (new_connection()) return NextItem{NextItem::LinkDown{}};
            NextItem next = s_.receive(std::min(silence, util::deadline_in(kNewLinkCheckSecs)));
            if (!std::holds_alternative<NextItem::Timeout>(next.value) || util::now() >= silence)
                return next;
        }
    }

    // A link that ends and comes back within moments never shows as down, yet it may be
    // another station, or the caller started again: it is treated as a drop and a return, so
    // that the hello rule applies to it.
    bool new_connection() const {
        // If the count was 3 when the last hello was answered and is 4 now with the link up, the
        // link was replaced in between and this is true.
        return s_.station.linked && s_.station.connected_count != answered_connects_;
    }

    void answer(const ProtoMessage& hello) {
        answer_hello(ctx_, s_, hello);
        // Must follow each answered hello. With a stale count, new_connection would take the
        // present link for a new one and send the loop into link_dropped.
        answered_connects_ = s_.station.connected_count;
    }

    std::optional<SessionEnd> act(NextItem next) {
        if (auto* item = std::get_if<NextItem::Item>(&next.value)) {
            if (auto* message = std::get_if<ProtoMessage>(&item->item)) return on_message(*message);
            if (auto* error = std::get_if<ProtoError>(&item->item)) {
                s_.note(fmt::format("the stream lost sync ({}); disconnecting", error->text));
                // Only the disconnect is requested; the session stays open and the caller may come
                // back to it.
                s_.station.disconnect();
            }
            return std::nullopt;
        }
        if (std::holds_alternative<NextItem::Timeout>(next.value)) {
            s_.note("nothing from the caller for 15 minutes; disconnecting");
            hang_up(s_.station, 90.0);
            return std::nullopt;
        }
        if (auto* closed = std::get_if<NextItem::Closed>(&next.value)) {
            return SessionEnd{SessionEnd::Kind::Ended, std::nullopt, closed->text};
        }
        if (std::holds_alternative<NextItem::LinkDown>(next.value)) return link_dropped();
        return std::nullopt;  // Handled
    }

    std::optional<SessionEnd> on_message(const ProtoMessage& message) {
        if (message.verb == "T") return on_header(message);
        if (message.verb == "H") {
            // The same id means that the caller has started its side again, and it simply gets a
            // fresh answer. A different id ends this loop and hands the hello on, so that the next
            // session can begin with it.
            if (message.sid() != s_.file.sid) {
                return SessionEnd{SessionEnd::Kind::Replaced, message, {}};
            }
            answer(message);
        } else if (message.verb == "S") {
            // Acknowledged at once but applied only after the link drops, in
            // apply_pending_settings. A second "S" before that replaces the first.
            ctx_.pending_settings = ModemSettings::from_message(message, ctx_.current_settings);
            s_.send(ProtoMessage::make("SA"));
        } else if (message.verb == "END") {
            on_summary(message);
        } else if (message.verb == "BYE") {
            // Saved before the wait, which can take up to 90 s, so the finished state is on record
            // even if the run ends during it.
            s_.file.done = true;
            s_.save();
            s_.station.wait_link_down(util::deadline_in(90.0));
            return SessionEnd{SessionEnd::Kind::Finished, std::nullopt, {}};
        }
        return std::nullopt;
    }

    void on_summary(const ProtoMessage& message) {
        const TableSummary table = s_.file.ledger.summary();
        s_.send(ProtoMessage::make("END")
                    .with_u64("pass", table.pass)
                    .with_u64("fail", table.fail)
                    .with_u64("skip", table.skip)
                    .with_u64("int", table.interrupted)
                    .with_str("h", table.hash));
        // Equal hashes mean that both stations hold the same table, and the synced mark later lets
        // window_passed count a vanished caller as a finished session. Otherwise the inventory
        // follows the "END" so that the caller can see which records this station has.
        if (message.get("h") == table.hash) {
            s_.file.synced = true;
            s_.save();
        } else {
            s_.send(ProtoMessage::make("INV").with_string("have", s_.file.ledger.inventory()));
        }
    }

    // --- test headers ---

    std::optional<SessionEnd> on_header(const ProtoMessage& message) {
        // The key is stored before the checks below, so a header for a test this station does not
        // offer is also remembered, and its repeat is logged and ignored.
        if (!remember_header(repeat_key(message))) {
            s_.log()->append("#", "a repeated test header: ignored");
            return std::nullopt;
        }
        const auto test =
            message.args.empty() ? std::nullopt : ledger::parse_test_number(message.args.front());
        if (!test) return std::nullopt;
        const std::uint32_t att = message.get_u32("att").value_or(1);
        if (std::ranges::find(ctx_.me.tests, *test) == ctx_.me.tests.end()) return std::nullopt;

        s_.begin_test(*test);
        s_.note(fmt::format("test {}: {}", *test, config::test_name(*test)));
        // An unreadable header becomes a default one. The test number and attempt parsed above are
        // then written over it, so those two are right in either case.
        TestHeader header = TestHeader::from_message(message).value_or(TestHeader{});
        header.test = *test;
        header.att = att;
        const TestOutcome outcome = run_half(header, message);
        // These tests make links of their own and answer the hellos that come on them.
        if (header.test == 2 || header.test == 15 || header.test == 16)
            answered_connects_ = s_.station.connected_count;
        s_.keep_transcript(*test);
        // Broken costs the link but keeps the session, and Ended closes the session. With other
        // outcomes the loop simply goes on, and a lost link is dealt with there.
        if (outcome.kind == TestOutcome::Kind::Broken) {
            s_.note(fmt::format("{}; disconnecting", outcome.text));
            s_.station.disconnect();
        } else if (outcome.kind == TestOutcome::Kind::Ended) {
            return SessionEnd{SessionEnd::Kind::Ended, std::nullopt, outcome.text};
        }
        return std::nullopt;
    }

    // Adds the key; false when it was there already. A session's own headers come to a few
    // dozen, so only a station flooding the session with headers ever makes the oldest go.
    bool remember_header(std::string key) {
        // The set answers the lookup and the deque knows the age, so both must change together. At
        // 4096 keys the next new one pushes out the oldest, after which a repeat of that oldest
        // header would run again.
        if (seen_headers_.contains(key)) return false;
        if (header_order_.size() >= kMaxHeaderKeys) {
            seen_headers_.erase(header_order_.front());
            header_order_.pop_front();
        }
        // The set takes a copy first and the deque then takes the string itself; the other way
        // round, the set would receive a moved-from key.
        seen_headers_.insert(key);
        header_order_.push_back(std::move(key));
        return true;
    }

    TestOutcome run_half(const TestHeader& header, const ProtoMessage& message) {
        switch (header.test) {
            case 2:
                return run_connect_disconnect(ctx_, s_, header.att);
            case 4:
                return header.dir == "c2l" ? procs::abort_receive(s_, header)
                                           : procs::abort_send(s_, header);
            case 5:
            case 6:
            case 7:
            case 8:
            case 11:
            case 12:
            case 13:
            case 14:
                return procs::run_transfer(s_, header);
            case 9:
                return chat(header.att, message);
            case 10:
                return buffer_reporting(header);
            case 15:
                return run_offlink_test(ctx_, s_, OfflinkKind::Kiss, header.att);
            case 16:
                return run_offlink_test(ctx_, s_, OfflinkKind::Cq, header.att);
            default:
                // A number without a case, such as 1 or 3, ends here as Done with no work,
                // although on_header has already noted the test.
                return TestOutcome::done();
        }
    }

    TestOutcome chat(std::uint32_t att, const ProtoMessage& message) {
        const double wait = procs::chat_line_wait(ctx_.config.mode);
        // These defaults stand in for fields missing from the header: five lines, 3 s apart. The
        // same values set the receive deadline and this station's own sending.
        const std::uint32_t lines = message.get_u32("lines").value_or(5);
        const double gap = message.get_f64("gap").value_or(3.0);
        const TestOutcome received =
            procs::chat_receive(s_, 9, att, std::nullopt, procs::chat_deadline(lines, gap, wait));
        if (received.kind != TestOutcome::Kind::Done) return received;
        // A half that ended on the caller's new hello or next header left it last in `pending`:
        // the caller has moved on and answers no chat line, so the loop takes that message now.
        if (!s_.pending.empty() && (s_.pending.back().verb == "H" || s_.pending.back().verb == "T"))
            return TestOutcome::done();
        return procs::chat_send(s_, 9, att, lines, gap, wait);
    }

    TestOutcome buffer_reporting(const TestHeader& header) {
        const TestOutcome received = procs::buffer_receive(s_, header);
        if (received.kind == TestOutcome::Kind::Done) {
            // After its receiving half, this station may send only on the caller's "G". If the
            // wait ends in another way than an interruption, the test is over without the second
            // half.
            auto go = s_.await_verbs({"G", "H"}, procs::transfer_deadline(header.lim));
            if (auto* message = std::get_if<ProtoMessage>(&go)) {
                if (message->verb == "G") return procs::buffer_send(s_, header);
                // A caller that says hello instead has moved on: the hello is answered next.
                s_.pending.push_front(std::move(*message));
                return TestOutcome::done();
            }
            if (std::get<WaitOutcome>(go).kind != WaitOutcome::Kind::Interrupted) {
                return TestOutcome::done();
            }
        } else if (received.kind != TestOutcome::Kind::LinkLost) {
            return received;
        }
        // Reached when the link was lost while receiving or the wait for the go-ahead was
        // interrupted. Either way the "l2c" half never ran, so it is marked as interrupted.
        s_.mark_interrupted(header.test, header.att, {"l2c"}, "the link dropped during the test");
        return TestOutcome::link_lost();
    }

    // --- a dropped link ---

    void apply_pending_settings() {
        if (!ctx_.pending_settings) return;
        const ModemSettings wanted = *ctx_.pending_settings;
        // Cleared before the commands go out, so one request is applied at one link drop only.
        ctx_.pending_settings.reset();
        const ModemSettings& current = ctx_.current_settings;
        StationState& station = s_.station;
        if (wanted.comp != current.comp) {
            station.command(fmt::format("COMPRESSION {}", hello::compression_word(wanted.comp)),
                            10.0);
        }
        if (wanted.chat != current.chat) {
            station.command(wanted.chat == ModemSettings::kChatOn ? "CHAT ON" : "CHAT OFF", 10.0);
        }
        // Bandwidth is set in HF mode only, and a wanted value of 0 sends no command. Going from
        // 500 to 2300, for instance, sends "BW2300".
        if (ctx_.config.mode == Mode::Hf && wanted.bw != 0 && wanted.bw != current.bw) {
            station.command(fmt::format("BW{}", wanted.bw), 10.0);
        }
        station.command("LISTEN ON", 10.0);
        ctx_.current_settings = wanted;
    }

    std::optional<SessionEnd> link_dropped() {
        apply_pending_settings();
        double window = ctx_.config.resume_wait_secs;
        if (hello_missing_) {
            // The last station to connect sent no hello, so the caller gets the time of another
            // connect attempt and 40 s more. With a resume wait of 120 s and a connect limit of 90
            // s, the window is 250 s.
            window += connect_limit(ctx_.config) + 40.0;
            s_.note(fmt::format("waiting up to {:.0f} s for the caller to return to this session",
                                window));
        }
        return await_return(window);
    }

    // Waits up to `window` seconds for the caller to link again with this session's hello.
    std::optional<SessionEnd> await_return(double window) {
        StationState& station = s_.station;
        const util::Instant deadline = util::deadline_in(window);
        if (s_.stop.is_set()) return unfinished("stopped");
        for (;;) {
            if (station.error)
                return SessionEnd{SessionEnd::Kind::Ended, std::nullopt, *station.error};
            // Waiting in steps of one second lets a stop or a station error be noticed soon. The
            // link is checked before the deadline, so a caller who connects in the last step still
            // counts.
            wait_for(station, util::deadline_in(1.0), [&] { return station.linked; });
            if (station.linked) return on_return();
            if (util::now() >= deadline) return window_passed(window);
            if (s_.stop.is_set()) return unfinished("stopped");
        }
    }

    std::optional<SessionEnd> on_return() {
        auto hello = await_hello(s_.station, util::deadline_in(60.0));
        if (!hello) {
            hello_missing_ = true;
            s_.note("the station that connected sent no Quillmere hello; disconnecting");
            hang_up(s_.station, 60.0);
            // The session stays open and the loop goes on; the flag set above widens the window at
            // the next drop.
            return std::nullopt;
        }
        if (hello->sid() != s_.file.sid) {
            return SessionEnd{SessionEnd::Kind::Replaced, std::move(*hello), {}};
        }
        hello_missing_ = false;
        answer(*hello);
        return std::nullopt;
    }

    SessionEnd window_passed(double window) {
        // Once the summaries have matched there is nothing left to exchange, so a caller who stays
        // away leaves a finished session. Without that match the session is unfinished and can
        // give the reason.
        if (s_.file.synced) {
            s_.note(
                "the link ended after the summary and the caller did not come back: "
                "session over");
            s_.file.done = true;
            s_.save();
            return SessionEnd{SessionEnd::Kind::Finished, std::nullopt, {}};
        }
        return unfinished(fmt::format("the caller did not come back within {:.0f} s", window));
    }

    static SessionEnd unfinished(std::string text) {
        return SessionEnd{SessionEnd::Kind::Unfinished, std::nullopt, std::move(text)};
    }

    ListenerContext& ctx_;
    SessionState& s_;
    std::set<std::string> seen_headers_;
    std::deque<std::string> header_order_;  // the keys of seen_headers_, oldest first
    // Set when a station connected without a hello, cleared when this session's hello comes back.
    bool hello_missing_ = false;
    std::uint32_t answered_connects_ = 0;  // the modem's connect count at the last hello answer
};

// --- Connect / disconnect, the listener's half ---

Record listener_record(std::string dir, std::uint32_t att) {
    // Starts as a pass; fail_with turns it into a failure with a note when a step goes wrong.
    return Record::make(2, std::move(dir), Role::Listener, att, Status::Pass);
}

void fail_with(Record& record, std::string note) {
    record.status = Status::Fail;
    record.set_string("note", std::move(note));
}

Record take_the_call(SessionState& session, double limit, std::uint32_t att) {
    StationState& station = session.station;
    Record record = listener_record("c2l", att);
    // Read before waiting, because a link counts as the caller's new call only if the count has
    // risen past this value. A link that was already up does not pass.
    const std::uint32_t before = station.connected_count;
    const bool linked = wait_for(station, util::deadline_in(30.0 + limit), [&] {
        return station.linked && station.connected_count > before;
    });
    if (!linked) {
        fail_with(record, fmt::format("no call came within {:.0f} s", 30.0 + limit));
    } else if (!station.wait_link_down(util::deadline_in(70.0))) {
        fail_with(record, "the caller's link did not end within 70 s");
        // Reset so that the stuck link does not stand in the way of the call back that follows.
        station.reset();
    }
    return record;
}

Record call_back(SessionState& session, const ListenerContext& context, double limit,
                 std::uint32_t att) {
    StationState& station = session.station;
    Record record = listener_record("l2c", att);
    const util::Instant t0 = util::now();
    const Reply reply = station.connect_call(context.config.mycall, session.file.peer.call);
    // Ends early when the modem gives up the attempt, as `connecting` then turns false. The extra
    // 10 s give the modem time to report its own result at the limit.
    wait_for(station, util::after(t0, limit + 10.0),
             [&] { return station.linked || !station.connecting; });
    if (!station.linked) {
        fail_with(record, reply.is_ok() ? fmt::format("no CONNECTED within {:.0f} s", limit)
                                        : fmt::format("CONNECT answered {}", reply.to_text()));
        station.reset();
        // The station must be ready for calls again after the reset, or the caller could not
        // return to the session.
        station.command("LISTEN ON", 10.0);
        return record;
    }
    // The time runs from just before the CONNECT command until the link is up, so 12.34 s is
    // stored as "12.3".
    record.set_string("ct", one_decimal(util::secs_between(t0, util::now())));
    station.sleep(2.0);
    // Taken before the queue drains, so "dt" includes up to 30 s of draining as well as the
    // disconnect itself.
    const util::Instant t1 = util::now();
    station.wait_drained(30.0);
    station.command("DISCONNECT", 10.0);
    if (!station.wait_link_down(util::deadline_in(60.0))) {
        fail_with(record, "no DISCONNECTED within 60 s of DISCONNECT");
        station.reset();
    } else {
        record.set_string("dt", one_decimal(util::secs_between(t1, util::now())));
    }
    return record;
}

}  // namespace

// Test 5 with attempt 2, direction "c2l" and no "sfx" gives "5|2|c2l|". A missing attempt counts
// as "1", the same default as on_header uses, so a header with att 1 and one without it are
// repeats of each other. A new attempt number makes a new key and lets the test run again.
std::string repeat_key(const ProtoMessage& header) {
    return fmt::format("{}|{}|{}|{}", header.args.empty() ? std::string() : header.args.front(),
                       header.get("att").value_or("1"), header.get("dir").value_or(""),
                       header.get("sfx").value_or(""));
}

SessionEnd run_session(ListenerContext& context, SessionState& session, const ProtoMessage& hello) {
    return SessionLoop(context, session).run(hello);
}

TestOutcome run_connect_disconnect(ListenerContext& context, SessionState& session,
                                   std::uint32_t att) {
    StationState& station = session.station;
    const double limit = connect_limit(context.config);
    // The session's own link has to end first, since the test is about the calls that follow it.
    station.wait_link_down(util::deadline_in(90.0));
    // Stored as soon as it is complete, so this half is kept whatever happens to the call back.
    // Failures go into the two records, and the outcome is Done regardless.
    session.store_record(take_the_call(session, limit, att));
    station.sleep(3.0);
    session.store_record(call_back(session, context, limit, att));
    return TestOutcome::done();
}

}  // namespace quillmere::listener
