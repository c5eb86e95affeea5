/*
 * Launches programs with fork and execv and collects their output through two pipes each, which
 * one poll loop can read for several children at once. The loop appends what arrives to the text
 * of the object it belongs to and reaps a child once both its pipes have closed. Reaping fills in
 * the result, so a caller first runs the loop until the process has ended and only then asks for
 * status, signal or times. The destructor goes through the same reaping for a child that still
 * runs.
 */
#pragma once

// The real `quillmere` program as child processes for the end-to-end tests: its standard output
// and standard error captured apart, its exit status, processor time and peak memory.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "util/fd.hpp"

namespace quillmere::testing {

inline std::filesystem::path quillmere_program() {
    return std::filesystem::path(QUILLMERE_BINARY_DIR) / "cli" / "quillmere";
}

// One run of the program. Move-only; releasing it kills and reaps a child still running.
class CliProcess {
 public:
    struct Ended {
        // The exit status, or -1 when a signal ended the process.
        int status = -1;
        // Stays 0 unless a signal ended the process: SIGKILL gives status -1 and signal 9, while a
        // plain exit with 1 gives status 1 and signal 0.
        int signal = 0;
        double user_secs = 0;
        double system_secs = 0;
        // Peak resident memory, KiB.
        long max_rss_kib = 0;
    };

    // Starts the program with `args` (after its name) in `cwd`; aborts the test on failure.
    static CliProcess start(const std::vector<std::string>& args,
                            const std::filesystem::path& cwd = ".") {
        return start_program(quillmere_program(), args, cwd);
    }

    // The same for another program of the build (the hostile peer).
    static CliProcess start_program(const std::filesystem::path& path,
                                    const std::vector<std::string>& args,
                                    const std::filesystem::path& cwd = ".") {
        CliProcess process;
        int out_pipe[2];
        int err_pipe[2];
        // Close-on-exec keeps these descriptors out of programs started later. The copies dup2
        // makes for the child's output lack the flag and so survive execv.
        if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) std::abort();
        const std::string program = path.string();
        std::vector<std::string> words{program};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // argv points into the strings of `words`, which must therefore be complete here and stay
        // unchanged until execv.
        for (auto& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        const std::string dir = cwd.string();
        process.started_ = std::chrono::steady_clock::now();
        const pid_t pid = ::fork();
        if (pid < 0) std::abort();
        // The child can report a failed chdir or execv only by its exit status, so the parent sees
        // a normal end with 127. _exit skips the exit handlers and the stdio buffers copied from
        // the parent, which could otherwise be written twice.
        if (pid == 0) {
            ::dup2(out_pipe[1], STDOUT_FILENO);
            ::dup2(err_pipe[1], STDERR_FILENO);
            const int null = ::open("/dev/null", O_RDONLY);
            if (null >= 0) ::dup2(null, STDIN_FILENO);
            // execv comes after this, so a relative `path` is looked up from `cwd`.
            if (::chdir(dir.c_str()) != 0) ::_exit(127);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out_pipe[1]);
        ::close(err_pipe[1]);
        // The parent's write ends had to be closed first: while it held one, read would never
        // report end of file and the child would not be reaped.
        process.pid_ = pid;
        process.out_fd_ = util::Fd(out_pipe[0]);
        process.err_fd_ = util::Fd(err_pipe[0]);
        return process;
    }

