#pragma once

// The JSON text layer under the session files: a writer that streams the pretty-printed form
// member by member, and a reader that builds the value with the file's own reading rules. Both
// take time in proportion to the text: a session file can grow without bound (a peer can keep
// sending records, and every record saves the file).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace quillmere::session {

// Writes the text that `dump(2, ' ', false, replace)` gives for the same value, byte for byte:
// two-space indents, each member and element on its own line, {} and [] when empty, invalid
// UTF-8 replaced by U+FFFD. Values are written as they come, so a large object is never held
// in memory whole.
class JsonWriter {
 public:
    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // Inside an object: the next member's key; its value must follow.
    void key(std::string_view name);
    void string(std::string_view text);
    void number(std::uint64_t value);
    void value(const nlohmann::ordered_json& value);

    // The text written so far; the writer is empty afterwards.
    std::string take();

 private:
    void before_value();
    void new_line_in_container();
    void open(char bracket);
    void close(char bracket);
    void scalar(const nlohmann::ordered_json& value);
    void quoted(std::string_view text);
    template <class Integer>
    void decimal(Integer number);

    std::string out_;
    std::vector<std::size_t> counts_;  // members or elements so far, per open container
    bool after_key_ = false;
};

// Members that the reader hands over one by one as each is complete, rather than keep them in
// the value it returns (where their object stays empty): the members of the object that `path`
// leads to from the top. Each step names a member by its key where the value is an object, by
// its index where it is an array. Large collections are read this way so that they never stand
// whole in memory as JSON. `take` gives false for a key it was given before.
struct StreamedMembers {
    struct Step {
        std::string_view key;
        std::size_t index = 0;
    };
    std::vector<Step> path;
    std::function<bool(std::string key, nlohmann::json&& value)> take;
};

// Parses one JSON value followed by nothing but white space. A key given twice in one object
// makes the text unreadable (the plain library would keep the last one silently), and so does a
// NUL byte anywhere (the library would take it for the end of the text and never look past it).
// Members named by `streamed` go to its `take` in text order.
Result<nlohmann::json> parse_json(std::string_view text, const StreamedMembers* streamed = nullptr);

}  // namespace quillmere::session
