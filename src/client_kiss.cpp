/*
 * Exchanges KISS frames with a modem over TCP. Inbound, a detached reader thread passes each read
 * to a deframer, which keeps unfinished frames between reads, and sends the payload of data frames
 * through a channel to the link's owner. Outbound, send_frame escapes and writes on the calling
 * thread. The AX.25 helpers build the kind of payload that such a frame carries.
 */
#include "client_kiss.hpp"

#include <charconv>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace quillmere {

// The state lives in the object, so a frame or an escape pair may be split across calls. Bytes
// before the first FEND are ignored, since they may be the tail of a frame whose start was missed.
std::vector<KissFrame> KissDeframer::push(std::span<const std::uint8_t> bytes) {
    std::vector<KissFrame> done;
    for (const std::uint8_t b : bytes) {
        if (b == client::kFend) {
            // One FEND both ends a frame and opens the next, so neighbours may share it and
            // repeated ones yield nothing. A frame with only a command byte is reported with empty
            // data.
            if (in_frame_ && !oversized_ && !frame_.empty()) {
                done.push_back(KissFrame{
                    frame_.front(), std::vector<std::uint8_t>(frame_.begin() + 1, frame_.end())});
            }
            frame_.clear();
            // An escape left open at the end of a frame must not change the first byte of the
            // next.
            escaped_ = false;
            in_frame_ = true;
            oversized_ = false;
            continue;
        }
        if (!in_frame_ || oversized_) continue;
        if (escaped_) {
            escaped_ = false;
            // An escaped byte other than TFEND or TFESC is kept as it is; only the FESC before it
            // is lost.
            frame_.push_back(b == client::kTfend   ? client::kFend
                             : b == client::kTfesc ? client::kFesc
                                                   : b);
        } else if (b == client::kFesc) {
            escaped_ = true;
            continue;
        } else {
            frame_.push_back(b);
        }
        // The command byte does not count towards the data.
        if (frame_.size() > kMaxFrame + 1) {
            // The whole frame is given up, not shortened: later bytes are skipped until the next
            // FEND. Clearing alone would keep the capacity, hence the shrink.
            oversized_ = true;
            frame_.clear();
            frame_.shrink_to_fit();
        }
    }
    return done;
}

namespace {

using FrameSender = util::Channel<std::vector<std::uint8_t>>::Sender;

// Body of the KISS reader thread: ends quietly at end of stream, on a read error, or once the
// link's receiving end is gone. Owns its descriptor, sending end and log reference.
void read_kiss(util::Fd fd, FrameSender frames, EventLogPtr log) {
    KissDeframer deframer;
    std::array<std::byte, 4096> buffer;
    for (;;) {
        const auto got = util::read_some(fd, buffer);
        if (!got || *got == 0) return;
        const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(buffer.data()), *got);
        for (auto& frame : deframer.push(bytes)) {
            // The low four bits hold the KISS command, 0 for data, and the high four the port.
            // 0x10 passes as data from port 1, while 0x01 is skipped.
            if ((frame.command & 0x0F) != 0) continue;
            log->append("k<", fmt::format("frame of {} bytes", frame.data.size()));
            // The size is logged first, because the move empties the frame.
            if (!frames.send(std::move(frame.data))) return;
        }
    }
}

Result<util::Fd> open_socket(std::string_view address, double timeout_secs) {
    auto addr = util::resolve_host_port(address);
    if (!addr) return fail(addr.error());
    auto sock = util::connect_tcp(*addr, timeout_secs);
    if (!sock) return fail(sock.error());
    if (auto done = util::set_nodelay(*sock); !done) return fail(done.error());
    if (auto done = util::set_send_timeout(*sock, 30.0); !done) return fail(done.error());
    return sock;
}

}  // namespace

Result<KissLink> KissLink::connect(std::string_view address, double timeout_secs, EventLogPtr log) {
    auto sock = open_socket(address, timeout_secs);
    if (!sock) return fail(sock.error());
    // The reader gets its own descriptor, so the link can reset its own while a read is blocked.
    auto reader_fd = sock->duplicate();
    if (!reader_fd) return fail(reader_fd.error());
    auto [sender, receiver] = util::Channel<std::vector<std::uint8_t>>::make();
    try {
        // The only sender moves into the thread, so the channel closes when the reader ends. The
        // log is copied because it is still needed below.
        std::thread(read_kiss, std::move(*reader_fd), std::move(sender), log).detach();
    } catch (const std::system_error& e) {
        return fail(e.what());
    }
    log->append("#", "connected to the KISS port");
    return KissLink(std::move(*sock), std::move(receiver), std::move(log));
}

