/*
 * These tests pin the session file: its exact JSON text, the rules for reading it back, and how it
 * is saved, loaded and found again in a directory. Expected text comes from a literal and from a
 * second writer built on the JSON library, and sessions with extreme values are sent through both.
 * The file tests work in temporary directories and cover replacement, failed renames, symbolic
 * links, running time and the choice of a session to resume. The reading tests start from one
 * valid list of members and change one of them per case, so each result can be put down to that
 * change.
 */
#include "session_file.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include "util/quote.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillmere {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

using testing::read_file;

// Binary mode keeps the bytes as given. The stream is a temporary, so the file is flushed and
// closed when the statement ends and can be read at once.
void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The names in `dir` that end in "json.tmp", sorted.
std::vector<std::string> temporaries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        // The ending has no leading dot but still matches both name forms used below, with and
        // without a middle part before json.tmp.
        if (name.ends_with("json.tmp")) names.push_back(name);
    }
    // Directory order is unspecified, so the names are sorted before they are compared with a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// A listener session with two records, one of them acknowledged, and one transcript. ExactForm
// spells out each value, so an edit here must be repeated there.
SessionFile small_session() {
    SessionFile file;
    file.sid = "0a1b2c3d";
    file.role = Role::Listener;
    file.mode = Mode::Fm;
    file.bw = 2300;
    file.tests = {1, 5};
    file.seed = 42;
    file.next = 1;
    file.att = 2;
    file.synced = true;
    file.started = "2026-12-27T16:00:00Z";
    file.me = StationInfo{"N0CALL", "VARA FM v4", {"comp", "bw"}, 1, {1, 5}};
    Record record = Record::make(5, "c2l", Role::Listener, 1, Status::Pass);
    record.set_str("note", "tab\there \"q\" \\ \xc3\xa9 \x01\b\f\n\r\x7f");
    file.ledger.insert(record);
    // Inserted second but printed first, because records are ordered by key text and 1.c.c sorts
    // before 5.c2l.l.
    file.ledger.insert(Record::make(1, "c", Role::Caller, 3, Status::Interrupted));
    // Acknowledges attempt 1, which the file stores as the record key followed by #1.
    file.ledger.ack(RecordKey::of(record), 1);
    file.transcripts["5"] = {"line"};
    return file;
}

// Key order, two-space indents, empty containers, escapes and no final line feed.
TEST(SessionJson, ExactForm) {
    // The raw literal is interrupted for the bytes of é and for DEL, since hexadecimal escapes
    // have no meaning inside a raw string. Adjacent literals are joined into one text.
    const std::string expected = R"({
  "schema": 1,
  "sid": "0a1b2c3d",
  "role": "l",
  "mode": "fm",
  "bw": 2300,
  "tests": [
    1,
    5
  ],
  "seed": 42,
  "next": 1,
  "att": 2,
  "done": false,
  "synced": true,
  "started": "2026-12-27T16:00:00Z",
  "me": {
    "call": "N0CALL",
    "version": "VARA FM v4",
    "caps": [
      "comp",
      "bw"
    ],
    "qm": 1,
    "tests": [
      1,
      5
    ]
  },
  "peer": {
    "call": "",
    "version": "",
    "caps": [],
    "qm": 0,
    "tests": []
  },
  "ledger": {
    "recs": {
      "1.c.c": {
        "test": 1,
        "dir": "c",
        "by": "c",
        "att": 3,
        "status": "interrupted",
        "fields": {}
      },
      "5.c2l.l": {
        "test": 5,
        "dir": "c2l",
        "by": "l",
        "att": 1,
        "status": "pass",
        "fields": {
          "note": "tab\there \"q\" \\ )"
                                 "\xc3\xa9"
                                 R"( \u0001\b\f\n\r)"
                                 "\x7f"
                                 R"("
        }
      }
    },
    "acked": [
      "5.c2l.l#1"
    ]
  },
  "transcripts": {
    "5": [
      "line"
    ]
  }
})";
    // Compared as a whole, so even a line feed after the last brace would fail the test.
    EXPECT_EQ(session::session_to_json(small_session()), expected);
}

TEST(SessionJson, EmptyLedgerAndInvalidUtf8) {
    SessionFile file;
    // Split into two literals because c and d are hexadecimal digits and would otherwise be read
    // as part of the \xff escape.
    file.sid =
        "ab\xff"
        "cd";
    const std::string text = session::session_to_json(file);
    // Empty containers stay on one line, without a line break between their brackets.
    EXPECT_NE(text.find("\"recs\": {},\n    \"acked\": []"), std::string::npos) << text;
    EXPECT_NE(text.find("\"transcripts\": {}\n}"), std::string::npos) << text;
    // The invalid byte becomes U+FFFD, three bytes in UTF-8, in place of making the writer fail.
    EXPECT_NE(text.find("\"sid\": \"ab\xef\xbf\xbd"
                        "cd\""),
              std::string::npos)
        << text;
    const auto back = session::parse_session_json(text);
    ASSERT_TRUE(back) << back.error();
    // Replacement is not undone on reading: the session comes back with U+FFFD in its id, so just
    // valid UTF-8 survives a round trip unchanged.
    EXPECT_EQ(back->sid,
              "ab\xef\xbf\xbd"
              "cd");
}

