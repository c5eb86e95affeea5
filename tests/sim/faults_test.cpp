#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "sim_fixture.hpp"
#include "util/clock.hpp"

namespace quillmere::testing {
namespace {

class SimFaultTest : public SimPairTest {};

// True when the peer closed `fd` within `secs`.
bool closed_within(const util::Fd& fd, double secs) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(secs * 1000)) <= 0) return false;
    char c = 0;
    return ::read(fd.get(), &c, 1) == 0;
}

TEST_F(SimFaultTest, DropEndsTheLinkOnBothSides) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(link());
    EXPECT_EQ(sim->control("drop b"), "ok");
    EXPECT_TRUE(a->wait_for("DISCONNECTED", 0.5));
    EXPECT_TRUE(b->wait_for("DISCONNECTED", 0.5));
    EXPECT_EQ(sim->control("drop b"), "error not linked");
}

TEST_F(SimFaultTest, ClosesTheCommandOrDataPort) {
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(sim->control("close a data"), "ok");
    EXPECT_TRUE(closed_within(a->data, 2.0));
    EXPECT_EQ(a->command("VERSION"), "VERSION VARA HF v4.9.0") << "the command port stays";
    EXPECT_EQ(sim->control("close a cmd"), "ok");
    EXPECT_TRUE(closed_within(a->cmd, 2.0));
    // The port still listens: a new host can connect.
    auto again = SimHost::connect(sim->modem("a"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->command("VERSION"), "VERSION VARA HF v4.9.0");
}

TEST_F(SimFaultTest, LostHostEndsItsLinkAndThePeerTimesOut) {
    ASSERT_NO_FATAL_FAILURE(start(sim_config({"--peer-timeout-secs", "10"})));  // 0.5 s
    ASSERT_NO_FATAL_FAILURE(link());
    ASSERT_EQ(sim->control("close a cmd"), "ok");
    EXPECT_TRUE(b->wait_for("DISCONNECTED", 2.0));
}

TEST_F(SimFaultTest, AnswersChosenCommandsWrongOrNotAtAll) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(sim->control("wrong a always COMPRESSION"), "ok");
    ASSERT_EQ(sim->control("noreply a 1 CHAT ON"), "ok");
    ASSERT_EQ(sim->control("wrong a 2 LISTEN"), "ok");
    EXPECT_EQ(a->command("COMPRESSION OFF"), "WRONG");
    EXPECT_EQ(a->command("COMPRESSION TEXT"), "WRONG");
    EXPECT_EQ(a->command("CHAT ON", 0.3), std::nullopt);
    EXPECT_EQ(a->command("CHAT ON"), "OK") << "the no-reply rule was for one command";
    EXPECT_EQ(a->command("CHAT OFF"), "OK");
    EXPECT_EQ(a->command("LISTEN ON"), "WRONG");
    EXPECT_EQ(a->command("LISTEN CQ"), "WRONG");
    EXPECT_EQ(a->command("LISTEN ON"), "OK");
    EXPECT_EQ(b->command("COMPRESSION OFF"), "OK") << "rules are per modem";
    ASSERT_EQ(sim->control("clear a"), "ok");
    EXPECT_EQ(a->command("COMPRESSION OFF"), "OK");
    // A refused CONNECT does not call.
    ASSERT_EQ(sim->control("wrong a 1 CONNECT"), "ok");
    ASSERT_EQ(b->command("LISTEN ON"), "OK");
    EXPECT_EQ(a->command("CONNECT A1AAA B2BBB"), "WRONG");
    a->idle(0.3);
    EXPECT_EQ(a->count("PTT ON"), 0u);
}

TEST_F(SimFaultTest, SilentPeerSendsNothingAndTheLinkTimesOut) {
    ASSERT_NO_FATAL_FAILURE(start(sim_config({"--peer-timeout-secs", "20"})));  // 1 s
    ASSERT_NO_FATAL_FAILURE(link());
    ASSERT_EQ(sim->control("silent b on"), "ok");
    const util::Instant t0 = util::now();
    b->write_data("from the silent side\n");
    a->write_data("to the silent side\n");
    EXPECT_EQ(a->read_data(21, 0.5), "") << "nothing comes from a silent modem";
    ASSERT_TRUE(a->wait_for("DISCONNECTED", 3.0));
    EXPECT_GT(util::secs_between(t0, util::now()), 0.8);
    // a's frame was never acknowledged.
    EXPECT_EQ(a->count("BUFFER 0"), 0u);
}

TEST_F(SimFaultTest, SilenceForAWhileDelaysButLosesNothing) {
    ASSERT_NO_FATAL_FAILURE(start(sim_config({"--peer-timeout-secs", "100"})));
    ASSERT_NO_FATAL_FAILURE(link());
    ASSERT_EQ(sim->control("silent b 0.5"), "ok");
    b->write_data("held back\n");
    EXPECT_EQ(a->read_data(10, 0.3), "");
    EXPECT_EQ(a->read_data(10, 2.0), "held back\n");
}

