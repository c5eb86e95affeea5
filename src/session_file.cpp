#include "session_file.hpp"

#include <algorithm>
#include <array>
#include <iterator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <utility>

#include "config.hpp"
#include "session_file_json.hpp"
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

// The members before the ledger: a handful of small values.
ordered_json head_json(const SessionFile& file) {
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
    return out;
}

// As `record_json` gives it, without building the value: a ledger can hold very many records.
void write_record(JsonWriter& out, const Record& record) {
    out.begin_object();
    out.key("test");
    out.number(record.test);
    out.key("dir");
    out.string(record.dir);
    out.key("by");
    out.string(ledger::word(record.by));
    out.key("att");
    out.number(record.att);
    out.key("status");
    out.string(ledger::word(record.status));
    out.key("fields");
    out.begin_object();
    for (const auto& [key, value] : record.fields) {
        out.key(key);
        out.string(value);
    }
    out.end_object();
    out.end_object();
}

void write_ledger(JsonWriter& out, const Ledger& ledger) {
    out.begin_object();
    out.key("recs");
    out.begin_object();
    for (const auto& [key, record] : ledger.recs) {
        out.key(key);
        write_record(out, record);
    }
    out.end_object();
    out.key("acked");
    out.begin_array();
    for (const auto& key : ledger.acked)
        out.string(key);
    out.end_array();
    out.end_object();
}

void write_transcripts(JsonWriter& out,
                       const std::map<std::string, std::vector<std::string>>& transcripts) {
    out.begin_object();
    for (const auto& [key, lines] : transcripts) {
        out.key(key);
        out.begin_array();
        for (const auto& line : lines)
            out.string(line);
        out.end_array();
    }
    out.end_object();
}

// ---- reading ----

std::string in_quotes(std::string_view text) {
    return util::quote(text);
}

// The keys of each record of the file, in their order (which is also the order of the values in
// a record's array form).
constexpr std::array kSessionKeys{"schema", "sid",  "role",   "mode",       "bw",     "tests",
                                  "seed",   "next", "att",    "done",       "synced", "started",
                                  "me",     "peer", "ledger", "transcripts"};
constexpr std::array kLedgerKeys{"recs", "acked"};
constexpr std::array kStationKeys{"call", "version", "caps", "qm", "tests"};
constexpr std::array kRecordKeys{"test", "dir", "by", "att", "status", "fields"};

// The records of the ledger, read as the text was parsed (the object of records in the parsed
// value is empty), by key.
using ReadRecords = std::map<std::string, Result<Record>>;

// Where a value sits in the file, as error messages name it ("item 0 of "tests" of the session").
// Made for every value read but rendered only when a read fails: a large file has millions of
// values. A place refers to its parent, which lives in the caller's frame.
class Where {
 public:
    static Where root(std::string_view text) { return Where(Shape::Root, text, {}, 0, nullptr); }
    // "{kind} {quoted name}", standing on its own.
    static Where named(std::string_view kind, std::string_view name) {
        return Where(Shape::Named, kind, name, 0, nullptr);
    }
    Where member(std::string_view key) const { return Where(Shape::Member, {}, key, 0, this); }
    Where field(std::string_view key) const { return Where(Shape::Field, {}, key, 0, this); }
    Where item(std::size_t index) const { return Where(Shape::Item, {}, {}, index, this); }

    std::string text() const {
        switch (shape_) {
            case Shape::Root:
                return std::string(label_);
            case Shape::Named:
                return fmt::format("{} {}", label_, in_quotes(name_));
            case Shape::Member:
                return fmt::format("{} of {}", in_quotes(name_), parent_->text());
            case Shape::Field:
                return fmt::format("field {} of {}", in_quotes(name_), parent_->text());
            case Shape::Item:
                break;
        }
        return fmt::format("item {} of {}", index_, parent_->text());
    }

 private:
    enum class Shape { Root, Named, Member, Field, Item };
    Where(Shape shape, std::string_view label, std::string_view name, std::size_t index,
          const Where* parent)
        : shape_(shape), label_(label), name_(name), index_(index), parent_(parent) {}

    Shape shape_;
    std::string_view label_;
    std::string_view name_;
    std::size_t index_;
    const Where* parent_;
};

