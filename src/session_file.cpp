#include "session_file.hpp"

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "config.hpp"
#include "util/fd.hpp"
#include "util/quote.hpp"

namespace quillmere::session {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A session file holds some dozens of records and at most a few thousand transcript lines per
// test; anything far beyond that is not a file we wrote, and reading it would only cost memory.
constexpr std::uintmax_t kMaxFileBytes = 256u * 1024u * 1024u;

// ---- writing ----

ordered_json ledger_json(const Ledger& ledger) {
    ordered_json out = ordered_json::object();
    out["recs"] = ordered_json::object();
    for (const auto& [key, record] : ledger.recs)
        out["recs"][key] = record_json(record);
    out["acked"] = ordered_json::array();
    for (const auto& key : ledger.acked)
        out["acked"].push_back(key);
    return out;
}

ordered_json session_json(const SessionFile& file) {
    ordered_json out = ordered_json::object();
    out["schema"] = file.schema;
    out["sid"] = file.sid;
    out["role"] = ledger::word(file.role);
    out["mode"] = config::mode_text(file.mode);
    out["bw"] = file.bw;
    out["tests"] = file.tests;
    out["seed"] = file.seed;
    out["next"] = file.next;
    out["att"] = file.att;
    out["done"] = file.done;
    out["synced"] = file.synced;
    out["started"] = file.started;
    out["me"] = station_json(file.me);
    out["peer"] = station_json(file.peer);
    out["ledger"] = ledger_json(file.ledger);
    out["transcripts"] = ordered_json::object();
    for (const auto& [key, lines] : file.transcripts)
        out["transcripts"][key] = lines;
    return out;
}

// ---- reading ----

std::string in_quotes(std::string_view text) {
    return util::quote(text);
}

// The members of one record, from its object form or from the array of its values in key order.
// Unknown keys are skipped; only the last `optional_tail` keys may be missing.
class Members {
 public:
    static Result<Members> open(const json& value, std::string_view what,
                                std::initializer_list<std::string_view> keys,
                                std::size_t optional_tail = 0) {
        Members members(what, keys);
        if (value.is_object()) {
            for (std::size_t i = 0; i < members.keys_.size(); ++i) {
                const auto it = value.find(std::string(members.keys_[i]));
                if (it != value.end()) members.values_[i] = &*it;
            }
        } else if (value.is_array()) {
            if (value.size() > members.keys_.size()) {
                return fail(fmt::format("{} has {} values, expected at most {}", what, value.size(),
                                        members.keys_.size()));
            }
            for (std::size_t i = 0; i < value.size(); ++i)
                members.values_[i] = &value[i];
        } else {
            return fail(fmt::format("{} is not an object", what));
        }
        for (std::size_t i = 0; i + optional_tail < members.keys_.size(); ++i) {
            if (members.values_[i] == nullptr) {
                return fail(fmt::format("{} lacks the key {}", what, in_quotes(members.keys_[i])));
            }
        }
        return members;
    }

    // Reads key `index` into `out` unless it is absent (optional) or an earlier read failed.
    template <class T, class Read>
    void take(std::size_t index, T& out, Read read) {
        if (error_ || values_[index] == nullptr) return;
        auto value = read(*values_[index], fmt::format("{} of {}", in_quotes(keys_[index]), what_));
        if (value) {
            out = std::move(*value);
        } else {
            error_ = std::move(value.error());
        }
    }

    // The record read so far, or the first failed read's error.
    template <class T>
    Result<T> finish(T value) {
        if (error_) return fail(std::move(*error_));
        return value;
    }

 private:
    Members(std::string_view what, std::initializer_list<std::string_view> keys)
        : what_(what), keys_(keys), values_(keys.size(), nullptr) {}

    std::string what_;
    std::vector<std::string_view> keys_;
    std::vector<const json*> values_;
    std::optional<std::string> error_;
};

template <class T>
Result<T> read_unsigned(const json& value, const std::string& where) {
    const auto max = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n <= max) return static_cast<T>(n);
    } else if (value.is_number_integer() && value.get<std::int64_t>() == 0) {
        return T{0};  // "-0"
    }
    return fail(fmt::format("{} is not an integer from 0 to {}", where, max));
}

Result<std::string> read_string(const json& value, const std::string& where) {
    if (!value.is_string()) return fail(fmt::format("{} is not a string", where));
    return value.get<std::string>();
}

Result<bool> read_bool(const json& value, const std::string& where) {
    if (!value.is_boolean()) return fail(fmt::format("{} is not true or false", where));
    return value.get<bool>();
}

