/*
 * Runs the simulator as a child process, with its standard input and output on pipes, and
 * exchanges lines of text with it. `start` spawns it and reads its announcements up to "ready",
 * which fills the modem list and the control address that `modem` and `control` rely on. Replies
 * come through `read_line`, which keeps unread bytes in a buffer per stream: `start` and
 * `control_stdin` share the output's buffer, and the control connection has its own. A positive
 * process id means that `stop` still has a child to end and reap.
 */
#include "support/sim_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "util/clock.hpp"

extern char** environ;

namespace quillmere::testing {

namespace {

std::uint16_t port_of(std::string_view address) {
    const auto colon = address.rfind(':');
    std::uint16_t port = 0;
    if (colon == std::string_view::npos) return 0;
    std::from_chars(address.data() + colon + 1, address.data() + address.size(), port);
    return port;
}

// The value of "key=value" among the words of `line`, empty when absent.
std::string field(std::string_view line, std::string_view key) {
    const std::string needle = fmt::format(" {}=", key);
    const auto at = line.find(needle);
    if (at == std::string_view::npos) return {};
    const auto start = at + needle.size();
    const auto end = line.find(' ', start);
    return std::string(line.substr(start, end == std::string_view::npos ? end : end - start));
}

}  // namespace

Result<SimProcess> SimProcess::start(const SimConfig& config) {
    std::vector<std::string> args = {QUILLMERE_BINARY_DIR "/tools/vara-sim/vara-sim",
                                     "--free-ports", "--time-scale",
                                     fmt::format("{}", config.time_scale)};
    if (config.rate > 0) {
        args.push_back("--rate");
        args.push_back(fmt::format("{}", config.rate));
    }
    for (const auto& m : config.modems) {
        args.push_back("--modem");
        args.push_back(m);
    }
    args.insert(args.end(), config.extra.begin(), config.extra.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of `args`, so `args` must not change or go away before
    // the spawn.
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int in_pipe[2];
    int out_pipe[2];
    // Close-on-exec keeps the original pipe ends out of the child; only the copies that dup2 makes
    // as descriptors 0 and 1 survive the exec. Otherwise the child would hold the write end of its
    // own input and never see it close.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return fail(util::errno_text(errno));
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        ::close(in_pipe[0]);
        ::close(in_pipe[1]);
        return fail(util::errno_text(errno));
    }
    util::Fd child_in(in_pipe[0]);
    util::Fd child_out(out_pipe[1]);
    SimProcess sim;
    sim.stdin_ = util::Fd(in_pipe[1]);
    sim.stdout_ = util::Fd(out_pipe[0]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, child_in.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, child_out.get(), 1);
    pid_t pid = -1;
    // posix_spawn returns the error number instead of setting errno, so the message is made from
    // `rc`.
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return fail(fmt::format("cannot start {}: {}", argv[0], util::errno_text(rc)));
    // Set before the first read, so that a failed start below ends the child through the
    // destructor of `sim`.
    sim.pid_ = pid;
    // The parent has to give up its copies of the child's ends. With the output's write end still
    // open here, an early exit of the simulator would not show as end of file, and the read would
    // last until its time-out.
    child_in.reset();
    child_out.reset();

    while (true) {
        // The ten seconds apply to one line, not to the whole start.
        auto line = sim.read_line(sim.stdout_, sim.stdout_buffer_, 10.0);
        if (!line) return fail(fmt::format("the simulator did not start: {}", line.error()));
        if (*line == "ready") break;
        if (line->starts_with("modem ")) {
            SimModem m;
            // 6 is the length of "modem ". In "modem a kind=hf" the next space is at 7, so the
            // name has 7 - 6 = 1 character.
            const auto name_end = line->find(' ', 6);
            m.name = line->substr(6, name_end - 6);
            m.kind = field(*line, "kind");
            m.cmd = field(*line, "cmd");
            m.data = field(*line, "data");
            m.kiss = field(*line, "kiss");
            m.cmd_port = port_of(m.cmd);
            m.kiss_port = port_of(m.kiss);
            sim.modems_.push_back(m);
        } else if (line->starts_with("control ")) {
            sim.control_ = line->substr(8);
        }
    }
    return sim;
}

SimProcess::SimProcess(SimProcess&& other) noexcept
    : pid_(other.pid_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stdout_buffer_(std::move(other.stdout_buffer_)),
      control_fd_(std::move(other.control_fd_)),
      control_buffer_(std::move(other.control_buffer_)),
      modems_(std::move(other.modems_)),
      control_(std::move(other.control_)) {
    // The process id is a plain number that a move only copies. Left in place, it would make the
    // destructor of `other` end the child that this object now owns.
    other.pid_ = -1;
}

SimProcess& SimProcess::operator=(SimProcess&& other) noexcept {
    if (this != &other) {
        // The child held so far must be ended first, since its process id is about to be
        // overwritten.
        stop();
        pid_ = other.pid_;
        other.pid_ = -1;
        stdin_ = std::move(other.stdin_);
        stdout_ = std::move(other.stdout_);
        stdout_buffer_ = std::move(other.stdout_buffer_);
        control_fd_ = std::move(other.control_fd_);
        control_buffer_ = std::move(other.control_buffer_);
        modems_ = std::move(other.modems_);
        control_ = std::move(other.control_);
    }
    return *this;
}

SimProcess::~SimProcess() {
    stop();
}

// The list outlives `stop`, so a modem can still be looked up after the simulator has ended.
const SimModem& SimProcess::modem(std::string_view name) const {
    for (const auto& m : modems_) {
        if (m.name == name) return m;
    }
    std::abort();
}

void SimProcess::stop() {
    // The id is -1 before a start and after a stop. Passed to kill, -1 would signal every process
    // the user may signal, and 0 the caller's own process group.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    // A signal can interrupt the wait; without the retry the ended child would stay unreaped.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    control_fd_.reset();
    stdin_.reset();
    stdout_.reset();
}

Result<std::string> SimProcess::read_line(const util::Fd& fd, std::string& buffer,
                                          double timeout_secs) {
    // Fixed once, so that neither signals nor partial lines extend the wait.
    const util::Instant deadline = util::deadline_in(timeout_secs);
    while (true) {
        // The buffer comes before the descriptor because one read may bring several lines. After
        // "ok 1\nok 2\n", this call returns "ok 1" and the next returns "ok 2" without polling.
        const auto end = buffer.find('\n');
        if (end != std::string::npos) {
            std::string line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            return line;
        }
        const double left = util::secs_between(util::now(), deadline);
        if (left <= 0) return fail("no reply in time");
        pollfd p{fd.get(), POLLIN, 0};
        // The cast cuts off fractions, so 0.4 ms would become a poll of 0 and the loop would spin;
        // the added millisecond rounds up.
        const int ready = ::poll(&p, 1, static_cast<int>(left * 1000) + 1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        char chunk[4096];
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes mean end of file. An unfinished line in the buffer is not returned.
        if (n <= 0) return fail("the simulator closed its output");
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

Result<std::string> SimProcess::control(std::string_view line, double timeout_secs) {
    // The connection is kept for later calls. On the first one the time-out counts separately for
    // connecting and for the reply.
    if (!control_fd_.valid()) {
        auto addr = util::resolve_host_port(control_);
        if (!addr) return fail(addr.error());
        auto fd = util::connect_tcp(*addr, timeout_secs);
        if (!fd) return fail(fd.error());
        control_fd_ = std::move(*fd);
    }
    if (auto written = util::write_all(control_fd_, fmt::format("{}\n", line)); !written) {
        return fail(written.error());
    }
    return read_line(control_fd_, control_buffer_, timeout_secs);
}

// Reading through the same buffer as `start` keeps bytes that arrived together with "ready".
Result<std::string> SimProcess::control_stdin(std::string_view line, double timeout_secs) {
    const std::string text = fmt::format("{}\n", line);
    if (::write(stdin_.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        return fail(util::errno_text(errno));
    }
    return read_line(stdout_, stdout_buffer_, timeout_secs);
}

}  // namespace quillmere::testing
