// The Abort and Buffer reporting halves against a fake modem that also plays the other station:
// modem behaviour the simulator does not show (keying again after ABORT, a plain OK to
// CLEANTXBUFFER).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "ledger.hpp"
#include "procs_chat.hpp"
#include "procs_transfer.hpp"
#include "support/fake_modem.hpp"
#include "support/temp_dir.hpp"

namespace quillmere {
namespace {

using namespace std::chrono_literals;
using testing::FakeModem;

std::string field(const Record& record, const std::string& key) {
    const auto found = record.fields.find(key);
    return found == record.fields.end() ? std::string("(none)") : found->second;
}

// The caller's session on a fake modem that reports a link to B2BBB.
struct FakeSession {
    testing::TempDir temp;
    FakeModem modem;
    std::optional<SessionState> state;

    FakeSession() {
        auto station = StationState::connect(modem.address(), 5.0, EventLog::make());
        if (!station) throw std::runtime_error(station.error());
        if (!modem.accept()) throw std::runtime_error("the fake modem saw no connection");
        SessionFile file;
        file.sid = "5e551011";
        file.role = Role::Caller;
        state.emplace(std::move(*station), Config{}, std::move(file), temp.path(), ProgressSink{},
                      StopFlag{}, Role::Caller);
        modem.send_line("CONNECTED A1AAA B2BBB 2300");
        if (!state->station.wait_link_up(util::deadline_in(5))) {
            throw std::runtime_error("the station saw no link");
        }
    }

    // Data-port bytes until `text` has been read (or 10 s passed).
    bool read_data_until(std::string_view text) {
        std::string seen;
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (seen.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            seen += modem.read_data(1, 1.0);
        }
        return true;
    }

