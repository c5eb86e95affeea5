#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client_log.hpp"
#include "util/channel.hpp"
#include "util/clock.hpp"
#include "util/fd.hpp"
#include "util/result.hpp"

namespace quillmere {

// What a reader thread learned from the modem, moved to the run's thread.
struct ModemEvent {
    // One command-port line: decoded, trailing white space removed, never empty.
    struct Line {
        std::string text;
        bool operator==(const Line&) const = default;
    };
    // One chunk exactly as read from the data port (at most kDataReadSize bytes).
    struct Data {
        std::vector<std::byte> bytes;
        bool operator==(const Data&) const = default;
    };
    struct CommandClosed {
        bool operator==(const CommandClosed&) const = default;
    };
    struct DataClosed {
        bool operator==(const DataClosed&) const = default;
    };
    using Kind = std::variant<Line, Data, CommandClosed, DataClosed>;

    // When the reader got the bytes (one instant per read, shared by every line cut from it), or
    // when it ended for the two closing kinds.
    util::Instant at;
    Kind kind;
    bool operator==(const ModemEvent&) const = default;
};

// The two TCP connections to a VARA modem's host interface (the command port and the data port
// at command port + 1) and their reader threads. Used from the run's thread only; the readers
// reach it only through `events`. Releasing the client shuts both sockets down, which ends both
// readers (each then logs its closing note).
class ModemClient {
 public:
    static constexpr std::size_t kLineMax = 4096;  // longest command-port line kept
    static constexpr std::size_t kCommandReadSize = 4096;
    static constexpr std::size_t kDataReadSize = 16384;
    static constexpr double kSendTimeoutSecs = 30.0;

    // Resolves "host:port", connects both ports (each within `timeout_secs`), logs the connection
    // and starts the two readers. On any failure nothing is left open and no thread runs. A
    // command port of 65535 fails with "port".
    static Result<ModemClient> connect(std::string_view address, double timeout_secs,
                                       EventLogPtr log);

    ModemClient(ModemClient&& other) noexcept = default;
    ModemClient& operator=(ModemClient&& other) noexcept;
    ModemClient(const ModemClient&) = delete;
    ModemClient& operator=(const ModemClient&) = delete;
    ~ModemClient();

    // Logs the command with prefix ">" and writes it followed by one carriage return, whole. The
    // error of a refused or timed-out write is returned; the socket stays open.
    Result<void> send_command(std::string_view command);
    // Writes raw bytes to the data port, whole (the 30 s send time-out applies).
    Result<void> write_data(std::span<const std::byte> bytes);

    // The readers' events; reports Closed once both readers have ended.
    util::Channel<ModemEvent>::Receiver& events() { return events_; }
    const util::SocketAddr& addr() const { return addr_; }
    const EventLogPtr& log() const { return log_; }

 private:
    ModemClient(util::Channel<ModemEvent>::Receiver events, util::SocketAddr addr, EventLogPtr log,
                util::Fd cmd, util::Fd data);
    void release();

    util::Channel<ModemEvent>::Receiver events_;
    util::SocketAddr addr_;
    EventLogPtr log_;
    util::Fd cmd_;
    util::Fd data_;
};

// Text rules of the modem's lines, shared by the readers and the station state.
namespace client {

// The bytes as UTF-8, each invalid sequence (each maximal invalid subpart) replaced by U+FFFD.
std::string decode_lossy(std::span<const std::byte> bytes);
std::string decode_lossy(std::string_view bytes);

// Unicode white space (the White_Space property).
bool is_space(char32_t c);
// `text` (valid UTF-8) without Unicode white space at its end, at its start, or at both ends.
std::string_view trim_end(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim(std::string_view text);
// The words of `text` (valid UTF-8) between runs of Unicode white space; no empty words.
std::vector<std::string_view> split_words(std::string_view text);

// Cuts command-port lines out of a byte stream: CR or LF ends a line, empty lines produce
// nothing, a line keeps at most ModemClient::kLineMax bytes (the rest of an over-long line is
// dropped until it ends), and each line is decoded lossily with its trailing white space removed.
class LineCutter {
 public:
    // Calls `on_line(text)` for every non-empty line that `bytes` completes; stops early and
    // returns false as soon as `on_line` returns false.
    template <class OnLine>
    bool feed(std::span<const std::byte> bytes, OnLine&& on_line) {
        for (const std::byte b : bytes) {
            if (b == std::byte{'\r'} || b == std::byte{'\n'}) {
                if (acc_.empty()) continue;
                std::string line = finish();
                if (!line.empty() && !on_line(std::move(line))) return false;
            } else if (acc_.size() < ModemClient::kLineMax) {
                acc_.push_back(static_cast<char>(b));
            }
        }
        return true;
    }
    // Bytes held of an unterminated line.
    std::size_t held() const { return acc_.size(); }

 private:
    std::string finish();
    std::string acc_;
};

}  // namespace client

}  // namespace quillmere
