#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "event_loop.hpp"
#include "kiss.hpp"
#include "options.hpp"
#include "util/clock.hpp"
#include "util/fd.hpp"
#include "util/result.hpp"

namespace quillmere::sim {

// The words of a command or control line, split at spaces and tabs.
std::vector<std::string> split_words(std::string_view line);

// One TCP connection of a port: non-blocking, with the bytes still to be written.
struct Conn {
    util::Fd fd;
    std::string in;           // an unfinished input line (command and control ports)
    std::string out;          // bytes not yet taken by the socket
    bool discarding = false;  // the rest of an overlong input line is being skipped
    bool valid() const { return fd.valid(); }
};

// A keying of one transmitter and the modems that hear it as a busy channel.
struct Transmission {
    int sender = -1;
    std::vector<int> bystanders;
};

enum class LinkState { Idle, Calling, Linked };
enum class Listen { Off, On, Cq };

// A command that the control interface made the modem answer otherwise, or a line it made the
// modem leave out.
struct CommandRule {
    std::string prefix;
    std::optional<std::string> reply;  // absent: no reply at all
    int remaining = -1;                // -1: every time
};

// Faults that stay in force until the control interface clears them. Seconds are real seconds.
struct ModemFaults {
    // The transmitter stays keyed this long after each own CQ frame, KISS frame, or ABORT that
    // ends a call or link (keyed at that ABORT when it was not); 0: not at all.
    double stuck_cq = 0, stuck_kiss = 0, stuck_abort = 0;
    // DISCONNECTED after an ABORT that ends a call or link: this long after it, or never.
    std::optional<double> abort_disc_secs;
    bool abort_disc_never = false;
    // After an ABORT that ends a call or link, the transmitter keys once more this long later,
    // for `rekey_secs`.
    std::optional<double> rekey_after;
    double rekey_secs = 0.5;
    bool dial_disconnect_ignored = false;  // DISCONNECT while calling is answered OK, no more
    double late_data_secs = 0;  // received bytes reach the data port this long after the frame
};

// Received bytes held back by the late-data fault.
struct LateBytes {
    util::Instant due;
    std::string bytes;
};

struct Modem {
    std::string name;
    Kind kind = Kind::Hf;
    util::Fd cmd_listen, data_listen, kiss_listen;
    std::uint16_t cmd_port = 0, kiss_port = 0;
    Conn cmd, data, kiss;
    KissDeframer deframer;

    std::vector<std::string> calls;  // MYCALL, upper case
    Listen listen = Listen::Off;
    int compression = 1;  // 0 OFF, 1 TEXT, 2 FILES
    int bandwidth = 2300;
    bool chat = false;
    int retries = 0;  // 0: the simulator's default
    double sn = 0;
    std::uint64_t sn_count = 0;

    LinkState state = LinkState::Idle;
    std::string call_src, call_dst;
    int attempt = 0;
    int call_peer = -1;      // caller: the modem answering it
    int answering_for = -1;  // callee: the caller it is answering
    EventLoop::TimerId call_timer = 0;
    std::optional<Transmission> call_tx;
    int link = -1;

    // Transmit buffer: bytes from `head` on are not yet on the air; `unacked` bytes are on the
    // air or delivered and wait for the other side's acknowledgement.
    std::string queue;
    std::size_t head = 0;
    std::uint64_t unacked = 0;
    bool owes_ack = false;
    bool closing = false;

    int keyed = 0;
    int busy = 0;
    std::optional<Transmission> cq_tx;
    std::vector<int> cq_hearers;  // the modems decoding the own CQ frame
    std::deque<std::string> kiss_out;
    std::optional<Transmission> kiss_tx;

    std::vector<CommandRule> rules;
    std::vector<CommandRule> mutes;  // lines to the host that are left out (no reply text)
    ModemFaults faults;
    std::map<std::uint64_t, Transmission> holds;  // the transmitter held keyed by a fault
    std::uint64_t next_hold = 1;
    EventLoop::TimerId late_disc_timer = 0;
    std::deque<LateBytes> late_data;
    std::size_t late_bytes = 0;
    bool silent = false;
    EventLoop::TimerId silent_timer = 0;
    util::Instant stall_until{};
    std::optional<std::uint64_t> corrupt_at;  // offset from the bytes taken since the command
    std::uint8_t corrupt_mask = 0xFF;
    std::uint64_t taken = 0;
    EventLoop::TimerId alive_timer = 0;