TEST_F(SimFaultTest, BusyChannelForAWhile) {
    ASSERT_NO_FATAL_FAILURE(start());
    const util::Instant t0 = util::now();
    ASSERT_EQ(sim->control("busy 0.4"), "ok");
    for (SimHost* host : {&*a, &*b}) {
        ASSERT_TRUE(host->wait_for("BUSY ON", 1.0));
        ASSERT_TRUE(host->wait_for("BUSY OFF", 2.0));
    }
    EXPECT_GT(util::secs_between(t0, util::now()), 0.35);
}

TEST_F(SimFaultTest, StallHoldsTheDataFlow) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(link());
    ASSERT_EQ(sim->control("stall a 0.6"), "ok");
    a->write_data("stalled\n");
    EXPECT_EQ(b->read_data(8, 0.4), "");
    EXPECT_EQ(b->read_data(8, 2.0), "stalled\n");
}

TEST_F(SimFaultTest, CorruptChangesOneByteAtTheOffset) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(link());
    a->write_data("before the fault\n");
    ASSERT_EQ(b->read_data(17, 3.0), "before the fault\n");
    ASSERT_EQ(sim->control("corrupt a 5000 0x01"), "ok");
    const std::string payload = random_bytes(12000);
    a->write_data(payload);
    std::string expected = payload;
    expected[5000] = static_cast<char>(expected[5000] ^ 0x01);
    EXPECT_TRUE(b->read_data(payload.size(), 5.0) == expected);
    b->write_data(payload);
    EXPECT_TRUE(a->read_data(payload.size(), 5.0) == payload) << "only a's direction";
    a->write_data(payload);
    EXPECT_TRUE(b->read_data(payload.size(), 5.0) == payload) << "only one byte";
}

TEST_F(SimFaultTest, ConditionsSetTheReportedSignalAndLevel) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(link());
    ASSERT_EQ(sim->control("sn b -9"), "ok");
    a->write_data("weak\n");
    ASSERT_EQ(b->read_data(5, 3.0), "weak\n");
    const auto sn = b->wait_for("SN ");
    ASSERT_TRUE(sn);
    EXPECT_LT(std::stod(sn->substr(3)), -8.0);
    EXPECT_TRUE(b->wait_for("BITRATE (1)  160000 bps RX"));
    ASSERT_EQ(sim->control("sn b 30"), "ok");
    a->write_data("strong\n");
    ASSERT_EQ(b->read_data(7, 3.0), "strong\n");
    EXPECT_TRUE(b->wait_for("BITRATE (14)  160000 bps RX"));
}

TEST_F(SimFaultTest, ControlRefusesBadLinesAndWorksThroughStandardInput) {
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(sim->control("drop nosuch"), "error no modem nosuch");
    EXPECT_EQ(sim->control("explode a"), "error unknown command explode");
    EXPECT_EQ(sim->control("corrupt a 1 0"), "error mask must be 1 to 255");
    EXPECT_EQ(sim->control("stall a soon"), "error stall needs seconds");
    EXPECT_EQ(sim->control_stdin("status a"), "ok state=idle keyed=0 busy=0 buffer=0 listen=off");
    ASSERT_EQ(sim->control_stdin("wrong b always VERSION"), "ok");
    EXPECT_EQ(b->command("VERSION"), "WRONG");
}

// utime + stime of a process in clock ticks.
long cpu_ticks(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i)
        fields >> skip;
    long utime = 0;
    long stime = 0;
    fields >> utime >> stime;
    return utime + stime;
}

TEST_F(SimFaultTest, IdleSimulatorUsesNoProcessorTime) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(link());
    a->idle(0.2);
    const long before = cpu_ticks(sim->pid());
    b->idle(2.0);
    EXPECT_LE(cpu_ticks(sim->pid()) - before, 2) << "ticks in 2 s with an idle link";
}

TEST_F(SimFaultTest, MovesOneMegabytePerSecond) {
    const double rate = 1e6;
    ASSERT_NO_FATAL_FAILURE(start(sim_config({}, rate)));
    ASSERT_EQ(a->command("COMPRESSION OFF"), "OK");
    ASSERT_NO_FATAL_FAILURE(link());
    const std::string payload = random_bytes(3000000);
    const util::Instant t0 = util::now();
    std::thread writer([&] { a->write_data(payload); });
    const std::string got = b->read_data(payload.size(), 10.0);
    const double secs = util::secs_between(t0, util::now());
    writer.join();
    EXPECT_TRUE(got == payload);
    const double achieved = static_cast<double>(got.size()) / secs;
    EXPECT_GE(achieved, 0.95 * rate) << achieved << " B/s";
    RecordProperty("bytes_per_second", static_cast<int>(achieved));
}

}  // namespace
}  // namespace quillmere::testing