// The members of one record, from its object form or from the array of its values in key order.
// Unknown keys are skipped; only the last `optional_tail` keys may be missing.
class Members {
 public:
    template <std::size_t N>
    static Result<Members> open(const json& value, const Where& what,
                                const std::array<const char*, N>& keys,
                                std::size_t optional_tail = 0) {
        static_assert(N <= kMaxKeys);
        Members members(what, keys.begin(), keys.end());
        if (value.is_object()) {
            for (std::size_t i = 0; i < members.count_; ++i) {
                const auto it = value.find(members.keys_[i]);
                if (it != value.end()) members.values_[i] = &*it;
            }
        } else if (value.is_array()) {
            if (value.size() > members.count_) {
                return fail(fmt::format("{} has {} values, expected at most {}", what.text(),
                                        value.size(), members.count_));
            }
            for (std::size_t i = 0; i < value.size(); ++i)
                members.values_[i] = &value[i];
        } else {
            return fail(fmt::format("{} is not an object", what.text()));
        }
        for (std::size_t i = 0; i + optional_tail < members.count_; ++i) {
            if (members.values_[i] == nullptr) {
                return fail(
                    fmt::format("{} lacks the key {}", what.text(), in_quotes(members.keys_[i])));
            }
        }
        return members;
    }

    // Reads key `index` into `out` unless it is absent (optional) or an earlier read failed.
    template <class T, class Read>
    void take(std::size_t index, T& out, Read read) {
        if (error_ || values_[index] == nullptr) return;
        auto value = read(*values_[index], what_.member(keys_[index]));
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
    static constexpr std::size_t kMaxKeys = 16;

    template <class Key>
    Members(const Where& what, Key first, Key last)
        : what_(what), count_(static_cast<std::size_t>(std::distance(first, last))) {
        std::copy(first, last, keys_.begin());
    }

    Where what_;
    std::size_t count_;
    std::array<std::string_view, kMaxKeys> keys_{};
    std::array<const json*, kMaxKeys> values_{};
    std::optional<std::string> error_;
};

template <class T>
Result<T> read_unsigned(const json& value, const Where& where) {
    const auto max = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n <= max) return static_cast<T>(n);
    } else if (value.is_number_integer() && value.get<std::int64_t>() == 0) {
        return T{0};  // "-0"
    }
    return fail(fmt::format("{} is not an integer from 0 to {}", where.text(), max));
}

Result<std::string> read_string(const json& value, const Where& where) {
    if (!value.is_string()) return fail(fmt::format("{} is not a string", where.text()));
    return *value.get_ptr<const std::string*>();
}

Result<bool> read_bool(const json& value, const Where& where) {
    if (!value.is_boolean()) return fail(fmt::format("{} is not true or false", where.text()));
    return value.get<bool>();
}

// A word, or an object whose only key is the word and whose value is null.
template <class T, class FromWord>
Result<T> read_word(const json& value, const Where& where, FromWord from_word) {
    const std::string* word = nullptr;
    if (value.is_string()) {
        word = value.get_ptr<const std::string*>();
    } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
        word = &value.begin().key();
    }
    if (word != nullptr) {
        if (const std::optional<T> parsed = from_word(*word)) return *parsed;
        return fail(fmt::format("{} is not a known word: {}", where.text(), in_quotes(*word)));
    }
    return fail(fmt::format("{} is not a word", where.text()));
}

template <class T, class ReadItem>
Result<std::vector<T>> read_list(const json& value, const Where& where, ReadItem read_item) {
    if (!value.is_array()) return fail(fmt::format("{} is not an array", where.text()));
    std::vector<T> out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        auto item = read_item(value[i], where.item(i));
        if (!item) return fail(std::move(item.error()));
        out.push_back(std::move(*item));
    }
    return out;
}

Result<std::vector<std::string>> read_strings(const json& value, const Where& where) {
    return read_list<std::string>(value, where, read_string);
}

Result<std::vector<std::uint8_t>> read_test_numbers(const json& value, const Where& where) {
    return read_list<std::uint8_t>(value, where, read_unsigned<std::uint8_t>);
}