// Sessions used both for comparing text and for saving to disk. They must have ids that saving
// accepts, and they must hold valid UTF-8, because the round trip compares them for equality.
std::vector<SessionFile> varied_sessions() {
    std::vector<SessionFile> files;
    files.push_back(SessionFile{});
    // An empty id would be refused by save_session, so this one member has to be set.
    files.back().sid = "0";  // every other field at its default
    files.push_back(small_session());

    SessionFile wide = small_session();
    wide.role = Role::Caller;
    wide.mode = Mode::Hf;
    // The largest 32-bit value. It parses, but load_session refuses it, and the round trip test
    // branches on that.
    wide.schema = 4294967295u;
    wide.bw = 4294967295u;
    wide.seed = UINT64_MAX;
    wide.next = UINT64_MAX;
    wide.att = 0;
    wide.done = true;
    // Both ends of the 8-bit range and a repeated number: the list is kept as given, neither
    // sorted nor made unique.
    wide.tests = {0, 255, 16, 16};
    wide.peer = StationInfo{"K1ABC/P", "", {}, 4294967295u, {255}};
    for (int test = 1; test <= 16; ++test) {
        // Test numbers 1 to 16 make keys whose text order differs from their number order, as 10
        // sorts before 2.
        Record record = Record::make(static_cast<std::uint8_t>(test), "l2c#2", Role::Caller,
                                     static_cast<std::uint32_t>(test), Status::Fail);
        // A field name with a space, a quotation mark and an equals sign, so that names are
        // escaped like values.
        record.set_str("k \"=", "v\n\tw");
        record.set_u64("n", static_cast<std::uint64_t>(test) * 1000);
        wide.ledger.insert(record);
        wide.ledger.ack(RecordKey::of(record), record.att);
    }
    // Acknowledges a record the ledger does not hold, with an empty direction. Acknowledgements
    // are kept apart from the records and must survive alone.
    wide.ledger.ack(RecordKey::make(200, "", Role::Listener), 7);
    // A transcript without lines must come back as an empty list and not disappear.
    wide.transcripts["10"] = {};
    wide.transcripts["2"] = {"  0.001 d> QM/1 T 2", "\xe2\x82\xac \x1b[0m"};
    files.push_back(wide);
    return files;
}

