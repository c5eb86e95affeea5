// The Interface test against the simulator's HF and FM modems, with refused and unanswered
// commands.
#include "procs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/sim_process.hpp"

namespace quillmere {
namespace {

using testing::SimConfig;
using testing::SimProcess;

// An absent key becomes "(none)", so the tests can assert that a field is missing with the same
// EXPECT_EQ they use for values. A field stored as an empty string would still come back as "".
std::string field(const Record& record, const std::string& key) {
    const auto found = record.fields.find(key);
    return found == record.fields.end() ? std::string("(none)") : found->second;
}

// Copies everything a test checks out of the helper's locals, because the simulator and the
// station are gone once run_interface returns. If either fails to start, the helper returns it
// default-constructed, with no commands.
struct InterfaceRun {
    StationInfo info;
    Record record;
    std::vector<std::string> commands;  // the ">" lines of the event log
};

// Runs the Interface test on the simulator's modem "a" of `kind`, after the control `rules`.
InterfaceRun run_interface(const std::string& kind, const std::vector<std::string>& rules,
                           bool listening = false, std::vector<std::uint32_t> bandwidths = {}) {
    SimConfig config;
    config.modems = {"a:" + kind};
    auto sim = SimProcess::start(config);
    EXPECT_TRUE(sim) << sim.error();
    // ASSERT macros need a void function, so the helper reports the failure with EXPECT and
    // returns by hand before the failed result is dereferenced.
    if (!sim) return {};
    // The rules must be in force before the procedure starts, because its first command, VERSION,
    // can itself be the one refused or left unanswered.
    for (const std::string& rule : rules) {
        const auto reply = sim->control(rule);
        EXPECT_TRUE(reply && reply->starts_with("ok")) << rule;
    }
    const EventLogPtr log = EventLog::make();
    auto station = StationState::connect(sim->modem("a").cmd, 5.0, log);
    EXPECT_TRUE(station) << station.error();
    if (!station) return {};
    Config settings;
    settings.mycall = "A1AAA";
    settings.mode = kind == "fm" ? Mode::Fm : Mode::Hf;
    settings.bandwidths = std::move(bandwidths);
    auto [info, record] = procs::run_interface(*station, settings, listening);
    InterfaceRun run{std::move(info), std::move(record), {}};
    for (const std::string& line : log->lines_between(0, log->position(), EventLog::kMaxLines)) {
        // Keeps only the text after the marker: a line ending in " > BW2300" yields "BW2300".
        // Lines without the marker are skipped, so replies don't disturb the order compared by the
        // tests.
        const auto at = line.find(" > ");
        if (at != std::string::npos) run.commands.push_back(line.substr(at + 3));
    }
    return run;
}

TEST(InterfaceTest, HfModemAnsweringEverythingPasses) {
    const auto run = run_interface("hf", {});
    EXPECT_EQ(run.record.status, Status::Pass);
    EXPECT_EQ(run.record.test, 1);
    EXPECT_EQ(run.record.dir, "c");
    EXPECT_EQ(run.record.att, 1u);
    EXPECT_EQ(field(run.record, "ver"), "VARA HF v4.9.0");
    // The capabilities appear in the order their commands are sent: COMPRESSION, BW, CHAT,
    // CLEANTXBUFFER.
    EXPECT_EQ(field(run.record, "caps"), "comp,bw,chat,clean");
    for (const char* key : {"wrong", "noreply", "note"}) {
        EXPECT_EQ(field(run.record, key), "(none)") << key;
    }
    EXPECT_EQ(run.info.version, "VARA HF v4.9.0");
    EXPECT_EQ(run.info.caps, (std::vector<std::string>{"comp", "bw", "chat", "clean"}));
    // Comparing the whole list catches extra, missing and reordered commands. BW2300 is sent
    // although no bandwidth was configured.
    EXPECT_EQ(run.commands,
              (std::vector<std::string>{"VERSION", "MYCALL A1AAA", "LISTEN OFF", "COMPRESSION OFF",
                                        "BW2300", "CHAT OFF", "CLEANTXBUFFER"}));
}

TEST(InterfaceTest, FmModemGetsNoBandwidthCommand) {
    const auto run = run_interface("fm", {}, true);
    EXPECT_EQ(run.record.status, Status::Pass);
    EXPECT_EQ(run.record.dir, "l");
    EXPECT_EQ(run.record.by, Role::Listener);
    EXPECT_EQ(field(run.record, "ver"), "VARA FM v4.3.8");
    EXPECT_EQ(field(run.record, "caps"), "comp,chat,clean");
    // A listener sends LISTEN ON twice: in the usual third place, and again at the end once CHAT
    // OFF has been accepted.
    EXPECT_EQ(run.commands,
              (std::vector<std::string>{"VERSION", "MYCALL A1AAA", "LISTEN ON", "COMPRESSION OFF",
                                        "CHAT OFF", "CLEANTXBUFFER", "LISTEN ON"}));
}

TEST(InterfaceTest, TheFirstConfiguredBandwidthIsSet) {
    const auto run = run_interface("hf", {}, false, {500, 2750});
    // Guards the index below. The bandwidth command is fifth, after VERSION, MYCALL, LISTEN and
    // COMPRESSION.
    ASSERT_GE(run.commands.size(), 5u);
    EXPECT_EQ(run.commands[4], "BW500");
}

TEST(InterfaceTest, RefusedCapabilityCommandsAreRecordedButPass) {
    const auto run =
        run_interface("hf", {"wrong a 1 COMPRESSION", "wrong a 1 BW", "wrong a 1 CLEANTXBUFFER"});
    EXPECT_EQ(run.record.status, Status::Pass);
    // Refusals are filed under the command's name without its argument, so the refused BW2300
    // appears as BW.
    EXPECT_EQ(field(run.record, "wrong"), "COMPRESSION,BW,CLEANTXBUFFER");
    EXPECT_EQ(field(run.record, "note"),
              "answered WRONG (recorded): COMPRESSION, BW, CLEANTXBUFFER");
    EXPECT_EQ(field(run.record, "caps"), "chat");
}

TEST(InterfaceTest, ChatOffRefusedOnTheListenerSkipsTheSecondListen) {
    const auto run = run_interface("hf", {"wrong a 1 CHAT"}, true);
    EXPECT_EQ(run.record.status, Status::Pass);
    EXPECT_EQ(field(run.record, "caps"), "comp,bw,clean");
    // With CHAT OFF accepted, the last command would be LISTEN ON, as in the FM listener test.
    // Here the run ends one command earlier.
    EXPECT_EQ(run.commands.back(), "CLEANTXBUFFER");
}

TEST(InterfaceTest, MycallRefusedAndListenUnansweredFail) {
    // MYCALL and LISTEN are required, unlike the capability commands, so either problem fails the
    // test. Breaking both in one run shows that the first failure doesn't stop the procedure and
    // that the note lists the problems in sending order.
    const auto run = run_interface("hf", {"wrong a 1 MYCALL", "noreply a 1 LISTEN"});
    EXPECT_EQ(run.record.status, Status::Fail);
    EXPECT_EQ(field(run.record, "note"), "MYCALL: WRONG, LISTEN: no reply");
    EXPECT_EQ(field(run.record, "wrong"), "MYCALL");
    EXPECT_EQ(field(run.record, "noreply"), "LISTEN");
    // The commands after the unanswered one still ran and found their capabilities.
    EXPECT_EQ(field(run.record, "caps"), "comp,bw,chat,clean");
}

TEST(InterfaceTest, VersionRefusedFailsWithAnEmptyVersion) {
    const auto run = run_interface("hf", {"wrong a 1 VERSION"});
    EXPECT_EQ(run.record.status, Status::Fail);
    EXPECT_EQ(field(run.record, "note"), "VERSION: WRONG");
    // The record leaves the field out altogether, while the station info holds an empty string.
    EXPECT_EQ(field(run.record, "ver"), "(none)");
    EXPECT_EQ(run.info.version, "");
}

TEST(InterfaceTest, VersionUnansweredFails) {
    const auto run = run_interface("fm", {"noreply a 1 VERSION"});
    EXPECT_EQ(run.record.status, Status::Fail);
    EXPECT_EQ(field(run.record, "note"), "VERSION: no reply");
    EXPECT_EQ(field(run.record, "noreply"), "VERSION");
    // The late command does not shift the replies of the commands after it.
    EXPECT_EQ(field(run.record, "caps"), "comp,chat,clean");
}

TEST(InterfaceTest, AnUnansweredCapabilityCommandIsFiledOnly) {
    // A refused capability command also gets a note, but an unanswered one is only listed under
    // "noreply". Either way its capability is left out and the test passes.
    const auto run = run_interface("hf", {"noreply a 1 CHAT"});
    EXPECT_EQ(run.record.status, Status::Pass);
    EXPECT_EQ(field(run.record, "noreply"), "CHAT");
    EXPECT_EQ(field(run.record, "note"), "(none)");
    EXPECT_EQ(field(run.record, "caps"), "comp,bw,clean");
}

}  // namespace
}  // namespace quillmere