    bool wait_command(const std::string& command, std::size_t nth = 1) {
        const auto give_up = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < give_up) {
            std::size_t count = 0;
            for (const auto& line : modem.commands())
                count += line == command;
            if (count >= nth) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    std::optional<Record> own(std::uint8_t test) const {
        return state->file.ledger.get(RecordKey::make(test, "c2l", Role::Caller));
    }
};

TEST(AbortOnFakeModem, KeyingAgainAfterTheAbortIsNoted) {
    FakeSession session;
    session.modem.answer([](const std::string& command) -> std::vector<std::string> {
        if (command == "ABORT") return {"OK", "PTT OFF", "DISCONNECTED"};
        if (command == "CLEANTXBUFFER") return {"CLEANTXBUFFER BUFFEREMPTY"};
        return {"OK"};
    });
    TestHeader header;
    header.test = 4;
    header.size = 1 << 20;
    TestOutcome outcome = TestOutcome::ended("not run");
    std::thread sender([&] { outcome = procs::abort_send(*session.state, header); });

    // The first blocks are written; then a frame goes out and is acknowledged.
    ASSERT_TRUE(session.read_data_until("QM/1 D 4 c2l 4096\n"));
    session.modem.send_line("PTT ON");
    session.modem.send_line("BUFFER 4096");
    session.modem.send_line("BITRATE (5)  2000 bps TX");
    // After the abort the modem keys once more (a station identification).
    ASSERT_TRUE(session.wait_command("ABORT"));
    std::this_thread::sleep_for(500ms);
    session.modem.send_line("PTT ON");
    session.modem.send_line("PTT OFF");
    sender.join();

    EXPECT_EQ(outcome, TestOutcome::done());
    const auto record = session.own(4);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status, Status::Pass) << field(*record, "note");
    EXPECT_EQ(field(*record, "note"),
              "transmitted again after the abort (a station identification?)");
    EXPECT_EQ(field(*record, "abort"), "OK");
    EXPECT_NE(field(*record, "tp"), "(none)");
    EXPECT_NE(field(*record, "td"), "(none)");
    EXPECT_GE(std::stoull(field(*record, "sent")), 8192u);
    // The station was reset at the end.
    EXPECT_TRUE(session.wait_command("ABORT", 2));
}

TEST(AbortOnFakeModem, AModemThatNeverLetsGoFails) {
    FakeSession session;
    std::size_t aborts = 0;
    session.modem.answer([&aborts](const std::string& command) -> std::vector<std::string> {
        // The test's ABORT is refused; the reset's one at the end lets go.
        if (command == "ABORT" && ++aborts == 1) return {"WRONG"};
        if (command == "ABORT") return {"OK", "PTT OFF", "DISCONNECTED"};
        if (command == "CLEANTXBUFFER") return {"CLEANTXBUFFER BUFFEREMPTY"};
        return {"OK"};
    });
    TestHeader header;
    header.test = 4;
    header.size = 8192;  // two blocks, then the sender only waits
    TestOutcome outcome = TestOutcome::ended("not run");
    std::thread sender([&] { outcome = procs::abort_send(*session.state, header); });
    ASSERT_TRUE(session.read_data_until("QM/1 D 4 c2l 4096\n"));
    session.modem.send_line("BUFFER 8192");
    session.modem.send_line("BITRATE (5)  2000 bps TX");
    session.modem.send_line("PTT ON");
    // Keyed, linked and refusing ABORT: 15 s for the transmitter, then 30 s for the link.
    sender.join();
    EXPECT_EQ(outcome, TestOutcome::done());
    const auto record = session.own(4);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status, Status::Fail);
    EXPECT_EQ(field(*record, "note"),
              "ABORT answered WRONG; the transmitter stayed keyed 15 s after ABORT; no "
              "DISCONNECTED within 30 s of ABORT");
    EXPECT_EQ(field(*record, "abort"), "WRONG");
    EXPECT_EQ(field(*record, "sent"), "8192");
    EXPECT_EQ(field(*record, "td"), "(none)");
}

// The frame ended just before ABORT; the modem then keys for its own frames (an identification)
// and lets go 16 s after ABORT, inside the wait that starts after its slow reply. A transmitter
// that was not keyed at ABORT is not held to the limits counted from ABORT.
TEST(AbortOnFakeModem, AFrameThatEndedBeforeTheAbortIsNotHeldToItsLimits) {
    FakeSession session;
    std::size_t aborts = 0;
    session.modem.answer([&aborts](const std::string& command) -> std::vector<std::string> {
        // The test's ABORT is answered below, late; the reset's one at the end at once.
        if (command == "ABORT")
            return ++aborts == 1 ? std::vector<std::string>{} : std::vector<std::string>{"OK"};
        if (command == "CLEANTXBUFFER") return {"CLEANTXBUFFER BUFFEREMPTY"};
        return {"OK"};
    });
    TestHeader header;
    header.test = 4;
    header.size = 8192;  // two blocks, then the sender only waits
    TestOutcome outcome = TestOutcome::ended("not run");
    std::thread sender([&] { outcome = procs::abort_send(*session.state, header); });
    ASSERT_TRUE(session.read_data_until("QM/1 D 4 c2l 4096\n"));
    session.modem.send_line("BUFFER 8192");
    session.modem.send_line("BITRATE (5)  2000 bps TX");
    session.modem.send_line("PTT ON");
    // The frame ends within the second the sender waits before ABORT.
    std::this_thread::sleep_for(500ms);
    session.modem.send_line("PTT OFF");
    ASSERT_TRUE(session.wait_command("ABORT"));
    const auto abort_at = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(abort_at + 8500ms);
    session.modem.send_line("PTT ON");
    std::this_thread::sleep_until(abort_at + 9s);
    session.modem.send_line("OK");
    std::this_thread::sleep_until(abort_at + 16s);
    session.modem.send_line("PTT OFF");
    session.modem.send_line("DISCONNECTED");
    sender.join();

    EXPECT_EQ(outcome, TestOutcome::done());
    const auto record = session.own(4);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status, Status::Pass) << field(*record, "note");
    EXPECT_EQ(field(*record, "note"), "the frame had ended before ABORT");
    EXPECT_EQ(field(*record, "abort"), "OK");
    EXPECT_EQ(field(*record, "tp"), "(none)");
    EXPECT_NE(field(*record, "td"), "(none)");
}