    // Swaps with a fresh object, so the source is left with pid -1 and its destructor does
    // nothing.
    CliProcess(CliProcess&& other) noexcept { *this = std::move(other); }
    CliProcess& operator=(CliProcess&& other) noexcept {
        std::swap(pid_, other.pid_);
        std::swap(out_fd_, other.out_fd_);
        std::swap(err_fd_, other.err_fd_);
        std::swap(out_, other.out_);
        std::swap(err_, other.err_);
        std::swap(ended_, other.ended_);
        std::swap(started_, other.started_);
        std::swap(wall_secs_, other.wall_secs_);
        return *this;
    }
    ~CliProcess() {
        // Both checks matter: kill with pid -1 would signal every process it may reach, and the
        // pid of a reaped child may already belong to another one.
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            reap();
        }
    }

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }
    pid_t pid() const { return pid_; }
    bool ended() const { return ended_.has_value(); }
    // Valid only once ended() is true; before that the optional is empty.
    const Ended& result() const { return *ended_; }
    double wall_secs() const { return wall_secs_; }

    // Only sends the signal, so finish() must follow to collect the result. Call it only before
    // the process has been reaped.
    void kill(int signal) const { ::kill(pid_, signal); }

    // Reads every process's output until `done` holds or `timeout_secs` pass; reaps the
    // processes whose output ended. True when `done` held.
    static bool pump(const std::vector<CliProcess*>& processes, double timeout_secs,
                     const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(timeout_secs));
        for (;;) {
            if (done()) return true;
            std::vector<pollfd> fds;
            std::vector<std::pair<CliProcess*, bool>> owners;
            for (auto* process : processes) {
                if (process->out_fd_.valid()) {
                    fds.push_back({process->out_fd_.get(), POLLIN, 0});
                    owners.emplace_back(process, true);
                }
                if (process->err_fd_.valid()) {
                    fds.push_back({process->err_fd_.get(), POLLIN, 0});
                    owners.emplace_back(process, false);
                }
            }
            // No pipe is left open, so waiting longer could bring nothing new.
            if (fds.empty()) return done();
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return done();
            // The cast cut off part of a millisecond; with 1.7 ms left, 1 + 1 waits 2 ms instead
            // of waking early.
            if (::poll(fds.data(), fds.size(), static_cast<int>(left.count()) + 1) < 0) {
                if (errno == EINTR) continue;
                return done();
            }
            for (std::size_t i = 0; i < fds.size(); ++i) {
                // Tests for any event, since a closed pipe may report POLLHUP without POLLIN;
                // drain must still run to see the end of file.
                if (fds[i].revents != 0) owners[i].first->drain(owners[i].second);
            }
        }
    }

    // Reads all output until the process ends (killing it after `timeout_secs`); true when it
    // ended by itself.
    bool finish(double timeout_secs) { return finish_all({this}, timeout_secs); }

    // All processes share one deadline and are read together, because a child whose pipe fills up
    // would block and could stall its partner. Afterwards each one has ended, and a timeout shows
    // as false here and normally as SIGKILL in the result.
    static bool finish_all(const std::vector<CliProcess*>& processes, double timeout_secs) {
        const bool ended = pump(processes, timeout_secs, [&processes] {
            for (auto* process : processes) {
                if (!process->ended()) return false;
            }
            return true;
        });
        for (auto* process : processes) {
            if (!process->ended()) {
                process->kill(SIGKILL);
                // Output still in the pipes is dropped; out() and err() keep what was read before.
                process->out_fd_.reset();
                process->err_fd_.reset();
                process->reap();
            }
        }
        return ended;
    }

 private:
    CliProcess() = default;

    void drain(bool stdout_side) {
        util::Fd& fd = stdout_side ? out_fd_ : err_fd_;
        std::string& text = stdout_side ? out_ : err_;
        char buffer[65536];
        const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) return;
        // End of file and read errors both close this side; the child is reaped when the second
        // side closes.
        if (count <= 0) {
            fd.reset();
            if (!out_fd_.valid() && !err_fd_.valid()) reap();
            return;
        }
        text.append(buffer, static_cast<std::size_t>(count));
    }

    void reap() {
        // A second wait4 would find no child and leave status 0, replacing the real result with a
        // success.
        if (ended_) return;
        int status = 0;
        rusage usage{};
        while (::wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
        }
        // Runs up to the reaping, so a process that nobody pumps for a while after its exit shows
        // a longer time.
        wall_secs_ =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        Ended ended;
        if (WIFEXITED(status)) ended.status = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) ended.signal = WTERMSIG(status);
        ended.user_secs = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6;
        ended.system_secs = usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
        ended.max_rss_kib = usage.ru_maxrss;
        ended_ = ended;
    }

    pid_t pid_ = -1;
    util::Fd out_fd_;
    util::Fd err_fd_;
    std::string out_;
    std::string err_;
    std::optional<Ended> ended_;
    std::chrono::steady_clock::time_point started_{};
    double wall_secs_ = 0;
};

// Runs the program to its end (at most `timeout_secs`).
inline CliProcess run_quillmere(const std::vector<std::string>& args, double timeout_secs = 30,
                                const std::filesystem::path& cwd = ".") {
    CliProcess process = CliProcess::start(args, cwd);
    process.finish(timeout_secs);
    return process;
}

}  // namespace quillmere::testing
