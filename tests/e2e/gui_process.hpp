#pragma once

// The window's whole-run tests: child processes (the window, a virtual X display, the X tools)
// with their own environment and their output in files; their processor time; waiting for a
// file to be written in a directory.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "util/fd.hpp"

namespace quillmere::testing {

inline std::filesystem::path gui_program() {
    return std::filesystem::path(QUILLMERE_BINARY_DIR) / "gui" / "quillmere-gui";
}

inline std::filesystem::path cli_program() {
    return std::filesystem::path(QUILLMERE_BINARY_DIR) / "cli" / "quillmere";
}

// The whole content of a file ("" when it cannot be read).
inline std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// One child process. Its standard output and error go to the given files (or /dev/null), its
// environment is this process's with `env` applied (an empty value unsets the variable). Waits
// block on the process's pidfd. Releasing it kills and reaps a child still running.
class Child {
 public:
    struct Spec {
        std::vector<std::string> argv;
        std::map<std::string, std::string> env;
        std::filesystem::path out = "/dev/null";
        std::filesystem::path err = "/dev/null";
        // A descriptor the child keeps open under the same number.
        int keep_fd = -1;
    };

    static Child start(const Spec& launch) {
        std::vector<std::string> words = launch.argv;
        std::vector<char*> argv;
        for (auto& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        Child child;
        child.pid_ = ::fork();
        if (child.pid_ < 0) std::abort();
        if (child.pid_ == 0) {
            for (const auto& [name, value] : launch.env) {
                if (value.empty()) {
                    ::unsetenv(name.c_str());
                } else {
                    ::setenv(name.c_str(), value.c_str(), 1);
                }
            }
            const int in = ::open("/dev/null", O_RDONLY);
            const int out = ::open(launch.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open(launch.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || out < 0 || err < 0) ::_exit(127);
            ::dup2(in, STDIN_FILENO);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(err, STDERR_FILENO);
            if (launch.keep_fd >= 0) ::fcntl(launch.keep_fd, F_SETFD, 0);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        child.pidfd_ = util::Fd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid_, 0)));
        return child;
    }

    Child(Child&& other) noexcept { *this = std::move(other); }
    Child& operator=(Child&& other) noexcept {
        std::swap(pid_, other.pid_);
        std::swap(pidfd_, other.pidfd_);
        std::swap(status_, other.status_);
        return *this;
    }
    ~Child() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            reap();
        }
    }

    pid_t pid() const { return pid_; }
    bool running() { return !status_ && !wait_exit(0); }

    // True once the child has ended (within `timeout_secs`); its exit status is then `status`.
    bool wait_exit(double timeout_secs) {
        if (status_) return true;
        pollfd fd{pidfd_.get(), POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(timeout_secs * 1000)) <= 0) return false;
        reap();
        return true;
    }
    // The exit status; -1 for a signal.
    int status() const { return status_.value_or(-2); }

    // Ends the child with `signal` and reaps it.
    void stop(int signal = SIGTERM) {
        if (pid_ <= 0 || status_) return;
        ::kill(pid_, signal);
        if (!wait_exit(10)) {
            ::kill(pid_, SIGKILL);
            reap();
        }
    }

    // Seconds of processor time used so far by every thread of the running child.
    double cpu_secs() const {
        double total = 0;
        const auto tasks = std::filesystem::path("/proc") / std::to_string(pid_) / "task";
        std::error_code error;
        for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
            std::ifstream in(task.path() / "schedstat");
            double on_cpu_ns = 0;
            if (in >> on_cpu_ns) total += on_cpu_ns / 1e9;
        }
        return total;
    }

 private:
    Child() = default;
    void reap() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    pid_t pid_ = -1;
    util::Fd pidfd_;
    std::optional<int> status_;
};

// Runs a program to its end (killed after `timeout_secs`); its exit status.
inline int run_to_end(Child::Spec launch, double timeout_secs = 60) {
    Child child = Child::start(launch);
    if (!child.wait_exit(timeout_secs)) child.stop(SIGKILL);
    return child.status();
}

// Watches a directory for files written into it (closed after writing, or moved in).
class DirWatch {
 public:
    explicit DirWatch(const std::filesystem::path& dir)
        : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        ::inotify_add_watch(fd_.get(), dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO);
    }

    // Blocks until `done` holds, re-checking after every change, at most `timeout_secs`.
    bool wait(double timeout_secs, const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(timeout_secs));
        for (;;) {
            if (done()) return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return done();
            pollfd fd{fd_.get(), POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(left.count()) + 1) > 0) {
                char events[4096];
                while (::read(fd_.get(), events, sizeof events) > 0) {
                }
            }
        }
    }

 private:
    util::Fd fd_;
};

}  // namespace quillmere::testing