// The whole value built as one JSON tree and printed by the library: the form the files have
// always had, which the streaming writer must keep byte for byte.
std::string printed_whole(const SessionFile& file) {
    // An ordered object prints its keys in the order they were assigned, so the sequence of the
    // statements below is the key order of the file.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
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
    out["me"] = session::station_json(file.me);
    out["peer"] = session::station_json(file.peer);
    // Assigned before the loop because an untouched member would print as null, not as {}, when
    // there are no records.
    out["ledger"]["recs"] = nlohmann::ordered_json::object();
    for (const auto& [key, record] : file.ledger.recs)
        out["ledger"]["recs"][key] = session::record_json(record);
    out["ledger"]["acked"] = file.ledger.acked;
    // Made an object up front for the same reason as the records: a session without transcripts
    // must print {}.
    out["transcripts"] = nlohmann::ordered_json::object();
    for (const auto& [key, lines] : file.transcripts)
        out["transcripts"][key] = lines;
    // Indents by two spaces, leaves non-ASCII characters unescaped, and replaces invalid UTF-8
    // where the default error handler would throw.
    return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

TEST(SessionJson, TheFormIsTheLibrarysPrintOfTheWholeValue) {
    std::vector<SessionFile> files = varied_sessions();
    // Every byte value in every kind of text: escapes, DEL, UTF-8 and bytes that are not UTF-8.
    SessionFile bytes = small_session();
    // Starts at 0, so NUL is included. Bytes from 128 upward are not valid UTF-8 by themselves and
    // exercise the replacement.
    for (int byte = 0; byte < 256; ++byte) {
        // The hexadecimal number in front keeps the 256 texts apart as keys, even where the byte
        // itself is replaced: 80 and ff would otherwise both end as the same character.
        const std::string text = fmt::format("{:02x}:{}", byte, static_cast<char>(byte));
        Record record = Record::make(3, text, Role::Caller, 1, Status::Fail);
        record.set_str(text, text);
        bytes.ledger.insert(record);
        bytes.ledger.ack(RecordKey::of(record), 1);
        // The last line ends within a three-byte sequence, so the writer must also handle a
        // character cut off by the end of the text.
        bytes.transcripts[text] = {text, "\xe2\x82\xac " + text, "\xe2\x82"};
    }
    // A lone lead byte, a two-byte letter, a four-byte character, and a surrogate encoded in three
    // bytes, which UTF-8 does not allow.
    bytes.me.caps = {"\xc3", "\xc3\xa9", "\xf0\x9f\x98\x80", "\xed\xa0\x80"};
    files.push_back(bytes);
    for (const auto& file : files) {
        // The library's output is the reference, so this holds for all the inputs without a
        // literal for each.
        EXPECT_EQ(session::session_to_json(file), printed_whole(file)) << file.sid;
    }
}

// Four times the content must cost about four times as long to save and to load, nowhere near
// the sixteen times of a writer or reader that is quadratic in it. Each time is the fastest of
// five runs, so that a burst of other work on a shared machine does not decide the ratio.
TEST(SessionFiles, SavingAndLoadingStayLinear) {
    TempDir temp;
    // Returns the shortest of five timings in seconds. A steady clock is used because changes of
    // the system time must not enter the result.
    const auto fastest_secs = [](const std::function<void()>& work) {
        double best = 1e9;
        for (int run = 0; run < 5; ++run) {
            const auto start = std::chrono::steady_clock::now();
            work();
            best = std::min(
                best,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        return best;
    };
    const auto with_records = [](int count) {
        SessionFile file = small_session();
        for (int i = 0; i < count; ++i) {
            // Test numbers cycle through 1 to 16 while the direction carries the index, so each
            // record gets a key of its own and the ledger really grows to the full count.
            Record record = Record::make(static_cast<std::uint8_t>(i % 16 + 1),
                                         fmt::format("c2l-{}", i), Role::Listener, 1, Status::Pass);
            record.set_u64("bytes", 4096);
            record.set_str("note", "all bytes arrived");
            file.ledger.insert(std::move(record));
        }
        return file;
    };
    // Half the lines in one test's transcript, half in transcripts of one line each.
    const auto with_lines = [](int count) {
        SessionFile file = small_session();
        for (int i = 0; i < count; ++i) {
            // Even indices append to transcript 5 and odd ones open keys such as 1001 and 1003,
            // which cannot meet the key 5. This loads both one long list and many short ones.
            file.transcripts[i % 2 == 0 ? "5" : std::to_string(i + 1000)].push_back(
                fmt::format("12:00:00.{:03} d< [block 5 c2l {} B]", i % 1000, i));
        }
        return file;
    };
    // The unnamed struct pairs each builder with its base count; the larger run uses four times
    // that many.
    const struct {
        std::string_view name;
        std::function<SessionFile(int)> make;
        int count;
    } cases[] = {{"records", with_records, 4000}, {"transcript lines", with_lines, 8000}};
    for (const auto& c : cases) {
        double save_secs[2];
        double load_secs[2];
        for (const int scale : {0, 1}) {
            // Compares 4000 records with 16000, and 8000 transcript lines with 32000.
            const SessionFile file = c.make(c.count * (scale == 0 ? 1 : 4));
            save_secs[scale] =
                fastest_secs([&] { ASSERT_TRUE(session::save_session(file, temp.path())); });
            // Reads the file that the timing above has just left behind, so the two measurements
            // must stay in this order.
            load_secs[scale] = fastest_secs(
                [&] { ASSERT_TRUE(session::load_session(temp.path(), file.sid, file.role)); });
        }
        // The limit of eight lies between the fourfold time of linear work and the sixteenfold
        // time of quadratic work, with room for noise on both sides.
        EXPECT_LT(save_secs[1], 8 * save_secs[0])
            << c.name << ": " << save_secs[0] << " s, then " << save_secs[1] << " s";
        EXPECT_LT(load_secs[1], 8 * load_secs[0])
            << c.name << ": " << load_secs[0] << " s, then " << load_secs[1] << " s";
    }
}

TEST(SessionFiles, RoundTripThroughFiles) {
    TempDir temp;
    // Neither directory level exists, so the first save has to create both.
    const fs::path dir = temp.path() / "nested" / "state";
    for (const auto& file : varied_sessions()) {
        ASSERT_TRUE(session::save_session(file, dir));
        // The id and the role make up the name, so the three sessions get three different files
        // although two of them share an id.
        const fs::path saved = dir / session::session_file_name(file.sid, file.role);
        EXPECT_TRUE(fs::exists(saved));
        // A completed save has renamed its temporary file, leaving none behind.
        EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
        EXPECT_EQ(read_file(saved), session::session_to_json(file));
        const auto parsed = session::parse_session_json(read_file(saved));
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(*parsed, file);
        // Parsing takes any schema number, but load_session accepts just 1. The session with the
        // largest schema value therefore parses and yet does not load.
        if (file.schema == 1) {
            EXPECT_EQ(session::load_session(dir, file.sid, file.role), file);
        } else {
            EXPECT_EQ(session::load_session(dir, file.sid, file.role), std::nullopt);
        }
    }
}

TEST(SessionFiles, SaveReplacesTheOldFile) {
    TempDir temp;
    SessionFile file = small_session();
    ASSERT_TRUE(session::save_session(file, temp.path()));
    // Changes a plain member and the ledger, so that loading old content or a mixture of both
    // saves would be noticed.
    file.next = 2;
    file.ledger.insert(Record::make(9, "c2l", Role::Caller, 1, Status::Skip));
    ASSERT_TRUE(session::save_session(file, temp.path()));
    EXPECT_EQ(session::load_session(temp.path(), file.sid, file.role), file);
    // The same id under the other role is a different file, and asking for it gives an empty
    // optional.
    EXPECT_EQ(session::load_session(temp.path(), file.sid, Role::Caller), std::nullopt);
    EXPECT_EQ(session::load_session(temp.path(), "ffffffff", file.role), std::nullopt);
}

TEST(SessionFiles, SaveErrors) {
    TempDir temp;
    const fs::path blocker = temp.path() / "plain-file";
    write_text(blocker, "x");
    // The parent is a regular file, so the failure comes at creating the directory, before any
    // temporary file exists.
    const auto no_dir = session::save_session(small_session(), blocker / "state");
    ASSERT_FALSE(no_dir);
    EXPECT_TRUE(no_dir.error().starts_with("cannot create the directory")) << no_dir.error();

    // A directory in the way of the final name: the rename fails and the temporary file, named
    // after the final one, goes again.
    const SessionFile file = small_session();
    const fs::path final_path = temp.path() / session::session_file_name(file.sid, file.role);
    // A rename cannot put a regular file in the place of a directory, and the nested one means it
    // is not even empty.
    fs::create_directories(final_path / "inside");
    const auto blocked = session::save_session(file, temp.path());
    ASSERT_FALSE(blocked);
    // Ends after the dot, because the part between here and .json.tmp differs from save to save
    // and is not checked.
    const std::string stem = (temp.path() / "session-0a1b2c3d-l.").string();
    EXPECT_TRUE(blocked.error().starts_with("cannot rename \"" + stem)) << blocked.error();
    EXPECT_NE(blocked.error().find(".json.tmp\" to "), std::string::npos) << blocked.error();
    // The failed save has removed its own temporary file; the directory in its way is not on this
    // list.
    EXPECT_EQ(temporaries(temp.path()), std::vector<std::string>{});
}

// A link planted under a temporary file's name, or under the final name, is never written
// through: the save writes only a file it created itself, and renames it over the final name.
TEST(SessionFiles, SavingNeverFollowsAPlantedLink) {
    TempDir temp;
    const fs::path state = temp.path() / "state";
    fs::create_directories(state);
    const fs::path victim = temp.path() / "victim";
    // Any write through one of the links to this file would change its content, which is checked
    // after the saves.
    write_text(victim, "keep me");
    const SessionFile file = small_session();
    const fs::path final_path = state / session::session_file_name(file.sid, file.role);
    const std::vector<std::string> planted{"session-0a1b2c3d-l.0000000000000000.json.tmp",
                                           "session-0a1b2c3d-l.json.tmp"};
    // This link points to nothing. Opening it for creation would make the target, so the target
    // must still be absent at the end.
    fs::create_symlink(temp.path() / "absent", state / planted[0]);
    fs::create_symlink(victim, state / planted[1]);
    fs::create_symlink(victim, final_path);
    // The first save replaces the link at the final name, and the next two replace an ordinary
    // file.
    for (int save = 0; save < 3; ++save) {
        ASSERT_TRUE(session::save_session(file, state));
    }
    EXPECT_EQ(read_file(victim), "keep me");
    EXPECT_FALSE(fs::exists(temp.path() / "absent"));
    // A rename replaces the link itself and not what it points to, so the final name is now a
    // regular file.
    EXPECT_FALSE(fs::is_symlink(final_path));
    EXPECT_EQ(read_file(final_path), session::session_to_json(file));
    // Nothing but the planted links is left beside the file.
    EXPECT_EQ(temporaries(state), planted);
}

// An empty state directory name is the working directory, as the name joined with a file name is.
TEST(SessionFiles, AnEmptyDirectoryNameIsTheWorkingDirectory) {
    TempDir temp;
    // Saved because the working directory is shared by the whole test process.
    const fs::path previous = fs::current_path();
    fs::current_path(temp.path());
    SessionFile file = small_session();
    // The finder returns caller sessions for a given peer, so the listener default of
    // small_session has to be changed for it to match.
    file.role = Role::Caller;
    file.peer.call = "K1ABC";
    const auto saved = session::save_session(file, "");
    const auto loaded = session::load_session("", file.sid, file.role);
    const auto found = session::find_resumable_session("", "K1ABC");
    // The results are held in variables and checked afterwards, so that a failing ASSERT cannot
    // leave the process in the temporary directory.
    fs::current_path(previous);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(loaded, file);
    EXPECT_EQ(found, file);
    EXPECT_EQ(read_file(temp.path() / session::session_file_name(file.sid, file.role)),
              session::session_to_json(file));
}

TEST(SessionFiles, SessionIdsThatCouldLeaveTheDirectoryAreRefused) {
    TempDir temp;
    const fs::path state = temp.path() / "state";
    // Path separators, dots, a space and an empty id: the id becomes part of a file name, so just
    // letters and digits are let through.
    for (const std::string sid : {"../../x", "a/b", "", "..", "ab cd"}) {
        SessionFile file = small_session();
        file.sid = sid;
        const auto saved = session::save_session(file, state);
        ASSERT_FALSE(saved) << sid;
        // The message quotes the id, so an empty one still shows up.
        EXPECT_EQ(saved.error(),
                  "session id " + util::quote(sid) + " is not made of letters and digits");
        // Loading applies no softer rule: for such an id it gives an empty optional.
        EXPECT_EQ(session::load_session(state, sid, file.role), std::nullopt) << sid;
    }
    // Not even the state directory has been made, so the id is checked before anything is created.
    EXPECT_TRUE(fs::is_empty(temp.path()));
}

TEST(SessionFiles, FileNames) {
    // The role is a single letter in the name, so both sides of one session can be kept in the
    // same directory.
    EXPECT_EQ(session::session_file_name("0a1b2c3d", Role::Caller), "session-0a1b2c3d-c.json");
    EXPECT_EQ(session::session_file_name("0a1b2c3d", Role::Listener), "session-0a1b2c3d-l.json");
}

// Fills a directory with session files of chosen ages. GoogleTest builds a new fixture for each
// test, so files from one test do not reach the next.
class ResumableSessions : public ::testing::Test {
 protected:
    // Saves a caller file for `peer` and sets its modification time `age` seconds in the past.
    fs::path put(const std::string& sid, const std::string& peer, int age, bool done = false,
                 Role role = Role::Caller) {
        SessionFile file = small_session();
        file.sid = sid;
        file.role = role;
        file.peer.call = peer;
        file.done = done;
        // EXPECT is used because put returns a path and so cannot contain an ASSERT.
        EXPECT_TRUE(session::save_session(file, temp.path()));
        const fs::path path = temp.path() / session::session_file_name(sid, role);
        // Has to follow the save, which gives the file a fresh time of its own.
        fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(age));
        return path;
    }
    // Reduces the found session to its id, so a test can compare with a short string or nullopt.
    std::optional<std::string> found(const std::string& call) {
        const auto file = session::find_resumable_session(temp.path(), call);
        if (!file) return std::nullopt;
        return file->sid;
    }

    TempDir temp;
};

TEST_F(ResumableSessions, NewestUnfinishedCallerFileOfThatStation) {
    // Among these three the one aged 100 seconds is the newest. The finished file and the listener
    // file for the same station are newer still and must be passed over.
    put("00000001", "K1ABC", 300);
    put("00000002", "K1ABC", 100);
    put("00000003", "K1ABC", 200);
    put("00000004", "K1ABC", 10, true);                  // finished
    put("00000005", "K1ABC", 5, false, Role::Listener);  // listener side
    put("00000006", "k1abc", 5);                         // other letter case
    put("00000007", "W9XYZ", 1);
    EXPECT_EQ(found("K1ABC"), "00000002");
    // Calls are compared letter by letter: K1ABC and k1abc are two stations here, and each finds
    // its own file.
    EXPECT_EQ(found("k1abc"), "00000006");
    EXPECT_EQ(found("W9XYZ"), "00000007");
    EXPECT_EQ(found("N0CALL"), std::nullopt);
}

TEST_F(ResumableSessions, EqualTimesKeepTheFirstListed) {
    // Taken once and used for all three files, since separate readings of the clock could differ
    // and decide the result.
    const auto when = fs::file_time_type::clock::now() - std::chrono::seconds(60);
    for (const std::string sid : {"0000000a", "0000000b", "0000000c"}) {
        // put sets a time of its own first, so the shared time must be applied to the path it
        // returns.
        fs::last_write_time(put(sid, "K1ABC", 0), when);
    }
    std::string first_listed;
    for (const auto& entry : fs::directory_iterator(temp.path())) {
        // The prefix session- is 8 characters long and the ids used here are 8 more, so this cuts
        // the id out of the name.
        first_listed = entry.path().filename().string().substr(8, 8);
        break;
    }
    // Directory order is unspecified, so the expected id is read from a listing and not written
    // down. Of equal times the first one listed stays chosen.
    EXPECT_EQ(found("K1ABC"), first_listed);
}

TEST_F(ResumableSessions, OnlyWellNamedReadableFiles) {
    // At 300 seconds this is the oldest file here, so any decoy accepted by mistake would win over
    // it.
    const fs::path good = put("00000001", "K1ABC", 300);
    const std::string text = read_file(good);
    // Newer copies under names the finder must not read, and an unreadable newer file.
    write_text(temp.path() / "session-00000002-c.json.tmp", text);
    write_text(temp.path() / "session-00000003-c.jsonx", text);
    write_text(temp.path() / "sess-c.json", text);
    write_text(temp.path() / "xsession-00000004-c.json", text);
    // The name is right but the content is cut off, so the search must skip it and go on, not
    // stop.
    write_text(temp.path() / "session-00000005-c.json", "{");
    // A directory with a fitting name must be passed over too.
    fs::create_directories(temp.path() / "session-00000006-c.json");
    // Opening a pipe for reading waits until something opens it for writing, so a finder that
    // tried to read it would hang the test.
    ASSERT_EQ(::mkfifo((temp.path() / "session-00000007-c.json").c_str(), 0600), 0);
    EXPECT_EQ(found("K1ABC"), "00000001");
    // The schema number is not looked at here.
    SessionFile other = small_session();
    other.sid = "00000009";
    other.role = Role::Caller;
    other.peer.call = "K1ABC";
    // load_session would refuse this schema, but the finder returns the session all the same.
    other.schema = 2;
    ASSERT_TRUE(session::save_session(other, temp.path()));
    EXPECT_EQ(found("K1ABC"), "00000009");
    // A missing directory counts as having nothing to resume.
    EXPECT_EQ(session::find_resumable_session(temp.path() / "absent", "K1ABC"), std::nullopt);
}

// ---- reading rules ----

constexpr const char* kStation =
    R"({"call":"K1ABC","version":"","caps":["comp"],"qm":1,"tests":[1]})";
// The same record that base_record builds in code; the two must be changed together.
constexpr const char* kRecord =
    R"({"test":5,"dir":"c2l","by":"l","att":1,"status":"pass","fields":{"n":"1000"}})";

// Wraps a record's JSON text in a ledger under a fixed key with a matching acknowledgement. The
// key is not derived from the record, so a case may put anything in its place.
std::string ledger_with(const std::string& record) {
    return R"({"recs":{"5.c2l.l":)" + record + R"(},"acked":["5.c2l.l#1"]})";
}

using Members = std::vector<std::pair<std::string, std::string>>;

// A valid session as a list of key and raw JSON text. A list and not a map, because the order
// gives the array form its meaning and a key may occur twice. The ledger and the transcripts must
// stay last, as WholeFileForms removes them from the end.
Members base_members() {
    return {{"schema", "1"},
            {"sid", R"("0a1b2c3d")"},
            {"role", R"("c")"},
            {"mode", R"("hf")"},
            {"bw", "2300"},
            {"tests", "[1,5]"},
            {"seed", "7"},
            {"next", "0"},
            {"att", "1"},
            {"done", "false"},
            {"synced", "false"},
            {"started", R"("2026-12-27T16:00:00Z")"},
            {"me", kStation},
            {"peer", kStation},
            {"ledger", ledger_with(kRecord)},
            {"transcripts", R"({"5":["a","b"]})"}};
}

// Pastes values in unescaped, so a case can supply broken JSON or smuggle in a second member: the
// value 1,"extra":2 yields the key extra twice.
std::string object_text(const Members& members) {
    std::string out = "{";
    for (const auto& [key, value] : members) {
        // A size above 1 means that a member already follows the opening brace, so a comma is due.
        if (out.size() > 1) out += ",";
        out += "\"" + key + "\":" + value;
    }
    return out + "}";
}

// The array form of a session: the values alone, in the order of the members, with the keys left
// out.
std::string array_text(const Members& members) {
    std::string out = "[";
    for (const auto& [key, value] : members) {
        if (out.size() > 1) out += ",";
        out += value;
    }
    return out + "]";
}

// Replace the value of a key, remove the key, or append a member even if its key is already there.
enum class Op { Set, Drop, Add };

// One change to the base session and the expected outcome. For Drop the value is not used.
struct ReadCase {
    std::string name;
    Op op;
    std::string key;
    std::string value;
    // Whether the changed text should parse at all.
    bool reads;
    // An optional look at the parsed session. Left empty, it is skipped, and the case then tests
    // just whether the text parses.
    std::function<bool(const SessionFile&)> check = nullptr;
};

// The record in kRecord, built through the API, so parsed records can be compared as whole values.
Record base_record() {
    Record record = Record::make(5, "c2l", Role::Listener, 1, Status::Pass);
    record.set_str("n", "1000");
    return record;
}

// Needs at least one record, since the first map entry is dereferenced. The table uses it in cases
// that put one record in the ledger.
const Record& only_record(const SessionFile& file) {
    return file.ledger.recs.begin()->second;
}

// Rules the table fixes: unknown keys are skipped, but a repeated key is an error even when
// unknown. Transcripts and record fields may be missing, other members may not. Enum words may
// also be given as an object with one null member, such as {"fm":null}. Integers must fit their
// type exactly: 4294967295 is accepted for bw and 4294967296 is not, while 1.0 and 1e2 are refused
// for att. Stations, records and ledgers may be arrays of the right length.
std::vector<ReadCase> read_cases() {
    // Spares the record cases from repeating the ledger around the record they change.
    const auto with_record = [](std::string record) { return ledger_with(record); };
    return {
        {"base", Op::Set, "schema", "1", true,
         [](const SessionFile& f) {
             // The size test comes first because only_record needs an entry to look at.
             return f.ledger.recs.size() == 1 && only_record(f) == base_record() &&
                    f.transcripts.at("5").size() == 2 && f.me.call == "K1ABC";
         }},
        {"unknown key skipped", Op::Add, "extra", R"({"x":[1,2,{"y":null}]})", true},
        {"schema 2 still parses", Op::Set, "schema", "2", true,
         [](const SessionFile& f) { return f.schema == 2; }},
        {"duplicate key", Op::Add, "sid", R"("0a1b2c3d")", false},
        {"duplicate unknown key", Op::Add, "extra", R"(1,"extra":2)", false},
        {"missing att", Op::Drop, "att", "", false},
        {"missing started", Op::Drop, "started", "", false},
        {"missing ledger", Op::Drop, "ledger", "", false},
        {"missing transcripts", Op::Drop, "transcripts", "", true,
         [](const SessionFile& f) { return f.transcripts.empty(); }},
        {"mode as object", Op::Set, "mode", R"({"fm":null})", true,
         [](const SessionFile& f) { return f.mode == Mode::Fm; }},
        {"role as object", Op::Set, "role", R"({"l":null})", true,
         [](const SessionFile& f) { return f.role == Role::Listener; }},
        {"mode upper case", Op::Set, "mode", R"("FM")", false},
        {"mode unknown", Op::Set, "mode", R"("vhf")", false},
        {"mode object non-null", Op::Set, "mode", R"({"fm":0})", false},
        {"mode object two keys", Op::Set, "mode", R"({"fm":null,"hf":null})", false},
        {"mode object unknown word", Op::Set, "mode", R"({"am":null})", false},
        {"mode empty object", Op::Set, "mode", "{}", false},
        {"mode as number", Op::Set, "mode", "1", false},
        {"role word caller", Op::Set, "role", R"("caller")", false},
        {"bw at u32 max", Op::Set, "bw", "4294967295", true},
        {"bw above u32", Op::Set, "bw", "4294967296", false},
        {"seed at u64 max", Op::Set, "seed", "18446744073709551615", true,
         [](const SessionFile& f) { return f.seed == UINT64_MAX; }},
        {"seed above u64", Op::Set, "seed", "18446744073709551616", false},
        {"negative next", Op::Set, "next", "-1", false},
        {"negative zero", Op::Set, "next", "-0", true},
        {"fractional att", Op::Set, "att", "1.5", false},
        {"float att", Op::Set, "att", "1.0", false},
        {"exponent att", Op::Set, "att", "1e2", false},
        {"att as text", Op::Set, "att", R"("1")", false},
        {"test number 255", Op::Set, "tests", "[255,0]", true},
        {"test number 256", Op::Set, "tests", "[1,256]", false},
        {"tests not a list", Op::Set, "tests", "1", false},
        {"done as text", Op::Set, "done", R"("true")", false},
        {"done as number", Op::Set, "done", "1", false},
        {"sid null", Op::Set, "sid", "null", false},
        {"station as array", Op::Set, "peer", R"(["W9XYZ","v2",["bw","chat"],2,[3]])", true,
         [](const SessionFile& f) {
             // Array items stand in the order call, version, caps, qm, tests. The values differ
             // from the base station, so a parser that ignored the change would be caught.
             return f.peer == StationInfo{"W9XYZ", "v2", {"bw", "chat"}, 2, {3}};
         }},
        {"station array short", Op::Set, "peer", R"(["W9XYZ","v2",["bw"],2])", false},
        {"station array long", Op::Set, "peer", R"(["W9XYZ","v2",[],2,[],0])", false},
        {"station missing qm", Op::Set, "me", R"({"call":"K","version":"","caps":[],"tests":[]})",
         false},
        {"station duplicate call", Op::Set, "me",
         R"({"call":"K","call":"L","version":"","caps":[],"qm":1,"tests":[]})", false},
        {"station caps not texts", Op::Set, "me",
         R"({"call":"K","version":"","caps":[1],"qm":1,"tests":[]})", false},
        {"station qm above u32", Op::Set, "me",
         R"({"call":"K","version":"","caps":[],"qm":4294967296,"tests":[]})", false},
        {"station is text", Op::Set, "me", R"("K1ABC")", false},
        {"record without fields", Op::Set, "ledger",
         with_record(R"({"test":5,"dir":"c2l","by":"l","att":1,"status":"pass"})"), true,
         [](const SessionFile& f) { return only_record(f).fields.empty(); }},
        {"record as array", Op::Set, "ledger",
         with_record(R"([5,"c2l","l",1,"pass",{"n":"1000"}])"), true,
         [](const SessionFile& f) { return only_record(f) == base_record(); }},
        {"record array without fields", Op::Set, "ledger", with_record(R"([5,"c2l","l",1,"fail"])"),
         true, [](const SessionFile& f) { return only_record(f).status == Status::Fail; }},
        {"record array missing status", Op::Set, "ledger", with_record(R"([5,"c2l","l",1])"),
         false},
        {"record array too long", Op::Set, "ledger",
         with_record(R"([5,"c2l","l",1,"pass",{},"x"])"), false},
        {"record missing dir", Op::Set, "ledger",
         with_record(R"({"test":5,"by":"l","att":1,"status":"pass"})"), false},
        {"record test 256", Op::Set, "ledger",
         with_record(R"({"test":256,"dir":"c2l","by":"l","att":1,"status":"pass"})"), false},
        {"record status object", Op::Set, "ledger",
         with_record(R"({"test":5,"dir":"c2l","by":"l","att":1,"status":{"skip":null}})"), true,
         [](const SessionFile& f) { return only_record(f).status == Status::Skip; }},
        {"record status Pass", Op::Set, "ledger",
         with_record(R"({"test":5,"dir":"c2l","by":"l","att":1,"status":"Pass"})"), false},
        {"record by caller", Op::Set, "ledger",
         with_record(R"({"test":5,"dir":"c2l","by":"caller","att":1,"status":"pass"})"), false},
        {"record unknown key", Op::Set, "ledger",
         with_record(R"({"test":5,"dir":"c2l","by":"l","att":1,"status":"pass","why":[]})"), true},
        {"record field not text", Op::Set, "ledger",
         with_record(R"({"test":5,"dir":"c2l","by":"l","att":1,"status":"pass","fields":{"n":1}})"),
         false},
        {"record field twice", Op::Set, "ledger",
         with_record(
             R"({"test":5,"dir":"c2l","by":"l","att":1,"status":"pass","fields":{"n":"1","n":"2"}})"),
         false},
        {"record key kept as written", Op::Set, "ledger",
         R"({"recs":{"odd key":)" + std::string(kRecord) + R"(},"acked":[]})", true,
         [](const SessionFile& f) { return f.ledger.recs.contains("odd key"); }},
        {"recs key twice", Op::Set, "ledger",
         R"({"recs":{"a":)" + std::string(kRecord) + R"(,"a":)" + kRecord + R"(},"acked":[]})",
         false},
        {"ledger as array", Op::Set, "ledger", R"([{},["x#1","x#1"]])", true,
         [](const SessionFile& f) { return f.ledger.acked == std::set<std::string>{"x#1"}; }},
        {"ledger as array with a record", Op::Set, "ledger",
         R"([{"a":)" + std::string(kRecord) + R"(},[]])", true,
         [](const SessionFile& f) { return f.ledger.recs.contains("a"); }},
        {"record not an object", Op::Set, "ledger", R"({"recs":{"a":5},"acked":[]})", false},
        {"ledger twice", Op::Add, "ledger", ledger_with(kRecord), false},
        {"ledger missing acked", Op::Set, "ledger", R"({"recs":{}})", false},
        {"recs as array", Op::Set, "ledger", R"({"recs":[],"acked":[]})", false},
        {"transcripts lines not texts", Op::Set, "transcripts", R"({"5":[1]})", false},
        {"transcript key twice", Op::Set, "transcripts", R"({"5":[],"5":[]})", false},
    };
}

// Turns a case into the text to parse. The base list is built anew each time, so no change carries
// over to the next case.
std::string apply(const ReadCase& c) {
    Members members = base_members();
    if (c.op == Op::Add) {
        // Appended at the end, so adding sid or ledger makes a second member with that key after
        // the first.
        members.emplace_back(c.key, c.value);
    } else {
        for (auto it = members.begin(); it != members.end(); ++it) {
            if (it->first != c.key) continue;
            if (c.op == Op::Drop) {
                // Erasing invalidates the iterator, so the loop must be left without advancing it;
                // the break below does so.
                members.erase(it);
            } else {
                it->second = c.value;
            }
            break;
        }
    }
    return object_text(members);
}

TEST(SessionReading, RulesTable) {
    for (const auto& c : read_cases()) {
        const std::string text = apply(c);
        const auto file = session::parse_session_json(text);
        // The text is part of the message because the cases are rows of one test and have no test
        // names of their own.
        EXPECT_EQ(file.has_value(), c.reads) << c.name << "\n" << text;
        // An empty std::function converts to false. Calling it would throw, so it is tested first.
        if (file && c.check) {
            EXPECT_TRUE(c.check(*file)) << c.name;
        }
        // A refusal must come with a reason. The exact wording is left to ErrorsSayWhy.
        if (!file && !c.reads) {
            EXPECT_FALSE(file.error().empty()) << c.name;
        }
    }
}

TEST(SessionReading, WholeFileForms) {
    const std::string object = object_text(base_members());
    const auto reference = session::parse_session_json(object);
    // Stops here if the base itself does not parse, as the later results would then mean nothing.
    ASSERT_TRUE(reference) << reference.error();

    struct Case {
        std::string name;
        std::string text;
        bool reads;
    };
    Members without_transcripts = base_members();
    // Removes the transcripts, the last member. The copy made next loses the ledger in the same
    // way, so both depend on the order in base_members.
    without_transcripts.pop_back();
    Members without_ledger = without_transcripts;
    without_ledger.pop_back();
    Members too_many = base_members();
    // An array item has no key, so an extra value cannot be skipped as unknown and makes the array
    // too long.
    too_many.emplace_back("x", "1");
    // White space may surround the value, but nothing else may. Strings with NUL are built with an
    // explicit length, since a plain literal would end at the NUL. Such a byte is refused after
    // the value, among white space and inside a string alike.
    const std::vector<Case> cases{
        {"trailing white space", object + " \t\r\n", true},
        {"leading white space", "\n " + object, true},
        {"trailing text", object + "x", false},
        {"second value", object + "{}", false},
        {"truncated", object.substr(0, object.size() - 1), false},
        {"empty", "", false},
        {"top-level array", array_text(base_members()), true},
        {"array without transcripts", array_text(without_transcripts), true},
        {"array without ledger", array_text(without_ledger), false},
        {"array too long", array_text(too_many), false},
        {"not an object", "\"session\"", false},
        {"comment", "/* c */" + object, false},
        {"invalid UTF-8 in a string", apply({"", Op::Set, "sid", "\"\xff\"", false}), false},
        {"a NUL after the value", object + std::string(1, '\0'), false},
        {"text after a NUL", object + std::string("\0{}", 3), false},
        {"white space around a NUL", object + std::string(" \0\n", 3), false},
        {"a NUL in a string", apply({"", Op::Set, "sid", std::string("\"a\0\"", 4), false}), false},
    };
    for (const auto& c : cases) {
        const auto file = session::parse_session_json(c.text);
        EXPECT_EQ(file.has_value(), c.reads) << c.name;
        // The case name selects this check, so renaming the top-level array case would drop the
        // comparison without a failure.
        if (file && c.name.starts_with("top-level")) {
            EXPECT_EQ(*file, *reference);
        }
    }
}

TEST(SessionReading, ErrorsSayWhy) {
    const auto missing = session::parse_session_json(apply({"", Op::Drop, "att", "", false}));
    ASSERT_FALSE(missing);
    // The message names both the object and the missing key, so its text changes if either wording
    // does.
    EXPECT_EQ(missing.error(), "the session lacks the key \"att\"");
    const auto twice = session::parse_session_json(apply({"", Op::Add, "sid", "\"x\"", false}));
    ASSERT_FALSE(twice);
    // Even a repeated key with a different value is reported as a repetition; neither value is
    // chosen.
    EXPECT_EQ(twice.error(), "the key \"sid\" is given twice");
    // Of two faulty records, the first in key order is named, wherever it stands in the text.
    const auto records = session::parse_session_json(
        apply({"", Op::Set, "ledger", R"({"recs":{"b":{},"a":[]},"acked":[]})", false}));
    ASSERT_FALSE(records);
    // Record b comes first in the text, yet a is named. The empty array of a counts as the array
    // form of a record, whose first missing item is test.
    EXPECT_EQ(records.error(), "record \"a\" lacks the key \"test\"");
    const auto range = session::parse_session_json(apply({"", Op::Set, "tests", "[256]", false}));
    ASSERT_FALSE(range);
    // Items are counted from 0, and the accepted range is part of the message.
    EXPECT_EQ(range.error(), "item 0 of \"tests\" of the session is not an integer from 0 to 255");
}

TEST(SessionReading, LoadRefusesOtherSchemas) {
    TempDir temp;
    // The name must match the id and role passed to load_session below, or the file would be
    // missed and not refused.
    const fs::path path = temp.path() / "session-0a1b2c3d-c.json";
    // Apart from its schema number this session is valid, so the refusal can have no other cause.
    write_text(path, apply({"", Op::Set, "schema", "2", true}));
    EXPECT_EQ(session::load_session(temp.path(), "0a1b2c3d", Role::Caller), std::nullopt);
    write_text(path, apply({"", Op::Set, "schema", "1", true}));
    // The same text with schema 1 loads, which shows that the path and the remaining content are
    // right.
    EXPECT_TRUE(session::load_session(temp.path(), "0a1b2c3d", Role::Caller));
    // With an accepted schema but a missing member the result is again an empty optional, so
    // callers of load_session cannot tell the two refusals apart.
    write_text(path, apply({"", Op::Drop, "att", "", false}));
    EXPECT_EQ(session::load_session(temp.path(), "0a1b2c3d", Role::Caller), std::nullopt);
}

}  // namespace
}  // namespace quillmere
