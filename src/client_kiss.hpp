#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "client_log.hpp"
#include "util/channel.hpp"
#include "util/fd.hpp"
#include "util/result.hpp"

namespace quillmere {

// One frame taken off the KISS stream: the command byte (port in the high four bits, command in
// the low four) and the unescaped data.
struct KissFrame {
    std::uint8_t command = 0;
    std::vector<std::uint8_t> data;

    bool operator==(const KissFrame&) const = default;
};

// Cuts a KISS byte stream into frames. Bytes before the first FEND are ignored, every FEND ends
// one frame and starts the next, and empty frames yield nothing. A frame whose data grows past
// kMaxFrame bytes is dropped whole, so a stream without FENDs cannot take unbounded memory.
class KissDeframer {
 public:
    static constexpr std::size_t kMaxFrame = 64 * 1024;

    // The frames completed by `bytes`, in order.
    std::vector<KissFrame> push(std::span<const std::uint8_t> bytes);

 private:
    std::vector<std::uint8_t> frame_;  // command byte first
    bool escaped_ = false;
    bool in_frame_ = false;
    bool oversized_ = false;  // the current frame passed kMaxFrame and is being skipped
};

// A connection to the modem's KISS port with its own reader thread, which hands every received
// data frame (of any port) to `frames`. Used from the run's thread only; move-only. Releasing it
// shuts the socket down, which ends the reader.
class KissLink {
 public:
    using Frames = util::Channel<std::vector<std::uint8_t>>::Receiver;

    // Connects to `address` ("host:port") within `timeout_secs`, with TCP no-delay and a 30 s send
    // time-out, and starts the reader. On failure nothing is left running.
    static Result<KissLink> connect(std::string_view address, double timeout_secs, EventLogPtr log);

    KissLink(KissLink&&) noexcept = default;
    KissLink& operator=(KissLink&& other) noexcept;
    KissLink(const KissLink&) = delete;
    KissLink& operator=(const KissLink&) = delete;
    ~KissLink();

    // Sends one AX.25 frame as a KISS data frame on port 0.
    Result<void> send_frame(std::span<const std::uint8_t> frame);

    // The AX.25 frames received, without their KISS command byte.
    Frames& frames() { return frames_; }

 private:
    KissLink(util::Fd sock, Frames frames, EventLogPtr log);
    void release();

    util::Fd sock_;
    Frames frames_;
    EventLogPtr log_;
};

namespace client {

inline constexpr std::uint8_t kFend = 0xC0;
inline constexpr std::uint8_t kFesc = 0xDB;
inline constexpr std::uint8_t kTfend = 0xDC;
inline constexpr std::uint8_t kTfesc = 0xDD;

// One KISS data frame for `port` (0 to 15): FEND, command byte, escaped data, FEND.
std::vector<std::uint8_t> kiss_encode(std::uint8_t port, std::span<const std::uint8_t> data);

// The 7-byte AX.25 address of "CALL" or "CALL-SSID": the call upper-cased, cut or padded to six
// bytes and shifted left by one; then the SSID byte with the reserved bits, the last-address bit
// and the C bit as asked. An SSID that is not a number from 0 to 255 counts as 0; only its low
// four bits are kept.
std::array<std::uint8_t, 7> ax25_address(std::string_view text, bool last, bool c_bit);

// An AX.25 UI frame without flags or check sequence: destination (C bit set), source (last
// address), control 0x03, protocol 0xF0, then `info`.
std::vector<std::uint8_t> ax25_ui_frame(std::string_view source, std::string_view destination,
                                        std::span<const std::uint8_t> info);

}  // namespace client

}  // namespace quillmere