// A word, or an object whose only key is the word and whose value is null.
template <class T, class FromWord>
Result<T> read_word(const json& value, const std::string& where, FromWord from_word) {
    const std::string* word = nullptr;
    if (value.is_string()) {
        word = value.get_ptr<const std::string*>();
    } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
        word = &value.begin().key();
    }
    if (word != nullptr) {
        if (const std::optional<T> parsed = from_word(*word)) return *parsed;
        return fail(fmt::format("{} is not a known word: {}", where, in_quotes(*word)));
    }
    return fail(fmt::format("{} is not a word", where));
}

template <class T, class ReadItem>
Result<std::vector<T>> read_list(const json& value, const std::string& where, ReadItem read_item) {
    if (!value.is_array()) return fail(fmt::format("{} is not an array", where));
    std::vector<T> out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        auto item = read_item(value[i], fmt::format("item {} of {}", i, where));
        if (!item) return fail(std::move(item.error()));
        out.push_back(std::move(*item));
    }
    return out;
}

Result<std::vector<std::string>> read_strings(const json& value, const std::string& where) {
    return read_list<std::string>(value, where, read_string);
}

Result<std::vector<std::uint8_t>> read_test_numbers(const json& value, const std::string& where) {
    return read_list<std::uint8_t>(value, where, read_unsigned<std::uint8_t>);
}

Result<StationInfo> read_station(const json& value, const std::string& what) {
    auto members = Members::open(value, what, {"call", "version", "caps", "qm", "tests"});
    if (!members) return fail(std::move(members.error()));
    StationInfo station;
    members->take(0, station.call, read_string);
    members->take(1, station.version, read_string);
    members->take(2, station.caps, read_strings);
    members->take(3, station.qm, read_unsigned<std::uint32_t>);
    members->take(4, station.tests, read_test_numbers);
    return members->finish(std::move(station));
}

Result<std::map<std::string, std::string>> read_fields(const json& value,
                                                       const std::string& where) {
    if (!value.is_object()) return fail(fmt::format("{} is not an object", where));
    std::map<std::string, std::string> out;
    for (const auto& [key, item] : value.items()) {
        auto text = read_string(item, fmt::format("field {} of {}", in_quotes(key), where));
        if (!text) return fail(std::move(text.error()));
        out.emplace(key, std::move(*text));
    }
    return out;
}

Result<Record> read_record(const json& value, const std::string& what) {
    auto members = Members::open(value, what, {"test", "dir", "by", "att", "status", "fields"}, 1);
    if (!members) return fail(std::move(members.error()));
    const auto role = [](const json& v, const std::string& w) {
        return read_word<Role>(v, w, ledger::role_from_word);
    };
    const auto status = [](const json& v, const std::string& w) {
        return read_word<Status>(v, w, ledger::status_from_word);
    };
    Record record;
    members->take(0, record.test, read_unsigned<std::uint8_t>);
    members->take(1, record.dir, read_string);
    members->take(2, record.by, role);
    members->take(3, record.att, read_unsigned<std::uint32_t>);
    members->take(4, record.status, status);
    members->take(5, record.fields, read_fields);
    return members->finish(std::move(record));
}

Result<std::map<std::string, Record>> read_recs(const json& value, const std::string& where) {
    if (!value.is_object()) return fail(fmt::format("{} is not an object", where));
    std::map<std::string, Record> out;
    for (const auto& [key, item] : value.items()) {
        auto record = read_record(item, fmt::format("record {}", in_quotes(key)));
        if (!record) return fail(std::move(record.error()));
        out.emplace(key, std::move(*record));
    }
    return out;
}

Result<std::set<std::string>> read_acked(const json& value, const std::string& where) {
    auto keys = read_strings(value, where);
    if (!keys) return fail(std::move(keys.error()));
    return std::set<std::string>(keys->begin(), keys->end());
}

Result<Ledger> read_ledger(const json& value, const std::string& what) {
    auto members = Members::open(value, what, {"recs", "acked"});
    if (!members) return fail(std::move(members.error()));
    Ledger ledger;
    members->take(0, ledger.recs, read_recs);
    members->take(1, ledger.acked, read_acked);
    return members->finish(std::move(ledger));
}