Result<StationInfo> read_station(const json& value, const Where& what) {
    auto members = Members::open(value, what, kStationKeys);
    if (!members) return fail(std::move(members.error()));
    StationInfo station;
    members->take(0, station.call, read_string);
    members->take(1, station.version, read_string);
    members->take(2, station.caps, read_strings);
    members->take(3, station.qm, read_unsigned<std::uint32_t>);
    members->take(4, station.tests, read_test_numbers);
    return members->finish(std::move(station));
}

Result<std::map<std::string, std::string>> read_fields(const json& value, const Where& where) {
    if (!value.is_object()) return fail(fmt::format("{} is not an object", where.text()));
    std::map<std::string, std::string> out;
    for (const auto& [key, item] : *value.get_ptr<const json::object_t*>()) {
        auto text = read_string(item, where.field(key));
        if (!text) return fail(std::move(text.error()));
        out.emplace_hint(out.end(), key, std::move(*text));
    }
    return out;
}

Result<Record> read_record(const json& value, const Where& what) {
    auto members = Members::open(value, what, kRecordKeys, 1);
    if (!members) return fail(std::move(members.error()));
    const auto role = [](const json& v, const Where& w) {
        return read_word<Role>(v, w, ledger::role_from_word);
    };
    const auto status = [](const json& v, const Where& w) {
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

template <std::size_t N>
constexpr std::size_t index_of(const std::array<const char*, N>& keys, std::string_view key) {
    return static_cast<std::size_t>(std::find(keys.begin(), keys.end(), key) - keys.begin());
}

// The records come from `read`: the object of records itself is empty once parsed.
Result<std::map<std::string, Record>> read_recs(const json& value, const Where& where,
                                                ReadRecords& read) {
    if (!value.is_object()) return fail(fmt::format("{} is not an object", where.text()));
    std::map<std::string, Record> out;
    for (auto& [key, record] : read) {
        if (!record) return fail(std::move(record.error()));
        out.emplace_hint(out.end(), key, std::move(*record));
    }
    return out;
}

Result<std::set<std::string>> read_acked(const json& value, const Where& where) {
    auto keys = read_strings(value, where);
    if (!keys) return fail(std::move(keys.error()));
    return std::set<std::string>(std::make_move_iterator(keys->begin()),
                                 std::make_move_iterator(keys->end()));
}

Result<Ledger> read_ledger(const json& value, const Where& what, ReadRecords& records) {
    auto members = Members::open(value, what, kLedgerKeys);
    if (!members) return fail(std::move(members.error()));
    Ledger ledger;
    members->take(0, ledger.recs,
                  [&](const json& v, const Where& w) { return read_recs(v, w, records); });
    members->take(1, ledger.acked, read_acked);
    return members->finish(std::move(ledger));
}

Result<std::map<std::string, std::vector<std::string>>> read_transcripts(const json& value,
                                                                         const Where& where) {
    if (!value.is_object()) return fail(fmt::format("{} is not an object", where.text()));
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& [key, item] : *value.get_ptr<const json::object_t*>()) {
        auto lines = read_strings(item, Where::named("transcript", key));
        if (!lines) return fail(std::move(lines.error()));
        out.emplace_hint(out.end(), key, std::move(*lines));
    }
    return out;
}

Result<SessionFile> read_session(const json& value, ReadRecords& records) {
    auto members = Members::open(value, Where::root("the session"), kSessionKeys, 1);
    if (!members) return fail(std::move(members.error()));
    const auto role = [](const json& v, const Where& w) {
        return read_word<Role>(v, w, ledger::role_from_word);
    };
    const auto mode = [](const json& v, const Where& w) {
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
    members->take(14, file.ledger,
                  [&](const json& v, const Where& w) { return read_ledger(v, w, records); });
    members->take(15, file.transcripts, read_transcripts);
    return members->finish(std::move(file));
}

// ---- files ----

std::string errno_message(std::string_view action, const std::filesystem::path& path, int err) {
    return fmt::format("cannot {} {}: {}", action, in_quotes(path.string()), util::errno_text(err));
}

// How many unique names a save tries before it gives up; another name is taken only when a file
// of that name exists, which a random 64-bit tag makes all but impossible.
constexpr int kTemporaryNameTries = 16;

// A temporary file that a save created for itself; removed again unless `keep` was called.
class TemporaryFile {
 public:
    // A new file beside `final_path`, named "{stem}.{16 hex digits}.json.tmp" with the stem of
    // the final name. Created exclusively and never through a symbolic link, so that a file or
    // link planted in the state directory can never be written: a save writes only what it made.
    static Result<TemporaryFile> create(const std::filesystem::path& final_path) {
        std::random_device random;
        std::filesystem::path path;
        for (int attempt = 0; attempt < kTemporaryNameTries; ++attempt) {
            const std::uint64_t tag = (static_cast<std::uint64_t>(random()) << 32) ^ random();
            path = final_path;
            path.replace_extension();
            path += fmt::format(".{:016x}.json.tmp", tag);
            const int fd =
                ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd >= 0) return TemporaryFile(std::move(path), util::Fd(fd));
            if (errno != EEXIST) break;
        }
        return fail(errno_message("create", path, errno));
    }

    TemporaryFile(TemporaryFile&& other) noexcept
        : path_(std::move(other.path_)), fd_(std::move(other.fd_)), kept_(other.kept_) {
        other.kept_ = true;
    }
    TemporaryFile& operator=(TemporaryFile&&) = delete;
    ~TemporaryFile() {
        if (!kept_) ::unlink(path_.c_str());
    }

    const std::filesystem::path& path() const { return path_; }

    // Writes the whole text and flushes it to disk.
    Result<void> write_durably(std::string_view text) {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(fd_.get(), text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(errno_message("write", path_, errno));
            done += static_cast<std::size_t>(n);
        }
        // Without this a power cut soon after the rename can leave an empty file under the final
        // name.
        if (::fsync(fd_.get()) != 0) return fail(errno_message("flush", path_, errno));
        return {};
    }

    // Renames the file to `final_path`, replacing what is there; it is then no longer removed.
    Result<void> rename_to(const std::filesystem::path& final_path) {
        if (::rename(path_.c_str(), final_path.c_str()) != 0) {
            const int err = errno;
            return fail(fmt::format("cannot rename {} to {}: {}", in_quotes(path_.string()),
                                    in_quotes(final_path.string()), util::errno_text(err)));
        }
        kept_ = true;
        return {};
    }

 private:
    TemporaryFile(std::filesystem::path path, util::Fd fd)
        : path_(std::move(path)), fd_(std::move(fd)) {}

    std::filesystem::path path_;
    util::Fd fd_;
    bool kept_ = false;
};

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
    text.reserve(static_cast<std::size_t>(info.st_size));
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
    JsonWriter out;
    out.begin_object();
    const ordered_json head = head_json(file);
    for (const auto& [key, value] : head.items()) {
        out.key(key);
        out.value(value);
    }
    out.key("ledger");
    write_ledger(out, file.ledger);
    out.key("transcripts");
    write_transcripts(out, file.transcripts);
    out.end_object();
    return out.take();
}

Result<SessionFile> parse_session_json(std::string_view text) {
    // A ledger can hold very many records: each is read as soon as the parser has it, so that the
    // JSON of all of them never stands in memory at once.
    ReadRecords records;
    const StreamedMembers streamed{
        {{"ledger", index_of(kSessionKeys, "ledger")}, {"recs", index_of(kLedgerKeys, "recs")}},
        [&](std::string key, json&& value) {
            auto record = read_record(value, Where::named("record", key));
            return records.try_emplace(std::move(key), std::move(record)).second;
        }};
    auto value = parse_json(text, &streamed);
    if (!value) return fail(std::move(value.error()));
    return read_session(*value, records);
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
    std::optional<Result<TemporaryFile>> temp;
    try {
        temp.emplace(TemporaryFile::create(final_path));
    } catch (const std::exception& e) {  // no source of random numbers
        return fail(fmt::format("cannot create a temporary file for {}: {}",
                                in_quotes(final_path.string()), e.what()));
    }
    if (!*temp) return fail(std::move(temp->error()));
    if (auto written = (*temp)->write_durably(text); !written) return written;
    if (auto renamed = (*temp)->rename_to(final_path); !renamed) return renamed;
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
