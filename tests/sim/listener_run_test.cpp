// The listener's run against a bare host that plays the caller line by line, so that the test
// decides exactly what the listener hears.

#include "listener.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "sim/field_test_pair.hpp"
#include "support/sim_host.hpp"
#include "support/sim_process.hpp"
#include "support/temp_dir.hpp"

namespace quillmere {
namespace {

using testing::SimHost;
using testing::StationProgress;

// True when the listener's answer "HA" reaches the bare caller within a few seconds.
bool answered(SimHost& caller) {
    return caller.read_data(65536, 3.0).find("QM/1 HA ") != std::string::npos;
}

class ListenerRun : public ::testing::Test {
 protected:
    void SetUp() override {
        auto started = testing::SimProcess::start();
        ASSERT_TRUE(started) << started.error();
        sim.emplace(std::move(*started));
        config.mycall = "B2BBB";
        config.modem = sim->modem("b").cmd;
        config.out = (dir.path() / "out").string();
    }

    void start_listener(ListenOptions options) {
        thread = std::thread(
            [this, options] { result = listener::run(config, options, progress.sink(), stop); });
    }
    void join() {
        if (thread.joinable()) thread.join();
    }
    void TearDown() override {
        stop.set();
        join();
        if (HasFailure()) {
            for (const auto& note : progress.notes())
                std::cerr << "note: " << note << "\n";
        }
    }

    // The bare caller on modem "a", linked to the listener once it has begun its `phase`-th
    // listening phase.
    SimHost& call(std::size_t phase = 1) {
        if (!host) {
            auto connected = SimHost::connect(sim->modem("a"));
            EXPECT_TRUE(connected) << connected.error();
            host.emplace(std::move(*connected));
            EXPECT_EQ(host->command("MYCALL A1AAA"), "OK");
        }
        EXPECT_TRUE(progress.wait_note("listening as B2BBB", 30.0, phase));
        EXPECT_EQ(host->command("CONNECT A1AAA B2BBB"), "OK");
        EXPECT_TRUE(host->wait_for("CONNECTED A1AAA B2BBB", 10.0));
        return *host;
    }

    std::filesystem::path state_dir() const {
        return std::filesystem::path(config.out) / ".quillmere";
    }

    testing::TempDir dir;
    std::optional<testing::SimProcess> sim;
    std::optional<SimHost> host;
    Config config;
    StationProgress progress;
    StopFlag stop;
    std::thread thread;
    std::optional<Result<std::vector<SessionFile>>> result;
};

TEST_F(ListenerRun, GivesUpWhenNoCallerComesWithinTheLongestWait) {
    ListenOptions options;
    options.max_wait = 1.0;
    start_listener(options);
    join();
    ASSERT_TRUE(result && *result) << result->error();
    EXPECT_TRUE((*result)->empty());
    EXPECT_TRUE(progress.has_note("no caller came"));
}

TEST_F(ListenerRun, EndsWithAnEmptyListWhenStoppedBeforeAnyLink) {
    stop.set();
    start_listener({});
    join();
    ASSERT_TRUE(result && *result) << result->error();
    EXPECT_TRUE((*result)->empty());
}

TEST_F(ListenerRun, KeepsTheOtherStationsTextsOutOfPathsAndModemCommands) {
    ListenOptions options;
    options.once = true;
    options.max_wait = 120.0;
    start_listener(options);

    // A session id that would name a file outside the state directory is dropped, and a new
    // listening phase begins (the reset ends the link).
    SimHost& caller = call();
    caller.write_data("QM/1 H sid=..%2F..%2Fevil v=1 call=A1AAA tests=1\n");
    ASSERT_TRUE(caller.wait_for("DISCONNECTED", 30.0));

    // A call that is no callsign never becomes the other station's call.
    call(2);
    caller.write_data("QM/1 H sid=c0ffee01 v=1 call=A1A%0DABORT tests=1,3\n");
    EXPECT_TRUE(answered(caller));
    caller.write_data("QM/1 BYE sid=c0ffee01\n");
    caller.idle(1.0);
    caller.command("DISCONNECT");
    join();

    ASSERT_TRUE(result && *result) << result->error();
    ASSERT_EQ((*result)->size(), 1u);
    const SessionFile& session = (*result)->front();
    EXPECT_EQ(session.sid, "c0ffee01");
    EXPECT_EQ(session.peer.call, "");
    EXPECT_TRUE(session.done);
    EXPECT_EQ(session.tests, (std::vector<std::uint8_t>{1, 3}));
    EXPECT_TRUE(progress.has_note("session c0ffee01 from \"A1A\\rABORT\""));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "evil"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "out" / "evil"));
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(state_dir())) {
        files.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(files, std::vector<std::string>{"session-c0ffee01-l.json"});
}

