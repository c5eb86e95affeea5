#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "util/fd.hpp"

namespace quillmere::testing {

// A listening TCP socket on 127.0.0.1 for tests that play the far end of a connection.
class LoopbackListener {
 public:
    // Listens on `port` (0: a free port the system picks).
    static LoopbackListener open(std::uint16_t port = 0);
    // Two listeners on consecutive ports, as a modem's command and data ports are.
    static std::pair<LoopbackListener, LoopbackListener> open_pair();

    std::uint16_t port() const { return port_; }
    std::string address() const;  // "127.0.0.1:{port}"
    // The next connection, or nothing once `timeout_secs` pass.
    std::optional<util::Fd> accept(double timeout_secs = 5.0) const;

 private:
    util::Fd fd_;
    std::uint16_t port_ = 0;
};

}  // namespace quillmere::testing
