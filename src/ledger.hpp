#pragma once

// Result records of a session, the ledger that holds both stations' records, and the line forms
// ("R" for a record, "A" for its acknowledgement) with which the stations exchange them.
//
// A ledger belongs to the session state of one run and is used by that run's thread only; other
// threads get copies.

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto.hpp"

namespace quillmere {

// A record's verdict. The words "pass", "fail", "skip", "interrupted" are what every line, file
// and report carries.
enum class Status { Pass, Fail, Skip, Interrupted };

// The station that made a record, and a station's role in a session: words "c" and "l".
enum class Role { Caller, Listener };

// One test result made by one station.
struct Record {
    std::uint8_t test = 0;
    // Direction or side the record is about ("c2l", "l2c", a side letter, ...), possibly with a
    // suffix beginning with "@" or "#".
    std::string dir;
    Role by = Role::Caller;
    std::uint32_t att = 1;
    Status status = Status::Skip;
    // Measurements and remarks, in ascending byte order of their keys.
    std::map<std::string, std::string> fields;

    // A record with those values and no fields.
    static Record make(std::uint8_t test, std::string dir, Role by, std::uint32_t att,
                       Status status);

    // The setters store a value under a key, replacing an earlier one; an empty text changes
    // nothing (so an earlier value of the key stays).
    void set_string(std::string_view key, std::string value);
    void set_str(std::string_view key, std::string_view value);
    template <class T>
    void set_display(std::string_view key, const T& value) {
        set_string(key, fmt::format("{}", value));
    }
    // Numbers are always stored, in decimal.
    void set_u64(std::string_view key, std::uint64_t value);
    void set_u32(std::string_view key, std::uint32_t value);
    // set_string for building a record in one expression.
    Record with_string(std::string_view key, std::string value) &&;

    // "{test}|{dir}|{by}|{att}|{status}" then "|{key}={value}" per field; bytes as stored.
    std::string canonical_text() const;
    // First 2 bytes of SHA-256 of the canonical text: 4 lower-case hex digits.
    std::string digest() const;

    // The "R" line: args test, dir, by, status; fields att, sid and every record field except
    // "att" and "sid".
    ProtoMessage to_message(std::string_view sid) const;
    // The record an "R" line carries, or none when the line is not a valid "R".
    static std::optional<Record> from_message(const ProtoMessage& message);

    // The "A" line acknowledging this (received) record: args test, dir, by; fields att, sid.
    ProtoMessage ack_message(std::string_view sid) const;

    bool operator==(const Record&) const = default;
};

// What identifies a record within a session.
struct RecordKey {
    std::uint8_t test = 0;
    std::string dir;
    Role by = Role::Caller;

    static RecordKey make(std::uint8_t test, std::string dir, Role by);
    static RecordKey of(const Record& record);
    // "{test}.{dir}.{by}", e.g. 5.c2l.l.
    std::string text() const;
    // "{text}#{att}", e.g. 5.c2l.l#1.
    std::string acked_key(std::uint32_t att) const;

    bool operator==(const RecordKey&) const = default;
};

// What an "A" line acknowledges: a record key and its attempt.
struct RecordAck {
    RecordKey key;
    std::uint32_t att = 0;

    // The acknowledgement an "A" line carries, or none when the line is not one.
    static std::optional<RecordAck> from_message(const ProtoMessage& message);

    bool operator==(const RecordAck&) const = default;
};

// The records of one test and direction, with their worst verdict.
struct TestGroup {
    std::uint8_t test = 0;
    std::string dir;
    // In key-text order, so a caller's record comes before the listener's.
    std::vector<Record> records;
    Status result = Status::Skip;

    bool operator==(const TestGroup&) const = default;
};

// Counts of groups per result, and the table digest.
struct TableSummary {
    // 16 lower-case hex digits: the first 8 bytes of SHA-256 over every record's canonical text
    // and a line feed, in key-text order.
    std::string hash;
    std::uint64_t pass = 0;
    std::uint64_t fail = 0;
    std::uint64_t skip = 0;
    std::uint64_t interrupted = 0;

    // "{pass} pass, {fail} fail, {skip} skip", plus ", {n} interrupted" when n is not 0.
    std::string text() const;

    bool operator==(const TableSummary&) const = default;
};

// One station's result table for one session: its own records and the other station's.
struct Ledger {
    // Every record under its key text (at most one per test, direction and side).
    std::map<std::string, Record> recs;
    // Acknowledged-key texts of the records the other station has confirmed.
    std::set<std::string> acked;

    // Stores the record unless the one already stored under its key has a higher attempt, or the
    // same attempt and equal contents; true when the table changed. Leaves `acked` alone.
    bool insert(Record record);
    // Adds the acknowledged-key text whether or not such a record is stored; true when new.
    bool ack(const RecordKey& key, std::uint32_t att);
    std::optional<Record> get(const RecordKey& key) const;
    // True when the record's own attempt has been acknowledged.
    bool is_acked(const Record& record) const;
    // Groups ordered by test number, then by dir text.
    std::vector<TestGroup> groups() const;
    TableSummary summary() const;
    // "{key text}~{att}:{digest}" per record in key-text order, joined with ",".
    std::string inventory() const;
    // Copies of the records made by `role` whose inventory item is not in `have`, the other
    // station's inventory text.
    std::vector<Record> missing_for(std::string_view have, Role role) const;

    bool operator==(const Ledger&) const = default;
};

namespace ledger {

// Each byte as two lower-case hex digits, no separators.
std::string hex_lower(std::span<const std::uint8_t> bytes);

std::string_view word(Status status);
std::string_view word(Role role);
// Exact words only: no other letter case, no surrounding space.
std::optional<Status> status_from_word(std::string_view word);
std::optional<Role> role_from_word(std::string_view word);
// Worst-result rank: skip 0, pass 1, interrupted 2, fail 3.
int rank(Status status);
// A test number as lines carry it: optional "+", then decimal digits, value 0 to 255.
std::optional<std::uint8_t> parse_test_number(std::string_view text);

}  // namespace ledger

}  // namespace quillmere
