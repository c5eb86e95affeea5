#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "caller.hpp"
#include "listener.hpp"
#include "support/sim_process.hpp"
#include "support/temp_dir.hpp"

namespace quillmere::testing {

// What one station's run reported, written by the run's thread and read by the test.
class StationProgress {
 public:
    // The sink of the run; `hook` (when set) sees every event on the run's thread.
    ProgressSink sink(std::function<void(const ProgressEvent&)> hook = {}) {
        return ProgressSink([this, hook](const ProgressEvent& event) {
            {
                std::lock_guard lock(mutex_);
                events_.push_back(event);
            }
            changed_.notify_all();
            if (hook) hook(event);
        });
    }

    bool has_note(std::string_view text) const {
        std::lock_guard lock(mutex_);
        return find_note(text);
    }

    // Blocks until `count` notes containing `text` arrived; false after `secs`.
    bool wait_note(std::string_view text, double secs, std::size_t count = 1) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::duration<double>(secs),
                                 [&] { return count_notes(text) >= count; });
    }

    std::vector<std::string> notes() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> texts;
        for (const auto& event : events_) {
            if (const auto* log = std::get_if<ProgressLog>(&event)) texts.push_back(log->text);
        }
        return texts;
    }

 private:
    bool find_note(std::string_view text) const { return count_notes(text) > 0; }
    std::size_t count_notes(std::string_view text) const {
        std::size_t count = 0;
        for (const auto& event : events_) {
            const auto* log = std::get_if<ProgressLog>(&event);
            if (log && log->text.find(text) != std::string::npos) ++count;
        }
        return count;
    }

    mutable std::mutex mutex_;  // guards events_
    std::condition_variable changed_;
    std::vector<ProgressEvent> events_;
};

// A caller on modem "a" (A1AAA) and a listener on modem "b" (B2BBB) of one simulator, each
// with its own output and state directory, their runs on threads of their own. The settings
// shorten what the field test lets a station shorten (sizes, the speed test, the chat, the
// waits for a busy channel and a call) so that a whole session takes minutes, not hours.
class FieldTest : public ::testing::Test {
 protected:
    void start(Mode mode, double rate = 50000, std::vector<std::string> extra = {}) {
        SimConfig sim_config;
        const char* kind = mode == Mode::Fm ? "fm" : "hf";
        sim_config.modems = {std::string("a:") + kind, std::string("b:") + kind};
        sim_config.rate = rate;
        sim_config.extra = std::move(extra);
        auto started = SimProcess::start(sim_config);
        ASSERT_TRUE(started) << started.error();
        sim.emplace(std::move(*started));
        caller_config = settings(mode, sim->modem("a"), dir.path() / "caller");
        caller_config.mycall = "A1AAA";
        caller_config.theircall = "B2BBB";
        listener_config = settings(mode, sim->modem("b"), dir.path() / "listener");
        listener_config.mycall = "B2BBB";
    }

    static Config settings(Mode mode, const SimModem& modem, const std::filesystem::path& out) {
        Config config;
        config.mode = mode;
        config.modem = modem.cmd;
        if (!modem.kiss.empty()) config.kiss = modem.kiss;
        config.bandwidths =
            mode == Mode::Hf ? std::vector<std::uint32_t>{2300, 500} : std::vector<std::uint32_t>{};
        config.out = out.string();
        config.speed_secs = 3;
        config.busy_wait_secs = 2;
        config.connect_secs = 10;
        config.resume_wait_secs = 60;
        config.chat_lines = 2;
        config.chat_gap_secs = 0.5;
        config.reconnect_cycles = 1;
        config.sizes = Sizes{4096, 30, 16384, 60};
        return config;
    }

    std::filesystem::path caller_state() const {
        return std::filesystem::path(caller_config.out) / ".quillmere";
    }
    std::filesystem::path listener_state() const {
        return std::filesystem::path(listener_config.out) / ".quillmere";
    }

    // Starts a listener run on its own thread; `join_listener` waits for it.
    static ListenOptions one_session() {
        ListenOptions options;
        options.max_wait = 600.0;
        options.once = true;
        return options;
    }
    void start_listener(ListenOptions options = one_session(),
                        std::function<void(const ProgressEvent&)> hook = {}) {
        listener_result.reset();
        listener_thread = std::thread([this, options, hook] {
            listener_result = listener::run(listener_config, options, listener_progress.sink(hook),
                                            listener_stop);
        });
    }
    void join_listener() {
        if (listener_thread.joinable()) listener_thread.join();
    }

    // Starts a caller run on its own thread; `join_caller` waits for it and gives its result.
    void start_caller(const ResumeSel& resume = {},
                      std::function<void(const ProgressEvent&)> hook = {}) {
        caller_result.reset();
        caller_thread = std::thread([this, resume, hook] {
            caller_result =
                caller::run(caller_config, resume, caller_progress.sink(hook), caller_stop);
        });
    }
    Result<SessionFile> join_caller() {
        caller_thread.join();
        return std::move(*caller_result);
    }
    Result<SessionFile> run_caller(const ResumeSel& resume = {},
                                   std::function<void(const ProgressEvent&)> hook = {}) {
        start_caller(resume, std::move(hook));
        return join_caller();
    }

    // The listener's one session (after `join_listener`).
    const SessionFile& listener_session() const {
        EXPECT_TRUE(listener_result && *listener_result);
        EXPECT_FALSE((*listener_result)->empty());
        return (*listener_result)->back();
    }

    void TearDown() override {
        caller_stop.set();
        listener_stop.set();
        if (caller_thread.joinable()) caller_thread.join();
        join_listener();
    }

    TempDir dir;
    std::optional<SimProcess> sim;
    Config caller_config;
    Config listener_config;
    StationProgress caller_progress;
    StationProgress listener_progress;
    StopFlag caller_stop;
    StopFlag listener_stop;
    std::thread caller_thread;
    std::thread listener_thread;
    std::optional<Result<SessionFile>> caller_result;
    std::optional<Result<std::vector<SessionFile>>> listener_result;
};

// The records of a ledger that did not pass, one line each, for failure messages.
inline std::string not_passed(const Ledger& ledger) {
    std::string text;
    for (const auto& [key, record] : ledger.recs) {
        if (record.status == Status::Pass) continue;
        text += record.canonical_text() + "\n";
    }
    return text;
}

// Seconds since `start`, printed with the test's name for the closing note.
inline double report_wall_time(std::chrono::steady_clock::time_point start) {
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::cout << "[ wall time ] " << info->test_suite_name() << "." << info->name() << ": " << secs
              << " s\n";
    ::testing::Test::RecordProperty("wall_secs", std::to_string(secs));
    return secs;
}

}  // namespace quillmere::testing
