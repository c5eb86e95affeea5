/*
 * Keeps the test results of both stations and turns them into message lines, digests and counts. A
 * Record is built locally or read by from_message, goes into the Ledger under its RecordKey text,
 * and leaves through to_message; ack_message and RecordAck do the same for acknowledgements. To
 * find what the other station lacks, inventory lists a short digest per record and missing_for
 * checks the records against such a list. Digests and the table hash rest on canonical_text and
 * the sorted order of the maps, so changing either alters what the stations compare.
 */
#include "ledger.hpp"

#include <algorithm>
#include <array>
#include <tuple>

#include "util/digest.hpp"

namespace quillmere {

namespace {

constexpr std::string_view kRecordVerb = "R";
constexpr std::string_view kAckVerb = "A";

// `bytes` must not exceed the digest's length, as the span is made without a check; the callers
// ask for 2 and 8.
std::string digest_prefix(const util::Sha256Digest& digest, std::size_t bytes) {
    return ledger::hex_lower(std::span<const std::uint8_t>(digest.data(), bytes));
}

// Optional "+", then one or more decimal digits, value at most `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so value can't pass max or overflow. With max 255 and value
        // 25, digit 5 gives (255 - 5) / 10 = 25 and is taken, while digit 6 gives 249 / 10 = 24
        // and is refused. max must be at least 9, or the subtraction could wrap.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The record key an "R" or "A" line names in its first three arguments, with its "att".
std::optional<RecordAck> key_of_line(const ProtoMessage& message) {
    // Reads args[0] to args[2] unchecked, so the caller must first make sure they exist; both
    // from_message functions do.
    const auto test = ledger::parse_test_number(message.args[0]);
    if (!test) return std::nullopt;
    const auto by = ledger::role_from_word(message.args[2]);
    if (!by) return std::nullopt;
    const auto att = message.get_u32("att");
    if (!att) return std::nullopt;
    return RecordAck{RecordKey::make(*test, message.args[1], *by), *att};
}

// Shared by inventory and missing_for, which match whole items as text, so both stations must
// build identical bytes for a record to count as held.
std::string inventory_item(const std::string& key_text, const Record& record) {
    return fmt::format("{}~{}:{}", key_text, record.att, record.digest());
}

}  // namespace

// ---- words ----

namespace ledger {

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    return util::hex_lower(bytes);
}

std::string_view word(Status status) {
    switch (status) {
        case Status::Pass:
            return "pass";
        case Status::Fail:
            return "fail";
        case Status::Skip:
            return "skip";
        case Status::Interrupted:
            return "interrupted";
    }
    return "skip";
}

std::string_view word(Role role) {
    return role == Role::Caller ? "c" : "l";
}

std::optional<Status> status_from_word(std::string_view text) {
    for (const auto status : {Status::Pass, Status::Fail, Status::Skip, Status::Interrupted}) {
        if (text == word(status)) return status;
    }
    return std::nullopt;
}

std::optional<Role> role_from_word(std::string_view text) {
    if (text == "c") return Role::Caller;
    if (text == "l") return Role::Listener;
    return std::nullopt;
}

int rank(Status status) {
    switch (status) {
        case Status::Skip:
            return 0;
        case Status::Pass:
            return 1;
        case Status::Interrupted:
            return 2;
        case Status::Fail:
            return 3;
    }
    return 0;
}

std::optional<std::uint8_t> parse_test_number(std::string_view text) {
    const auto value = parse_unsigned(text, 255);
    if (!value) return std::nullopt;
    return static_cast<std::uint8_t>(*value);
}

}  // namespace ledger

// ---- Record ----

Record Record::make(std::uint8_t test, std::string dir, Role by, std::uint32_t att, Status status) {
    return Record{test, std::move(dir), by, att, status, {}};
}

void Record::set_string(std::string_view key, std::string value) {
    if (value.empty()) return;
    fields.insert_or_assign(std::string(key), std::move(value));
}