KissLink::KissLink(util::Fd sock, Frames frames, EventLogPtr log)
    : sock_(std::move(sock)), frames_(std::move(frames)), log_(std::move(log)) {}

KissLink& KissLink::operator=(KissLink&& other) noexcept {
    if (this != &other) {
        // Shuts the old connection down first, so that its reader ends before this link takes over
        // the other socket.
        release();
        sock_ = std::move(other.sock_);
        frames_ = std::move(other.frames_);
        log_ = std::move(other.log_);
    }
    return *this;
}

KissLink::~KissLink() {
    release();
}

void KissLink::release() {
    // Closing alone would not end the connection while the reader holds a duplicate; the shutdown
    // makes its blocked read return.
    if (sock_.valid()) util::shutdown_both(sock_);
    sock_.reset();
}

// `frame` is the bare payload: the command byte, the escapes and the FENDs are added here, for
// port 0. The logged size is taken before escaping.
Result<void> KissLink::send_frame(std::span<const std::uint8_t> frame) {
    log_->append("k>", fmt::format("frame of {} bytes", frame.size()));
    const auto encoded = client::kiss_encode(0, frame);
    return util::write_all(sock_, std::as_bytes(std::span(encoded)));
}

namespace client {

std::vector<std::uint8_t> kiss_encode(std::uint8_t port, std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> out;
    // The 4 covers two FENDs and an escaped command byte. The eighth is room for some escapes;
    // data with more just makes the vector grow.
    out.reserve(data.size() + data.size() / 8 + 4);
    const auto put_escaped = [&out](std::uint8_t b) {
        if (b == kFend) {
            out.insert(out.end(), {kFesc, kTfend});
        } else if (b == kFesc) {
            out.insert(out.end(), {kFesc, kTfesc});
        } else {
            out.push_back(b);
        }
    };
    out.push_back(kFend);
    // Escaped like data: port 12 would otherwise put a bare FEND where the command byte goes.
    put_escaped(static_cast<std::uint8_t>(port << 4));
    for (const std::uint8_t b : data)
        put_escaped(b);
    out.push_back(kFend);
    return out;
}

namespace {

// The SSID text read as an unsigned 8-bit decimal with an optional "+"; 0 when it does not read.
std::uint8_t parse_ssid(std::string_view text) {
    // "+7" reads as 7. Empty text, "7a" and "300", which overflows 8 bits, all give 0.
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint8_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end) return 0;
    return value;
}

}  // namespace

// Takes up to six characters before the first dash, pads with spaces and raises a to z. Each is
// shifted left one bit, so "a" becomes 0x41 and then 0x82, which leaves the low bit clear: a set
// one marks the end of the address field.
std::array<std::uint8_t, 7> ax25_address(std::string_view text, bool last, bool c_bit) {
    const auto dash = text.find('-');
    const std::string_view call = text.substr(0, dash);
    const std::uint8_t ssid =
        dash == std::string_view::npos ? 0 : parse_ssid(text.substr(dash + 1));
    std::array<std::uint8_t, 7> out{};
    for (std::size_t i = 0; i < 6; ++i) {
        auto c = static_cast<std::uint8_t>(i < call.size() ? call[i] : ' ');
        if (c >= 'a' && c <= 'z') c = static_cast<std::uint8_t>(c - 'a' + 'A');
        out[i] = static_cast<std::uint8_t>(c << 1);
    }
    // Only the low four bits of the SSID fit, so 17 is sent as 1. SSID 10 with `last` set and
    // `c_bit` clear gives 0x60 | 0x14 | 0x01 = 0x75.
    out[6] = static_cast<std::uint8_t>(0x60 | ((ssid & 0x0F) << 1) | (last ? 0x01 : 0) |
                                       (c_bit ? 0x80 : 0));
    return out;
}

std::vector<std::uint8_t> ax25_ui_frame(std::string_view source, std::string_view destination,
                                        std::span<const std::uint8_t> info) {
    std::vector<std::uint8_t> out;
    // Two addresses of 7 bytes plus the control and protocol bytes make 16.
    out.reserve(16 + info.size());
    // The destination goes first and the source carries the end mark. The C bit set on the
    // destination and clear on the source marks the frame as a command.
    const auto dest = ax25_address(destination, false, true);
    const auto src = ax25_address(source, true, false);
    out.insert(out.end(), dest.begin(), dest.end());
    out.insert(out.end(), src.begin(), src.end());
    // 0x03 is the control byte of a UI frame, and 0xF0 says that no layer 3 protocol is used.
    out.push_back(0x03);
    out.push_back(0xF0);
    out.insert(out.end(), info.begin(), info.end());
    return out;
}

}  // namespace client

}  // namespace quillmere
