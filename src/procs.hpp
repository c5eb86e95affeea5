#pragma once

// Test 1, the Interface test: this station's own modem host interface, run by both roles. It
// also leaves the modem in the state every later test starts from.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config.hpp"
#include "ledger.hpp"
#include "session_file.hpp"
#include "station.hpp"

namespace quillmere::procs {

// Seconds each command of the Interface test waits for its reply.
inline constexpr double kInterfaceReplySecs = 10.0;

// Sends the Interface test's commands to the own modem and judges the replies. `listening` is
// true for the listener's run: it chooses "LISTEN ON" over "LISTEN OFF", the record's direction
// ("l" over "c") and its maker. Gives this station's description (with the capabilities found,
// in the order "comp", "bw", "chat", "clean") and the test 1 record; sends nothing to the other
// station and stores nothing. Run's thread only; only reads `settings`.
std::pair<StationInfo, Record> run_interface(StationState& station, const Config& settings,
                                             bool listening);

// Files the command `name` under `wrong` for a Wrong reply, under `noreply` for NoReply;
// Ok and Text file nothing.
void file_reply(std::string_view name, const Reply& reply, std::vector<std::string>& wrong,
                std::vector<std::string>& noreply);

}  // namespace quillmere::procs