Result<std::map<std::string, std::vector<std::string>>> read_transcripts(const json& value,
                                                                         const std::string& where) {
    if (!value.is_object()) return fail(fmt::format("{} is not an object", where));
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& [key, item] : value.items()) {
        auto lines = read_strings(item, fmt::format("transcript {}", in_quotes(key)));
        if (!lines) return fail(std::move(lines.error()));
        out.emplace(key, std::move(*lines));
    }
    return out;
}

Result<SessionFile> read_session(const json& value) {
    auto members =
        Members::open(value, "the session",
                      {"schema", "sid", "role", "mode", "bw", "tests", "seed", "next", "att",
                       "done", "synced", "started", "me", "peer", "ledger", "transcripts"},
                      1);
    if (!members) return fail(std::move(members.error()));
    const auto role = [](const json& v, const std::string& w) {
        return read_word<Role>(v, w, ledger::role_from_word);
    };
    const auto mode = [](const json& v, const std::string& w) {
        return read_word<Mode>(v, w, config::parse_mode);
    };
    SessionFile file;
    members->take(0, file.schema, read_unsigned<std::uint32_t>);
    members->take(1, file.sid, read_string);
    members->take(2, file.role, role);
    members->take(3, file.mode, mode);
    members->take(4, file.bw, read_unsigned<std::uint32_t>);
    members->take(5, file.tests, read_test_numbers);
    members->take(6, file.seed, read_unsigned<std::uint64_t>);
    members->take(7, file.next, read_unsigned<std::uint64_t>);
    members->take(8, file.att, read_unsigned<std::uint32_t>);
    members->take(9, file.done, read_bool);
    members->take(10, file.synced, read_bool);
    members->take(11, file.started, read_string);
    members->take(12, file.me, read_station);
    members->take(13, file.peer, read_station);
    members->take(14, file.ledger, read_ledger);
    members->take(15, file.transcripts, read_transcripts);
    return members->finish(std::move(file));
}

// Parses one JSON value followed by nothing but white space, refusing any object that holds a
// key twice (the library itself would silently keep the last one).
Result<json> parse_json(std::string_view text) {
    std::vector<std::set<std::string>> open_objects;
    std::optional<std::string> repeated;
    const json::parser_callback_t check = [&](int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
                open_objects.emplace_back();
                break;
            case json::parse_event_t::object_end:
                if (!open_objects.empty()) open_objects.pop_back();
                break;
            case json::parse_event_t::key:
                if (!open_objects.empty() && !repeated &&
                    !open_objects.back().insert(parsed.get<std::string>()).second) {
                    repeated = parsed.get<std::string>();
                }
                break;
            default:
                break;
        }
        return true;
    };
    try {
        json value = json::parse(text.begin(), text.end(), check, true, false);
        if (repeated) return fail(fmt::format("the key {} is given twice", in_quotes(*repeated)));
        return value;
    } catch (const json::exception& e) {
        return fail(fmt::format("not valid JSON: {}", e.what()));
    }
}

// ---- files ----

std::string errno_message(std::string_view action, const std::filesystem::path& path, int err) {
    return fmt::format("cannot {} {}: {}", action, in_quotes(path.string()), util::errno_text(err));
}

Result<void> write_file_durably(const std::filesystem::path& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(errno_message("create", path, errno));
    const util::Fd owner(fd);
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno_message("write", path, errno));
        done += static_cast<std::size_t>(n);
    }
    // Without this a power cut soon after the rename can leave an empty file under the final name.
    if (::fsync(fd) != 0) return fail(errno_message("flush", path, errno));
    return {};
}

// An empty name is the working directory.
Result<void> flush_directory(const std::filesystem::path& dir) {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(errno_message("open the directory", dir, errno));
    const util::Fd owner(fd);
    // Some file systems cannot flush a directory at all; the rename is then as safe as it gets.
    if (::fsync(fd) != 0 && errno != EINVAL) {
        return fail(errno_message("flush the directory", dir, errno));
    }
    return {};
}

// Creates `dir` and its missing parents. A new directory's entry lives in its parent, so each
// parent that gained one is flushed as well: the first save of a session must survive a power cut.
Result<void> create_directories_durably(const std::filesystem::path& dir) {
    if (dir.empty()) return {};  // the working directory, which exists
    std::vector<std::filesystem::path> missing;
    std::error_code error;
    for (auto path = dir; !path.empty() && !std::filesystem::exists(path, error);
         path = path.parent_path()) {
        missing.push_back(path);
        if (path == path.parent_path()) break;
    }
    std::filesystem::create_directories(dir, error);
    if (error) {
        return fail(fmt::format("cannot create the directory {}: {}", in_quotes(dir.string()),
                                error.message()));
    }
    for (const auto& path : missing) {
        const auto parent = path.has_parent_path() ? path.parent_path() : ".";
        if (auto flushed = flush_directory(parent); !flushed) return flushed;
    }
    return {};
}