void Record::set_str(std::string_view key, std::string_view value) {
    set_string(key, std::string(value));
}

void Record::set_u64(std::string_view key, std::uint64_t value) {
    set_string(key, std::to_string(value));
}

void Record::set_u32(std::string_view key, std::uint32_t value) {
    set_string(key, std::to_string(value));
}

Record Record::with_string(std::string_view key, std::string value) && {
    set_string(key, std::move(value));
    return std::move(*this);
}

// The map's key order makes the text independent of the order in which fields were set. Test 5,
// dir c2l, by the listener, attempt 1, passed, with a field x=3 gives 5|c2l|l|1|pass|x=3.
std::string Record::canonical_text() const {
    std::string text =
        fmt::format("{}|{}|{}|{}|{}", test, dir, ledger::word(by), att, ledger::word(status));
    for (const auto& [key, value] : fields) {
        text += '|';
        text += key;
        text += '=';
        text += value;
    }
    return text;
}

std::string Record::digest() const {
    return digest_prefix(util::sha256(canonical_text()), 2);
}

ProtoMessage Record::to_message(std::string_view sid) const {
    ProtoMessage message;
    message.verb = std::string(kRecordVerb);
    message.args = {std::to_string(test), dir, std::string(ledger::word(by)),
                    std::string(ledger::word(status))};
    // These two names belong to the line itself; from_message skips the same two, so they don't
    // turn up as measurements of the received record.
    for (const auto& [key, value] : fields) {
        if (key != "att" && key != "sid") message.fields.emplace(key, value);
    }
    message.fields["att"] = std::to_string(att);
    message.fields["sid"] = std::string(sid);
    return message;
}

std::optional<Record> Record::from_message(const ProtoMessage& message) {
    if (message.verb != kRecordVerb || message.args.size() < 4) return std::nullopt;
    const auto key = key_of_line(message);
    if (!key) return std::nullopt;
    const auto status = ledger::status_from_word(message.args[3]);
    if (!status) return std::nullopt;
    Record record = make(key->key.test, key->key.dir, key->key.by, key->att, *status);
    for (const auto& [name, value] : message.fields) {
        // Stored directly rather than by set_string, which would drop an empty value and so change
        // the digest.
        if (name != "att" && name != "sid") record.fields.emplace(name, value);
    }
    return record;
}

ProtoMessage Record::ack_message(std::string_view sid) const {
    ProtoMessage message;
    message.verb = std::string(kAckVerb);
    message.args = {std::to_string(test), dir, std::string(ledger::word(by))};
    message.fields["att"] = std::to_string(att);
    message.fields["sid"] = std::string(sid);
    return message;
}

// ---- RecordKey, RecordAck ----

RecordKey RecordKey::make(std::uint8_t test, std::string dir, Role by) {
    return RecordKey{test, std::move(dir), by};
}

RecordKey RecordKey::of(const Record& record) {
    return RecordKey{record.test, record.dir, record.by};
}

std::string RecordKey::text() const {
    return fmt::format("{}.{}.{}", test, dir, ledger::word(by));
}

std::string RecordKey::acked_key(std::uint32_t att) const {
    return fmt::format("{}#{}", text(), att);
}

std::optional<RecordAck> RecordAck::from_message(const ProtoMessage& message) {
    if (message.verb != kAckVerb || message.args.size() < 3) return std::nullopt;
    return key_of_line(message);
}

// ---- TableSummary ----

std::string TableSummary::text() const {
    std::string out = fmt::format("{} pass, {} fail, {} skip", pass, fail, skip);
    if (interrupted != 0) out += fmt::format(", {} interrupted", interrupted);
    return out;
}

// ---- Ledger ----

