// Placeholders for the two runs until the test engine lands; each gives a plain error.
#include "caller.hpp"
#include "listener.hpp"

namespace quillmere {

Result<SessionFile> caller::run(Config, const ResumeSel&, ProgressSink, StopFlag) {
    return std::unexpected(std::string("the caller run is not built yet"));
}

Result<std::vector<SessionFile>> listener::run(Config, const ListenOptions&, ProgressSink,
                                               StopFlag) {
    return std::unexpected(std::string("the listener run is not built yet"));
}

}  // namespace quillmere