// A broken station's waits end at once; the sender must judge what it found rather than turn
// its 90 s search for a data frame into a busy loop.
TEST(AbortOnFakeModem, AModemLostBeforeAnyFrameEndsTheSearchAtOnce) {
    FakeSession session;
    TestHeader header;
    header.test = 4;
    header.size = 8192;  // two blocks, then the sender only waits
    TestOutcome outcome = TestOutcome::ended("not run");
    std::thread sender([&] { outcome = procs::abort_send(*session.state, header); });
    // Both blocks are written (a write refused by the lost port would end the test otherwise).
    ASSERT_TRUE(session.read_data_until("QM/1 D 4 c2l 4096\n"));
    ASSERT_TRUE(session.read_data_until("QM/1 D 4 c2l 4096\n"));
    const auto lost_at = std::chrono::steady_clock::now();
    session.modem.close_command();
    session.modem.close_data();
    sender.join();
    EXPECT_LT(std::chrono::steady_clock::now() - lost_at, 10s);
    EXPECT_EQ(outcome, TestOutcome::done());
    const auto record = session.own(4);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status, Status::Fail);
    EXPECT_EQ(field(*record, "abort"), "(none)");
}

TEST(BufferOnFakeModem, APlainOkToCleanWithNothingQueuedFails) {
    FakeSession session;
    std::size_t cleans = 0;
    session.modem.answer([&cleans](const std::string& command) -> std::vector<std::string> {
        if (command != "CLEANTXBUFFER") return {"OK"};
        return ++cleans == 1 ? std::vector<std::string>{"OK"}
                             : std::vector<std::string>{"CLEANTXBUFFER OK"};
    });
    TestHeader header;
    header.test = 10;
    header.size = 400;
    header.lim = 10;
    TestOutcome outcome = TestOutcome::ended("not run");
    std::thread sender([&] { outcome = procs::buffer_send(*session.state, header); });

    // The other station's part: take the data and its end line, then send the receipt.
    ASSERT_TRUE(session.read_data_until("QM/1 E 10 c2l sent=400 sid=5e551011\n"));
    session.modem.send_line("BUFFER 0");
    session.modem.send_data("QM/1 K 10 c2l att=1 got=400 ok=1 sid=5e551011\n");
    // The padding: at least 256 bytes of comment lines, then the closing line end.
    ASSERT_TRUE(session.read_data_until("\n# padding 000000"));
    ASSERT_TRUE(session.read_data_until("\n# padding 000015"));
    ASSERT_TRUE(session.wait_command("CLEANTXBUFFER", 2));
    ASSERT_TRUE(session.read_data_until("\n"));
    session.modem.send_line("BUFFER 0");
    sender.join();

    EXPECT_EQ(outcome, TestOutcome::done());
    const auto record = session.own(10);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status, Status::Fail);
    EXPECT_EQ(field(*record, "note"), "CLEANTXBUFFER with nothing queued answered OK");
    EXPECT_EQ(field(*record, "empty"), "OK");
    EXPECT_EQ(field(*record, "queued"), "CLEANTXBUFFER OK");
    EXPECT_EQ(field(*record, "recv"), "intact");
}

// Receipts of another direction or attempt arriving every few seconds must not hold the sender
// past its one deadline (2 x lim + 60 s from the end of the data).
TEST(BufferOnFakeModem, WrongReceiptsEveryFewSecondsDoNotHoldTheSender) {
    FakeSession session;
    session.modem.answer([](const std::string&) -> std::vector<std::string> { return {"OK"}; });
    TestHeader header;
    header.test = 10;
    header.size = 400;
    header.lim = 1;
    std::atomic<bool> finished = false;
    TestOutcome outcome = TestOutcome::ended("not run");
    std::thread sender([&] {
        outcome = procs::buffer_send(*session.state, header);
        finished = true;
    });

    ASSERT_TRUE(session.read_data_until("QM/1 E 10 c2l sent=400 sid=5e551011\n"));
    session.modem.send_line("BUFFER 0");
    const auto data_ended = std::chrono::steady_clock::now();
    const auto flood_ends = data_ended + 110s;
    for (std::uint32_t count = 0; !finished && std::chrono::steady_clock::now() < flood_ends;
         ++count) {
        session.modem.send_data(count % 2 == 0 ? "QM/1 K 10 l2c att=1 got=400 ok=1 sid=5e551011\n"
                                               : "QM/1 K 10 c2l att=2 got=400 ok=1 sid=5e551011\n");
        std::this_thread::sleep_for(4s);
    }
    const auto waited = std::chrono::steady_clock::now() - data_ended;
    sender.join();

    EXPECT_LT(waited, 75s);
    EXPECT_EQ(outcome, TestOutcome::broken("no progress"));
    const auto record = session.own(10);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->status, Status::Fail);
    EXPECT_EQ(field(*record, "note"), "the other station never confirmed the data");
}

}  // namespace
}  // namespace quillmere