    std::size_t unsent() const { return queue.size() - head; }
};

// A link between two modems: side 0 called, side 1 answered.
struct Link {
    enum class Phase { Idle, Frame, Ack, Gap, Disc };
    std::array<int, 2> side{-1, -1};
    std::array<bool, 2> present{true, true};
    std::array<util::Instant, 2> last_heard{};  // when side k last heard the other side
    std::array<EventLoop::TimerId, 2> timeout_timer{0, 0};
    Phase phase = Phase::Idle;
    std::optional<Transmission> tx;
    std::string frame;
    EventLoop::TimerId timer = 0;
    int next = 0;                 // the side whose frame goes first when both have data
    double rate = 1;              // net bytes per second, fixed when the link is made
    std::size_t frame_bytes = 1;  // the largest data frame at that rate
};

// Every simulated modem, the shared channel and the control interface, on one event loop.
// Not thread-safe: everything runs on the thread that calls `run`.
class Simulator {
 public:
    static Result<std::unique_ptr<Simulator>> create(const Options& options);

    // The address lines printed at start, each ending in "\n".
    std::string address_lines() const;
    void run() { loop_.run(); }

    // Applies one control line and gives the reply ("ok ..." or "error ...").
    std::string control(std::string_view line);

 private:
    explicit Simulator(const Options& options);
    Result<void> open_ports();
    Result<void> open_modem_ports(Modem& m, std::size_t index);

    // Connections.
    void accept_on(int mi, int which);
    void close_conn(int mi, int which);
    void on_readable(int mi, int which);
    void on_writable(Conn& conn);
    void update_events(Conn& conn, bool want_read);
    void write_to(Conn& conn, std::string_view bytes);
    void drop_fd(Conn& conn);
    void send_line(int mi, std::string_view text);
    void host_gone(int mi);
    void schedule_alive(int mi);
    bool data_wanted(const Modem& m) const;

    // Commands.
    void on_command(int mi, std::string_view line);
    void execute(int mi, const std::vector<std::string>& words);
    void clean_tx_buffer(int mi);
    void abort(int mi);

    // Transmissions.
    Transmission tx_begin(int sender, std::vector<int> participants);
    void tx_end(Transmission& tx);
    // Keys the transmitter (if it is not keyed) and keeps it keyed for `secs`.
    void hold_keyed(int mi, double secs);
    void release_holds(int mi);
    void busy_inc(int mi);
    void busy_dec(int mi);
    std::string sn_text(int mi);
    std::string bitrate_text(int mi, bool tx, double rate) const;

    // Calls and links.
    void start_call(int mi, const std::string& src, const std::string& dst);
    void attempt_start(int mi);
    void attempt_end(int mi);
    // After a call attempt nobody answered: the next attempt, or DISCONNECTED after the last.
    void next_attempt_or_give_up(int mi);
    void answer_end(int mi, int callee);
    void cancel_call(int mi, bool notify);
    int find_callee(int mi) const;
    void establish(int caller, int callee);
    void end_link_side(int link_id, int k, bool notify);
    void end_link(int link_id);
    void arm_timeout(int link_id, int k);
    void kick(int link_id);
    bool can_send_frame(const Link& link, int k) const;
    void start_frame(int link_id, int k);
    void frame_end(int link_id, int k);
    void start_ack(int link_id, int k);
    void ack_end(int link_id, int k);
    void gap(int link_id);
    void take_data(int mi, std::string_view bytes);
    // Received bytes to the data port, at once or as the late-data fault says.
    void deliver(int mi, std::string bytes);
    void deliver_late(int mi);
    int side_of(const Link& link, int mi) const;
    Link* link_of(int mi);

    // Off-link transmissions.
    bool hears_cq(int mi) const;
    void start_cq(int mi, const std::string& call, const std::string& bw);
    void cq_end(int mi, const std::string& heard);
    void on_kiss_frame(int mi, const std::string& frame);
    void kiss_next(int mi);
    void kiss_end(int mi, const std::string& frame);

    // Control interface.
    void accept_control();
    void on_control_readable(int fd);
    void on_stdin_readable();
    int modem_index(std::string_view name) const;
    std::string fault_control(int mi, const std::vector<std::string>& words);
    void clear_faults(int mi);

    Options options_;
    Timing t_;  // scaled
    std::size_t queue_cap_ = 0;
    EventLoop loop_;
    std::vector<std::unique_ptr<Modem>> modems_;
    std::map<int, Link> links_;
    int next_link_ = 1;
    bool draining_ = false;  // data is being read inside `kick`, which must not re-enter
    util::Fd control_listen_;
    std::uint16_t control_port_ = 0;
    std::map<int, Conn> control_conns_;
    std::string stdin_buffer_;
};

}  // namespace quillmere::sim
