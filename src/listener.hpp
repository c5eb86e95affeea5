#pragma once

// The listener's whole run: settings, modem, listening, every session a caller starts, until it
// is stopped, loses the modem, waits too long or was asked for one session.

#include <vector>

#include "config.hpp"
#include "listener_hello.hpp"
#include "session.hpp"
#include "session_file.hpp"
#include "util/result.hpp"

namespace quillmere::listener {

// Runs the listener role on the calling thread. Returns every session that ended, in order (the
// list may be empty), or an error text when the run cannot start.
Result<std::vector<SessionFile>> run(Config config, const ListenOptions& options, ProgressSink sink,
                                     StopFlag stop);

}  // namespace quillmere::listener
