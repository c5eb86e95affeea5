#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client_log.hpp"
#include "session.hpp"
#include "station.hpp"
#include "support/sim_process.hpp"
#include "util/result.hpp"

namespace quillmere::testing {

// One station of a pair: its event log, the progress events its sink got, and its session.
// The events are written by the side's own thread and read by the test after `run` joined it.
struct SessionSide {
    EventLogPtr log = EventLog::make();
    std::vector<ProgressEvent> events;
    std::optional<SessionState> state;

    std::vector<Record> emitted_records() const {
        std::vector<Record> records;
        for (const auto& event : events) {
            if (const auto* record = std::get_if<Record>(&event)) records.push_back(*record);
        }
        return records;
    }
    bool log_has(std::string_view text) const {
        for (const auto& line : log->lines_between(0, log->position(), EventLog::kMaxLines)) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
};

// Two stations on two modems of one simulator, linked to each other: the caller on modem "a"
// (A1AAA), the listener on modem "b" (B2BBB), each with a session state of the same session.
class SessionPair {
 public:
    static constexpr const char* kSid = "5e551011";

    static Result<std::unique_ptr<SessionPair>> start(const SimConfig& config,
                                                      const std::filesystem::path& state_dir,
                                                      const Config& settings = {}) {
        auto sim = SimProcess::start(config);
        if (!sim) return fail("the simulator did not start: " + sim.error());
        std::unique_ptr<SessionPair> pair(new SessionPair(std::move(*sim)));
        if (auto made = pair->make_side(pair->caller, "a", Role::Caller, state_dir, settings);
            !made) {
            return fail(made.error());
        }
        if (auto made = pair->make_side(pair->listener, "b", Role::Listener, state_dir, settings);
            !made) {
            return fail(made.error());
        }
        if (auto linked = pair->link(); !linked) return fail(linked.error());
        return pair;
    }

    // Runs each side's part on a thread of its own and waits for both; `meanwhile` runs on the
    // calling thread while they do (to drive the simulator's faults).
    void run(const std::function<void(SessionState&)>& caller_part,
             const std::function<void(SessionState&)>& listener_part,
             const std::function<void()>& meanwhile = {}) {
        std::thread caller_thread([&] { caller_part(*caller.state); });
        std::thread listener_thread([&] { listener_part(*listener.state); });
        if (meanwhile) meanwhile();
        caller_thread.join();
        listener_thread.join();
    }

    SimProcess sim;
    SessionSide caller;
    SessionSide listener;

 private:
    explicit SessionPair(SimProcess process) : sim(std::move(process)) {}

    Result<void> make_side(SessionSide& side, const std::string& modem, Role role,
                           const std::filesystem::path& state_dir, const Config& settings) {
        auto station = StationState::connect(sim.modem(modem).cmd, 5.0, side.log);
        if (!station) return fail(station.error());
        SessionFile file;
        file.sid = kSid;
        file.role = role;
        file.mode = settings.mode;
        file.bw = settings.bandwidths.empty() ? 2300 : settings.bandwidths.front();
        side.state.emplace(
            std::move(*station), settings, std::move(file), state_dir,
            ProgressSink([&side](const ProgressEvent& event) { side.events.push_back(event); }),
            StopFlag{}, role);
        return {};
    }

    Result<void> link() {
        StationState& a = caller.state->station;
        StationState& b = listener.state->station;
        if (!a.command("MYCALL A1AAA", 10.0).is_ok()) return fail("MYCALL refused on a");
        if (!b.command("MYCALL B2BBB", 10.0).is_ok()) return fail("MYCALL refused on b");
        if (!b.command("LISTEN ON", 10.0).is_ok()) return fail("LISTEN ON refused on b");
        if (!a.connect_call("A1AAA", "B2BBB").is_ok()) return fail("CONNECT refused on a");
        if (!a.wait_link_up(util::deadline_in(10.0))) return fail("a did not link");
        if (!b.wait_link_up(util::deadline_in(10.0))) return fail("b did not link");
        return {};
    }
};

}  // namespace quillmere::testing