// Modification time as (seconds, nanoseconds); (0, 0) when it cannot be read.
using FileTime = std::pair<std::int64_t, std::int64_t>;

struct ReadFile {
    SessionFile file;
    FileTime modified;
};

// Reads and parses a regular file. Opened without blocking and checked before reading, so that a
// FIFO or device under a session file's name is skipped rather than waited on.
std::optional<ReadFile> read_session_file(const std::filesystem::path& path) {
    const util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    if (static_cast<std::uintmax_t>(info.st_size) > kMaxFileBytes) return std::nullopt;
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > kMaxFileBytes) return std::nullopt;
    }
    auto file = parse_session_json(text);
    if (!file) return std::nullopt;
    return ReadFile{std::move(*file), {info.st_mtim.tv_sec, info.st_mtim.tv_nsec}};
}

}  // namespace

ordered_json station_json(const StationInfo& station) {
    ordered_json out = ordered_json::object();
    out["call"] = station.call;
    out["version"] = station.version;
    out["caps"] = station.caps;
    out["qm"] = station.qm;
    out["tests"] = station.tests;
    return out;
}

ordered_json record_json(const Record& record) {
    ordered_json out = ordered_json::object();
    out["test"] = record.test;
    out["dir"] = record.dir;
    out["by"] = ledger::word(record.by);
    out["att"] = record.att;
    out["status"] = ledger::word(record.status);
    out["fields"] = ordered_json::object();
    for (const auto& [key, value] : record.fields)
        out["fields"][key] = value;
    return out;
}

std::string session_file_name(std::string_view sid, Role role) {
    return fmt::format("session-{}-{}.json", sid, ledger::word(role));
}

std::string session_to_json(const SessionFile& file) {
    return session_json(file).dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

Result<SessionFile> parse_session_json(std::string_view text) {
    auto value = parse_json(text);
    if (!value) return fail(std::move(value.error()));
    return read_session(*value);
}

// A session id names a file in the state directory, so only letters and digits may make it: a
// slash or dots from a hello or a command line must never reach a path outside that directory.
static bool is_safe_sid(std::string_view sid) {
    return !sid.empty() && std::all_of(sid.begin(), sid.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
}

Result<void> save_session(const SessionFile& file, const std::filesystem::path& dir) {
    if (!is_safe_sid(file.sid)) {
        return fail(
            fmt::format("session id {} is not made of letters and digits", util::quote(file.sid)));
    }
    if (auto created = create_directories_durably(dir); !created) return created;
    const std::string text = session_to_json(file);
    const auto final_path = dir / session_file_name(file.sid, file.role);
    auto temp_path = final_path;
    temp_path += ".tmp";
    if (auto written = write_file_durably(temp_path, text); !written) return written;
    if (::rename(temp_path.c_str(), final_path.c_str()) != 0) {
        const int err = errno;
        return fail(fmt::format("cannot rename {} to {}: {}", in_quotes(temp_path.string()),
                                in_quotes(final_path.string()), util::errno_text(err)));
    }
    return flush_directory(dir);
}

std::optional<SessionFile> load_session(const std::filesystem::path& dir, std::string_view sid,
                                        Role role) {
    if (!is_safe_sid(sid)) return std::nullopt;
    auto read = read_session_file(dir / session_file_name(sid, role));
    if (!read || read->file.schema != 1) return std::nullopt;
    return std::move(read->file);
}

std::optional<SessionFile> find_resumable_session(const std::filesystem::path& dir,
                                                  std::string_view call) {
    std::error_code error;
    // An empty name is the working directory, where save_session puts the files then.
    std::filesystem::directory_iterator entries(dir.empty() ? "." : dir, error);
    if (error) return std::nullopt;
    std::optional<SessionFile> best;
    FileTime best_time{};
    for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        if (error) break;
        const auto& path = entries->path();
        const std::string name = path.filename().string();
        if (name.size() < 8 || !name.starts_with("session-") || !name.ends_with("-c.json")) {
            continue;
        }
        auto read = read_session_file(path);
        if (!read || read->file.done || read->file.peer.call != call) continue;
        if (!best || read->modified > best_time) {
            best = std::move(read->file);
            best_time = read->modified;
        }
    }
    return best;
}

}  // namespace quillmere::session
