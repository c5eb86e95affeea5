/*
 * Opens a modem's command and data connections, gives each a detached reader thread, and funnels
 * what both read into one channel as timed events. Command bytes pass through the line cutter,
 * which decodes and trims each line with the text helpers below; data bytes go on uncut. Writes
 * happen on the calling thread through the client's own descriptors, while each reader owns a
 * duplicate, a sender and a log reference, so it never touches the client object. Nothing joins
 * the threads: shutting the sockets down is how the client ends them.
 */
#include "client.hpp"

#include <array>
#include <system_error>
#include <thread>
#include <utility>

namespace quillmere {

namespace {

using Sender = util::Channel<ModemEvent>::Sender;

// Reads the command port until it ends; see ModemClient. A refused send (the run let go of the
// receiver) ends the thread at once, without a note.
void command_reader(util::Fd fd, Sender tx, EventLogPtr log) {
    std::array<std::byte, ModemClient::kCommandReadSize> buffer{};
    client::LineCutter cutter;
    for (;;) {
        const auto n = util::read_some(fd, buffer);
        if (!n || *n == 0) break;
        // Taken before cutting and logging, so that this work does not delay the time stamp.
        const util::Instant at = util::now();
        const bool receiver_alive =
            cutter.feed(std::span(buffer.data(), *n), [&](std::string line) {
                // Logged before the send, because the move below gives the text away.
                log->append("<", line);
                return tx.send(ModemEvent{at, ModemEvent::Line{std::move(line)}});
            });
        if (!receiver_alive) return;
    }
    // End of stream and a read error both arrive here. Bytes of a line that was never terminated
    // stay in the cutter and are not reported.
    log->append("#", "the command port closed");
    tx.send(ModemEvent{util::now(), ModemEvent::CommandClosed{}});
}

// Forwards data-port chunks as they are read; framing is the run's thread's work.
void data_reader(util::Fd fd, Sender tx, EventLogPtr log) {
    std::vector<std::byte> buffer(ModemClient::kDataReadSize);
    for (;;) {
        const auto n = util::read_some(fd, buffer);
        if (!n || *n == 0) break;
        // Each event owns a copy of just the bytes read, so the buffer can be reused while earlier
        // chunks still wait in the channel.
        std::vector<std::byte> chunk(buffer.begin(),
                                     buffer.begin() + static_cast<std::ptrdiff_t>(*n));
        if (!tx.send(ModemEvent{util::now(), ModemEvent::Data{std::move(chunk)}})) return;
    }
    log->append("#", "the data port closed");
    tx.send(ModemEvent{util::now(), ModemEvent::DataClosed{}});
}

Result<util::Fd> open_port(const util::SocketAddr& addr, double timeout_secs) {
    auto fd = util::connect_tcp(addr, timeout_secs);
    if (!fd) return fail(fd.error());
    if (auto ok = util::set_nodelay(*fd); !ok) return fail(ok.error());
    if (auto ok = util::set_send_timeout(*fd, ModemClient::kSendTimeoutSecs); !ok) {
        return fail(ok.error());
    }
    return fd;
}

// Starts one detached reader on a duplicate of `socket`.
template <class Body>
Result<void> start_reader(Body body, const util::Fd& socket, Sender tx, EventLogPtr log) {
    // The reader needs its own descriptor: the client can then reset its own while a read is still
    // blocked, without closing the one that the read uses.
    auto copy = socket.duplicate();
    if (!copy) return fail(copy.error());
    try {
        std::thread(body, std::move(*copy), std::move(tx), std::move(log)).detach();
    } catch (const std::system_error& e) {
        return fail(e.what());
    }
    return {};
}

}  // namespace

Result<ModemClient> ModemClient::connect(std::string_view address, double timeout_secs,
                                         EventLogPtr log) {
    auto addr = util::resolve_host_port(address);
    if (!addr) return fail(addr.error());
    // The data port is the next number up: 8300 gives 8301, but 65535 + 1 would wrap to 0 in 16
    // bits. Checked before either connection is tried.
    if (addr->port() == 65535) return fail("port");
    const util::SocketAddr data_addr =
        addr->with_port(static_cast<std::uint16_t>(addr->port() + 1));

    auto cmd = open_port(*addr, timeout_secs);
    if (!cmd) return fail(cmd.error());
    auto data = open_port(data_addr, timeout_secs);
    if (!data) return fail(data.error());
    log->append("#", "connected to the command port and the data port (+1)");

    // Each reader gets its own sender and this function keeps none after it returns, so the
    // channel closes when the second reader ends.
    auto [tx, rx] = util::Channel<ModemEvent>::make();
    // From here on the client owns the sockets, so a failed start shuts down a reader already
    // running.
    ModemClient client(std::move(rx), *addr, log, std::move(*cmd), std::move(*data));
    if (auto ok = start_reader(command_reader, client.cmd_, tx, log); !ok) return fail(ok.error());
    if (auto ok = start_reader(data_reader, client.data_, std::move(tx), log); !ok) {
        return fail(ok.error());
    }
    return client;
}

ModemClient::ModemClient(util::Channel<ModemEvent>::Receiver events, util::SocketAddr addr,
                         EventLogPtr log, util::Fd cmd, util::Fd data)
    : events_(std::move(events)),
      addr_(addr),
      log_(std::move(log)),
      cmd_(std::move(cmd)),
      data_(std::move(data)) {}

// Releases the old sockets before taking the new ones, so that the old readers end. The self-check
// matters because release would otherwise shut down the very connection being kept.
ModemClient& ModemClient::operator=(ModemClient&& other) noexcept {
    if (this != &other) {
        release();
        events_ = std::move(other.events_);
        addr_ = other.addr_;
        log_ = std::move(other.log_);
        cmd_ = std::move(other.cmd_);
        data_ = std::move(other.data_);
    }
    return *this;
}

// Does not wait for the readers. They may still log their closing notes after this returns, which
// works because they hold their own log references.
ModemClient::~ModemClient() {
    release();
}

void ModemClient::release() {
    // The readers hold duplicates: only a shutdown makes their blocked reads return.
    util::shutdown_both(cmd_);
    util::shutdown_both(data_);
    // Reset comes after the shutdown, which needs a live descriptor. Resetting alone would leave
    // the connection open through the readers' duplicates.
    cmd_.reset();
    data_.reset();
}

Result<void> ModemClient::send_command(std::string_view command) {
    // Logged before the write, so a command whose write fails still appears in the log.
    log_->append(">", command);
    std::string line(command);
    line += '\r';
    return util::write_all(cmd_, line);
}

Result<void> ModemClient::write_data(std::span<const std::byte> bytes) {
    return util::write_all(data_, bytes);
}

namespace client {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Expects a valid code point and does not check for surrogates or values above U+10FFFF. U+FFFD
// takes the three-byte branch: 0xE0 | 0xF, 0x80 | 0x3F and 0x80 | 0x3D give EF BF BD.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The length of a sequence led by `lead` and the range its second byte must lie in; length 0
// when `lead` cannot start a sequence.
struct Lead {
    std::size_t length;
    unsigned char low;
    unsigned char high;
};

// The narrowed second-byte ranges shut out overlong forms (E0, F0), surrogates (ED) and values
// above U+10FFFF (F4). ED must be tested before the E1 to EF range that contains it, or surrogates
// would pass. Continuation bytes, C0, C1 and F5 upwards fall through to length 0; ASCII is handled
// by the caller.
Lead classify(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
    if (lead == 0xE0) return {3, 0xA0, 0xBF};
    if (lead == 0xED) return {3, 0x80, 0x9F};
    if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
    if (lead == 0xF0) return {4, 0x90, 0xBF};
    if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
    if (lead == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

// Decodes the code point at `pos` of valid UTF-8 and advances `pos`.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // The mask keeps the lead's payload bits: 0x1F, 0x0F or 0x07 for two, three or four bytes. E2
    // 80 A8 starts as 2, becomes 0x80, then 0x2028.
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length && pos + i < text.size(); ++i) {
        c = (c << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
    }
    pos += length;
    return c;
}

// The code point that ends just before `end` in valid UTF-8, and where it starts.
char32_t previous_code_point(std::string_view text, std::size_t end, std::size_t& start) {
    // `end` must be above 0. Steps back over continuation bytes (10xxxxxx) to the lead: in "a" C2
    // A0 with `end` 3, `start` moves from 2 to 1 and the result is U+00A0.
    start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
        --start;
    std::size_t pos = start;
    return next_code_point(text, pos);
}

}  // namespace

std::string decode_lossy(std::span<const std::byte> bytes) {
    return decode_lossy(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string decode_lossy(std::string_view bytes) {
    std::string out;
    // Only a first guess: a single invalid byte grows to the three bytes of U+FFFD, so the output
    // can be longer than the input.
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        const Lead kind = classify(lead);
        // Take the longest valid prefix of the sequence; an incomplete one counts as one
        // invalid subpart and becomes a single replacement character.
        std::size_t taken = kind.length == 0 ? 0 : 1;
        // Only the second byte has a lead-specific range. E2 82 41 stops with two bytes taken,
        // giving one U+FFFD and then "A"; F0 80 stops after one, so the 80 is looked at again and
        // gives a second U+FFFD.
        while (taken > 0 && taken < kind.length && i + taken < bytes.size()) {
            const auto next = static_cast<unsigned char>(bytes[i + taken]);
            const bool fits =
                taken == 1 ? next >= kind.low && next <= kind.high : next >= 0x80 && next <= 0xBF;
            if (!fits) break;
            ++taken;
        }
        if (kind.length != 0 && taken == kind.length) {
            out.append(bytes.substr(i, taken));
            i += taken;
        } else {
            append_utf8(out, kReplacement);
            // A byte that cannot lead a sequence has taken nothing, so step over it by one or the
            // loop would never advance.
            i += taken == 0 ? 1 : taken;
        }
    }
    return out;
}

// Takes a decoded code point, not a byte: 0x85 and 0xA0 also occur as continuation bytes inside
// other characters, such as C3 A0.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Returns a view into `text`, cut only at character boundaries; text that is all white space gives
// an empty view.
std::string_view trim_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t start = 0;
        if (!is_space(previous_code_point(text, end, start))) break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim_start(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t next = pos;
        if (!is_space(next_code_point(text, next))) break;
        pos = next;
    }
    return text.substr(pos);
}

std::string_view trim(std::string_view text) {
    return trim_start(trim_end(text));
}

// The words are views into `text`, which must outlive them. `word_start` is npos between words: in
// " a bc" the space at 2 closes "a", and "bc" is added after the loop because no space follows it.
std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    std::size_t word_start = std::string_view::npos;
    while (pos < text.size()) {
        std::size_t next = pos;
        const bool space = is_space(next_code_point(text, next));
        if (space && word_start != std::string_view::npos) {
            words.push_back(text.substr(word_start, pos - word_start));
            word_start = std::string_view::npos;
        } else if (!space && word_start == std::string_view::npos) {
            word_start = pos;
        }
        pos = next;
    }
    if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
    return words;
}

// Decodes the whole line at once, so a character split across two reads is joined first. A line
// cut at the byte limit may end inside a character, which then becomes U+FFFD. A line of white
// space alone comes back empty and feed drops it.
std::string LineCutter::finish() {
    std::string text = decode_lossy(acc_);
    acc_.clear();
    text.resize(trim_end(text).size());
    return text;
}

}  // namespace client

}  // namespace quillmere