bool Ledger::insert(Record record) {
    // Taken before the record is moved into the map below.
    auto key = RecordKey::of(record).text();
    const auto it = recs.find(key);
    if (it == recs.end()) {
        recs.emplace(std::move(key), std::move(record));
        return true;
    }
    Record& stored = it->second;
    // A stored attempt 2 refuses an incoming attempt 1. At equal attempts, a record with different
    // contents replaces the stored one, so the later arrival wins.
    if (stored.att > record.att) return false;
    if (stored.att == record.att && stored == record) return false;
    stored = std::move(record);
    return true;
}

bool Ledger::ack(const RecordKey& key, std::uint32_t att) {
    return acked.insert(key.acked_key(att)).second;
}

std::optional<Record> Ledger::get(const RecordKey& key) const {
    const auto it = recs.find(key.text());
    if (it == recs.end()) return std::nullopt;
    return it->second;
}

bool Ledger::is_acked(const Record& record) const {
    // The attempt is part of the looked-up text: after 5.c2l.l#1 is acknowledged, a stored attempt
    // 2 looks for 5.c2l.l#2 and counts as unacknowledged until its own "A" is added.
    return acked.contains(RecordKey::of(record).acked_key(record.att));
}

std::vector<TestGroup> Ledger::groups() const {
    // Ordered by test number, then dir bytes; records keep the key-text walking order.
    std::map<std::pair<std::uint8_t, std::string>, TestGroup> by_group;
    // The walk goes by key text, which puts 10.c2l.c before 5.c2l.c; the numeric key of by_group
    // puts test 5 first again.
    for (const auto& [key, record] : recs) {
        auto [it, fresh] = by_group.try_emplace({record.test, record.dir});
        TestGroup& group = it->second;
        if (fresh) {
            group.test = record.test;
            group.dir = record.dir;
            group.result = Status::Skip;
        }
        // Skip has the lowest rank, so starting from it lets any other verdict take over: pass
        // then fail gives fail, and only a group of nothing but skips stays a skip.
        if (ledger::rank(record.status) > ledger::rank(group.result)) group.result = record.status;
        group.records.push_back(record);
    }
    std::vector<TestGroup> out;
    out.reserve(by_group.size());
    for (auto& [id, group] : by_group)
        out.push_back(std::move(group));
    return out;
}

TableSummary Ledger::summary() const {
    TableSummary summary;
    // Counts groups, not records: a caller's pass and a listener's fail for the same test and dir
    // add one fail.
    for (const auto& group : groups()) {
        switch (group.result) {
            case Status::Pass:
                ++summary.pass;
                break;
            case Status::Fail:
                ++summary.fail;
                break;
            case Status::Skip:
                ++summary.skip;
                break;
            case Status::Interrupted:
                ++summary.interrupted;
                break;
        }
    }
    util::Sha256 hash;
    for (const auto& [key, record] : recs) {
        hash.update(record.canonical_text());
        hash.update(std::string_view("\n"));
    }
    summary.hash = digest_prefix(hash.digest(), 8);
    return summary;
}

std::string Ledger::inventory() const {
    std::string out;
    for (const auto& [key, record] : recs) {
        if (!out.empty()) out += ',';
        out += inventory_item(key, record);
    }
    return out;
}

std::vector<Record> Ledger::missing_for(std::string_view have, Role role) const {
    std::set<std::string, std::less<>> items;
    std::size_t start = 0;
    // The end of the text acts as a last comma. For "a,bc" the pieces end at 1 and 4, then start
    // becomes 5 and the loop stops; an empty text yields no piece.
    while (start <= have.size()) {
        const auto comma = std::min(have.find(',', start), have.size());
        if (comma > start) items.emplace(have.substr(start, comma - start));
        start = comma + 1;
    }
    std::vector<Record> out;
    for (const auto& [key, record] : recs) {
        if (record.by != role) continue;
        // The item holds attempt and digest too, so a record is also returned when the other
        // station has its key with another attempt or other contents. Which of the two is newer
        // isn't judged here; insert settles that for a ledger that receives the copy.
        if (!items.contains(inventory_item(key, record))) {
            out.push_back(record);
        }
    }
    return out;
}

}  // namespace quillmere