TEST_F(ListenerRun, RunsARepeatedTestHeaderOnceAndTheSameTestAgainWithAnotherAttempt) {
    ListenOptions options;
    options.once = true;
    options.max_wait = 120.0;
    start_listener(options);
    SimHost& caller = call();
    caller.write_data("QM/1 H sid=c0ffee02 v=1 call=A1AAA tests=3\n");
    EXPECT_TRUE(answered(caller));
    caller.write_data("QM/1 T 3 sid=c0ffee02 att=1\n");
    caller.write_data("QM/1 T 3 sid=c0ffee02 att=1\n");
    caller.write_data("QM/1 T 3 sid=c0ffee02 att=2\n");
    // A test this station does not offer is dropped without a word.
    caller.write_data("QM/1 T 40 sid=c0ffee02 att=1\n");
    caller.write_data("QM/1 BYE sid=c0ffee02\n");
    caller.idle(1.0);
    caller.command("DISCONNECT");
    join();

    ASSERT_TRUE(result && *result) << result->error();
    const auto notes = progress.notes();
    EXPECT_EQ(std::ranges::count(notes, std::string("test 3: No answer")), 2);
    EXPECT_EQ(std::ranges::count_if(
                  notes, [](const std::string& text) { return text.starts_with("test 40"); }),
              0);
    // The hello's list held no test 1, so the Interface record stays out of this ledger.
    EXPECT_TRUE((*result)->front().ledger.recs.empty());
}

TEST_F(ListenerRun, StartsTheSessionOfAnotherHelloAtOnceEvenWithOnce) {
    ListenOptions options;
    options.once = true;
    options.max_wait = 120.0;
    start_listener(options);
    SimHost& caller = call();
    caller.write_data("QM/1 H sid=aaaa0001 v=1 call=A1AAA mode=hf tests=3\n");
    EXPECT_TRUE(answered(caller));
    caller.write_data("QM/1 H sid=aaaa0002 v=1 call=A1AAA mode=hf tests=3\n");
    EXPECT_TRUE(answered(caller));
    caller.write_data("QM/1 BYE sid=aaaa0002\n");
    caller.idle(1.0);
    caller.command("DISCONNECT");
    join();

    ASSERT_TRUE(result && *result) << result->error();
    ASSERT_EQ((*result)->size(), 2u);
    EXPECT_EQ((*result)->at(0).sid, "aaaa0001");
    EXPECT_FALSE((*result)->at(0).done);
    EXPECT_EQ((*result)->at(1).sid, "aaaa0002");
    EXPECT_TRUE((*result)->at(1).done);
    EXPECT_TRUE(progress.has_note("session aaaa0001 replaced by a new one"));
    // The waiting hello's session began without a new listening phase.
    EXPECT_EQ(progress.notes().size(), 5u);
    EXPECT_EQ(std::ranges::count(progress.notes(), std::string("listening as B2BBB")), 1);
}

// A station that links during the return window and says nothing is sent away after 60 s,
// and the next window is longer by the connect limit and 40 s, and says so.
TEST_F(ListenerRun, AConnectionWithoutAHelloLengthensTheReturnWindow) {
    config.resume_wait_secs = 20;
    config.connect_secs = 10;
    ListenOptions options;
    options.once = true;
    options.max_wait = 300.0;
    start_listener(options);
    SimHost& caller = call();
    caller.write_data("QM/1 H sid=bbbb0001 v=1 call=A1AAA tests=3\n");
    EXPECT_TRUE(answered(caller));
    caller.command("DISCONNECT");
    ASSERT_TRUE(caller.wait_for("DISCONNECTED", 10.0));

    // A link that comes back within moments of its end is the same link to the listener.
    caller.idle(1.0);
    call();  // and nothing more
    ASSERT_TRUE(progress.wait_note("sent no Quillmere hello; disconnecting", 70.0));
    ASSERT_TRUE(caller.wait_for("DISCONNECTED", 70.0));
    EXPECT_TRUE(progress.wait_note("waiting up to 70 s for the caller to return", 10.0));

    caller.idle(1.0);
    call();
    caller.write_data("QM/1 H sid=bbbb0001 v=1 call=A1AAA tests=3\n");
    EXPECT_TRUE(answered(caller));
    caller.write_data("QM/1 BYE sid=bbbb0001\n");
    caller.idle(1.0);
    caller.command("DISCONNECT");
    join();
    ASSERT_TRUE(result && *result) << result->error();
    ASSERT_EQ((*result)->size(), 1u);
    EXPECT_TRUE((*result)->front().done);
}

}  // namespace
}  // namespace quillmere
