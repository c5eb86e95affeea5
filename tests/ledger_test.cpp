/*
 * Checks how test records become text and digests, how a ledger merges and summarises them, and
 * how records and acknowledgements travel as protocol lines. Two sample records recur throughout;
 * their fixed digests and table hashes pin the exact bytes, so a change in field order, separators
 * or number format shows up here. The first part works on records and ledgers alone, the second
 * turns records into messages and lines and reads them back, ending with an acknowledgement fed
 * into a ledger. Each test builds its own ledger, so the tests can run in any order.
 */
#include "ledger.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quillmere {
namespace {

// Later tests expect this record's digest, "cfd2", literally, so any change to it here must be
// carried through to their inventories and hashes. The "c" argument is the direction; the role is
// written with the same letter.
Record caller_pass_1() {
    return Record::make(1, "c", Role::Caller, 1, Status::Pass);
}

// Carries one field set as a number and one set as text; both are kept as text. Its digest,
// "7ea3", is expected literally in later tests.
Record listener_pass_5() {
    Record record = Record::make(5, "c2l", Role::Listener, 1, Status::Pass);
    record.set_u32("n", 1000);
    record.set_str("t", "12.5");
    return record;
}

TEST(RecordText, CanonicalTextAndDigest) {
    EXPECT_EQ(caller_pass_1().canonical_text(), "1|c|c|1|pass");
    EXPECT_EQ(caller_pass_1().digest(), "cfd2");
    // Test, direction, role, attempt and status come first, in fixed places, followed by the
    // fields in key order: n before t.
    EXPECT_EQ(listener_pass_5().canonical_text(), "5|c2l|l|1|pass|n=1000|t=12.5");
    EXPECT_EQ(listener_pass_5().digest(), "7ea3");
}

TEST(RecordText, KeysAndWords) {
    const auto key = RecordKey::of(listener_pass_5());
    // Test, direction and role make up the key; the attempt is not part of it. An acknowledgement
    // adds the attempt after "#", so each attempt is acknowledged separately.
    EXPECT_EQ(key.text(), "5.c2l.l");
    EXPECT_EQ(key.acked_key(1), "5.c2l.l#1");
    EXPECT_EQ(RecordKey::make(10, "x@2", Role::Caller).acked_key(4294967295u),
              "10.x@2.c#4294967295");
    // Writing a status as a word and reading it back must give the same status for all four.
    for (const auto status : {Status::Pass, Status::Fail, Status::Skip, Status::Interrupted}) {
        EXPECT_EQ(ledger::status_from_word(ledger::word(status)), status);
    }
    // Words must match exactly: other capitals, blanks at either end and a shortened "interrupt"
    // are all refused.
    for (const std::string text : {"Pass", " pass", "pass ", "", "PASS", "interrupt"}) {
        EXPECT_EQ(ledger::status_from_word(text), std::nullopt) << text;
    }
    EXPECT_EQ(ledger::role_from_word("c"), Role::Caller);
    EXPECT_EQ(ledger::role_from_word("l"), Role::Listener);
    EXPECT_EQ(ledger::role_from_word("C"), std::nullopt);
    EXPECT_EQ(ledger::role_from_word("caller"), std::nullopt);
}

TEST(RecordText, Setters) {
    Record record = caller_pass_1();
    record.set_str("note", "first");
    record.set_string("note", "");
    record.set_display("lvl", -3);
    // A value whose text is empty adds no field, so "empty" is missing from the expected map,
    // whereas the zero below is kept as "0".
    record.set_display("empty", std::string());
    record.set_u32("zero", 0);
    record.set_u64("big", UINT64_MAX);
    // Works on the moved record and returns it, so calls can be chained. An existing value under
    // the same key is replaced.
    record = std::move(record).with_string("note", "second");
    const std::map<std::string, std::string> expected{
        {"big", "18446744073709551615"}, {"lvl", "-3"}, {"note", "second"}, {"zero", "0"}};
    EXPECT_EQ(record.fields, expected);
    // Keys and values are taken byte for byte, without escaping.
    Record odd = Record::make(2, "a|b", Role::Listener, 3, Status::Fail);
    odd.set_str("k=", "v|w\n");
    // The key "k=" keeps its own equals sign and is joined to the value by another, which gives
    // "k==v|w" and then the line break.
    EXPECT_EQ(odd.canonical_text(), "2|a|b|l|3|fail|k==v|w\n");
}

TEST(TestNumber, Parsing) {
    struct Case {
        std::string text;
        std::optional<std::uint8_t> value;
    };
    // The whole text must be a decimal number from 0 to 255. One plus sign and leading zeros are
    // allowed; blanks, a minus sign and exponents are not. 256 is one too many for eight bits, and
    // the 23-digit number must be refused, not wrapped round.
    const std::vector<Case> cases{
        {"0", 0},
        {"7", 7},
        {"+7", 7},
        {"255", 255},
        {"007", 7},
        {"256", std::nullopt},
        {"-1", std::nullopt},
        {"+", std::nullopt},
        {"", std::nullopt},
        {" 7", std::nullopt},
        {"7 ", std::nullopt},
        {"++7", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"1e2", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ledger::parse_test_number(c.text), c.value) << c.text;
}

TEST(LedgerInsert, AttemptsAndContents) {
    Ledger ledger;
    Record first = caller_pass_1();
    EXPECT_TRUE(ledger.insert(first));
    // The result tells whether the ledger changed, so an identical record gives false.
    EXPECT_FALSE(ledger.insert(first));

    Record second = first;
    second.att = 2;
    second.status = Status::Fail;
    EXPECT_TRUE(ledger.insert(second));
    // Attempt 1 arrives after attempt 2 and must not replace it, so late or repeated records
    // cannot turn the table back.
    EXPECT_FALSE(ledger.insert(first));  // older attempt
    EXPECT_EQ(ledger.get(RecordKey::of(first)), second);

    Record changed = second;
    changed.set_str("note", "other");
    EXPECT_TRUE(ledger.insert(changed));  // same attempt, other contents: last one wins
    EXPECT_EQ(ledger.get(RecordKey::of(first)), changed);
    // All attempts share one key, so the three accepted inserts leave a single record.
    EXPECT_EQ(ledger.recs.size(), 1u);
    EXPECT_TRUE(ledger.acked.empty());
    EXPECT_EQ(ledger.get(RecordKey::make(1, "c", Role::Listener)), std::nullopt);
}

TEST(LedgerInsert, AcknowledgementsFollowTheAttempt) {
    Ledger ledger;
    Record record = caller_pass_1();
    ledger.insert(record);
    EXPECT_FALSE(ledger.is_acked(record));
    EXPECT_TRUE(ledger.ack(RecordKey::of(record), 1));
    // True only when the acknowledgement is new; a repeat changes nothing.
    EXPECT_FALSE(ledger.ack(RecordKey::of(record), 1));
    EXPECT_TRUE(ledger.is_acked(record));

    // A replacement at the same attempt stays acknowledged; a higher attempt needs its own.
    Record same_att = std::move(Record(record)).with_string("note", "x");
    ledger.insert(same_att);
    // The lookup goes by key and attempt, here "1.c.c#1", and not by contents, so the added note
    // does not matter.
    EXPECT_TRUE(ledger.is_acked(*ledger.get(RecordKey::of(record))));
    Record next = record;
    next.att = 2;
    ledger.insert(next);
    // The record now stands at attempt 2, so "1.c.c#2" is looked for, and the entry for attempt 1
    // does not count.
    EXPECT_FALSE(ledger.is_acked(*ledger.get(RecordKey::of(record))));
    EXPECT_TRUE(ledger.ack(RecordKey::of(next), 2));
    EXPECT_TRUE(ledger.is_acked(next));

    // Acknowledgements of absent records are kept all the same.
    EXPECT_TRUE(ledger.ack(RecordKey::make(9, "l2c", Role::Listener), 3));
    EXPECT_TRUE(ledger.acked.contains("9.l2c.l#3"));
}

TEST(LedgerTable, EmptyLedger) {
    const Ledger ledger;
    EXPECT_TRUE(ledger.groups().empty());
    const TableSummary summary = ledger.summary();
    // An empty table has a fixed hash of its own, not an empty string, so two empty ledgers
    // compare as equal.
    EXPECT_EQ(summary, (TableSummary{"e3b0c44298fc1c14", 0, 0, 0, 0}));
    // The interrupted count is left out of the text while it is zero.
    EXPECT_EQ(summary.text(), "0 pass, 0 fail, 0 skip");
    EXPECT_EQ(ledger.inventory(), "");
    EXPECT_TRUE(ledger.missing_for("", Role::Caller).empty());
    // The list names a record this ledger does not hold. It is ignored: the answer covers only
    // what this side could send.
    EXPECT_TRUE(ledger.missing_for("1.c.c~1:cfd2", Role::Listener).empty());
}

TEST(LedgerTable, DigestsAndInventory) {
    Ledger ledger;
    ledger.insert(caller_pass_1());
    // Each inventory item is the key, "~", the attempt, ":" and the digest, which is enough to
    // tell a different attempt or different contents without sending the record.
    EXPECT_EQ(ledger.inventory(), "1.c.c~1:cfd2");
    EXPECT_EQ(ledger.summary(), (TableSummary{"0433f8ee8cea8136", 1, 0, 0, 0}));
    ASSERT_EQ(ledger.groups().size(), 1u);
    EXPECT_EQ(ledger.groups()[0].result, Status::Pass);

    ledger.insert(listener_pass_5());
    EXPECT_EQ(ledger.summary().hash, "c813a0a970942e36");
    EXPECT_EQ(ledger.inventory(), "1.c.c~1:cfd2,5.c2l.l~1:7ea3");

    // The same records inserted in the other order give the same table.
    Ledger reversed;
    reversed.insert(listener_pass_5());
    reversed.insert(caller_pass_1());
    // Holds because the records are kept sorted by key text, so the hash does not depend on the
    // order in which they arrived.
    EXPECT_EQ(reversed.summary(), ledger.summary());
}

TEST(LedgerTable, WorstResultPerGroup) {
    struct Case {
        Status caller;
        Status listener;
        Status result;
    };
    // Taken together the cases give one ranking: fail outweighs interrupted, interrupted outweighs
    // pass, and pass outweighs skip. A group is therefore skipped only if both sides skipped it.
    const std::vector<Case> cases{
        {Status::Fail, Status::Pass, Status::Fail},
        {Status::Pass, Status::Fail, Status::Fail},
        {Status::Interrupted, Status::Pass, Status::Interrupted},
        {Status::Fail, Status::Interrupted, Status::Fail},
        {Status::Pass, Status::Skip, Status::Pass},
        {Status::Skip, Status::Skip, Status::Skip},
    };
    for (const auto& c : cases) {
        Ledger ledger;
        ledger.insert(Record::make(5, "c2l", Role::Caller, 1, c.caller));
        ledger.insert(Record::make(5, "c2l", Role::Listener, 1, c.listener));
        const auto groups = ledger.groups();
        ASSERT_EQ(groups.size(), 1u);
        EXPECT_EQ(groups[0].result, c.result);
        ASSERT_EQ(groups[0].records.size(), 2u);
        // Within a group the records follow their key text, so "5.c2l.c" comes before "5.c2l.l".
        EXPECT_EQ(groups[0].records[0].by, Role::Caller);
        const TableSummary summary = ledger.summary();
        // The summary counts groups and not records: two records of one test and direction add 1
        // in total.
        EXPECT_EQ(summary.pass + summary.fail + summary.skip + summary.interrupted, 1u);
    }
}

TEST(LedgerTable, GroupOrderIsNumericRecordOrderIsText) {
    Ledger ledger;
    ledger.insert(Record::make(2, "b", Role::Caller, 1, Status::Pass));
    ledger.insert(Record::make(10, "c2l", Role::Listener, 1, Status::Fail));
    ledger.insert(Record::make(2, "a", Role::Listener, 1, Status::Interrupted));
    ledger.insert(Record::make(2, "a", Role::Caller, 1, Status::Skip));

    std::vector<std::string> keys;
    for (const auto& [key, record] : ledger.recs)
        keys.push_back(key);
    // Keys compare as text, character by character, so "10.c2l.l" comes before "2.a.c" because '1'
    // sorts before '2'. The inventory keeps this order.
    EXPECT_EQ(keys, (std::vector<std::string>{"10.c2l.l", "2.a.c", "2.a.l", "2.b.c"}));
    EXPECT_TRUE(ledger.inventory().starts_with("10.c2l.l~1:"));

    const auto groups = ledger.groups();
    ASSERT_EQ(groups.size(), 3u);
    // Groups go by the test number first and then by direction, so test 2 comes before test 10
    // here, unlike in the key order above.
    EXPECT_EQ(groups[0].test, 2);
    EXPECT_EQ(groups[0].dir, "a");
    // The caller skipped and the listener was interrupted; the worse of the two stands for the
    // group.
    EXPECT_EQ(groups[0].result, Status::Interrupted);
    EXPECT_EQ(groups[1].dir, "b");
    EXPECT_EQ(groups[2].test, 10);

    const TableSummary summary = ledger.summary();
    // The four records form three groups: 2/a interrupted, 2/b passed and 10/c2l failed.
    EXPECT_EQ(summary.text(), "1 pass, 1 fail, 0 skip, 1 interrupted");
}

TEST(LedgerTable, MissingFor) {
    Ledger ledger;
    ledger.insert(caller_pass_1());
    ledger.insert(Record::make(2, "c2l", Role::Caller, 1, Status::Fail));
    ledger.insert(listener_pass_5());

    struct Case {
        std::string have;
        Role role;
        std::vector<std::string> missing;  // key texts
    };
    // A record is missing unless the list holds its exact key, attempt and digest, and only
    // records made by the given role are considered. Empty items between commas are skipped, but a
    // trailing blank makes an item different.
    const std::vector<Case> cases{
        {"", Role::Caller, {"1.c.c", "2.c2l.c"}},
        {",,1.c.c~1:cfd2,", Role::Caller, {"2.c2l.c"}},
        {"1.c.c~2:cfd2", Role::Caller, {"1.c.c", "2.c2l.c"}},  // other attempt
        {"1.c.c~1:0000", Role::Caller, {"1.c.c", "2.c2l.c"}},  // other contents
        {"", Role::Listener, {"5.c2l.l"}},
        {"5.c2l.l~1:7ea3", Role::Listener, {}},
        {"1.c.c~1:cfd2 ", Role::Caller, {"1.c.c", "2.c2l.c"}},  // items are exact
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (const auto& record : ledger.missing_for(c.have, c.role)) {
            got.push_back(RecordKey::of(record).text());
        }
        EXPECT_EQ(got, c.missing) << c.have;
    }
}

}  // namespace
}  // namespace quillmere

namespace quillmere {
namespace {

// Builds the message by hand, so that it can have shapes to_message would not write, such as a
// missing attempt or too few arguments.
ProtoMessage r_line(std::vector<std::string> args, std::map<std::string, std::string> fields) {
    ProtoMessage message = ProtoMessage::make("R");
    message.args = std::move(args);
    for (auto& [key, value] : fields)
        message.fields.emplace(key, value);
    return message;
}

TEST(RecordLine, WritesTheRLine) {
    // The attempt and the session id are sorted in among the record's own fields: att, n, sid, t.
    EXPECT_EQ(proto::to_line(listener_pass_5().to_message("0a1b2c3d")),
              "QM/1 R 5 c2l l pass att=1 n=1000 sid=0a1b2c3d t=12.5\n");
    Record odd = Record::make(16, "l2c@2 x", Role::Caller, 4294967295u, Status::Interrupted);
    odd.set_str("note", "a=b %");
    // Blanks, equals signs and percent signs are escaped, so that the line can still be split at
    // its blanks and each field at its "=". The blank in the direction becomes %20, and "a=b %"
    // becomes a%3Db%20%25.
    EXPECT_EQ(proto::to_line(odd.to_message("s")),
              "QM/1 R 16 l2c@2%20x c interrupted att=4294967295 note=a%3Db%20%25 sid=s\n");
}

TEST(RecordLine, ReadsTheRLineBack) {
    for (Record record : {caller_pass_1(), listener_pass_5()}) {
        record.set_str("note", "spaces and = and \xc3\xa9");
        const auto line = proto::to_line(record.to_message("0a1b2c3d"));
        // to_line ends the line with a line break, while parse_line is given the line without it.
        const auto parsed = proto::parse_line(line.substr(0, line.size() - 1));
        ASSERT_TRUE(parsed);
        // The records are equal only if att went back into the attempt and sid was dropped,
        // leaving neither among the fields.
        EXPECT_EQ(Record::from_message(*parsed), record);
    }
}

TEST(RecordLine, ReadingRules) {
    const std::vector<std::string> ok_args{"5", "c2l", "l", "pass"};
    const std::map<std::string, std::string> ok_fields{{"att", "1"}, {"sid", "x"}};
    struct Case {
        std::string name;
        ProtoMessage message;
        std::optional<Record> record;
    };
    const Record plain = Record::make(5, "c2l", Role::Listener, 1, Status::Pass);
    ProtoMessage lower = r_line(ok_args, ok_fields);
    // r_line always makes an upper-case "R", so the lower-case verb has to be set afterwards.
    lower.verb = "r";
    // Most cases change one thing in the valid message. The test number follows parse_test_number,
    // so +7 is read and 256 is refused. The attempt is required and must fit 32 bits: 4294967296
    // is 2^32, one too many. An empty direction and empty fields are accepted as they are.
    const std::vector<Case> cases{
        {"valid", r_line(ok_args, ok_fields), plain},
        {"lower-case verb", lower, std::nullopt},
        {"three arguments", r_line({"5", "c2l", "l"}, ok_fields), std::nullopt},
        {"extra arguments ignored", r_line({"5", "c2l", "l", "pass", "more"}, ok_fields), plain},
        {"test 256", r_line({"256", "c2l", "l", "pass"}, ok_fields), std::nullopt},
        {"test -1", r_line({"-1", "c2l", "l", "pass"}, ok_fields), std::nullopt},
        {"test lone +", r_line({"+", "c2l", "l", "pass"}, ok_fields), std::nullopt},
        {"test empty", r_line({"", "c2l", "l", "pass"}, ok_fields), std::nullopt},
        {"test +7", r_line({"+7", "c2l", "l", "pass"}, ok_fields),
         Record::make(7, "c2l", Role::Listener, 1, Status::Pass)},
        {"empty dir", r_line({"5", "", "l", "pass"}, ok_fields),
         Record::make(5, "", Role::Listener, 1, Status::Pass)},
        {"side C", r_line({"5", "c2l", "C", "pass"}, ok_fields), std::nullopt},
        {"side caller", r_line({"5", "c2l", "caller", "pass"}, ok_fields), std::nullopt},
        {"no att", r_line(ok_args, {{"sid", "x"}}), std::nullopt},
        {"att -1", r_line(ok_args, {{"att", "-1"}}), std::nullopt},
        {"att above u32", r_line(ok_args, {{"att", "4294967296"}}), std::nullopt},
        {"status Pass", r_line({"5", "c2l", "l", "Pass"}, ok_fields), std::nullopt},
        {"empty field kept", r_line(ok_args, {{"att", "1"}, {"note", ""}}),
         Record{5, "c2l", Role::Listener, 1, Status::Pass, {{"note", ""}}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Record::from_message(c.message), c.record) << c.name;
}

TEST(RecordLine, AttAndSidFieldsDoNotTravel) {
    Record record = caller_pass_1();
    record.set_str("att", "9");
    record.set_str("sid", "other");
    // Locally the two names are ordinary fields and count towards the text and the digest.
    EXPECT_EQ(record.canonical_text(), "1|c|c|1|pass|att=9|sid=other");
    const ProtoMessage message = record.to_message("0a1b2c3d");
    // The record's real attempt and the session id take these two names on the line, so the values
    // "9" and "other" are not sent.
    EXPECT_EQ(proto::to_line(message), "QM/1 R 1 c c pass att=1 sid=0a1b2c3d\n");
    const auto received = Record::from_message(message);
    ASSERT_TRUE(received);
    EXPECT_TRUE(received->fields.empty());
    // The receiver computes a different digest for such a record. Fields under these names would
    // therefore keep the two sides from agreeing on it.
    EXPECT_NE(received->digest(), record.digest());
}

TEST(AckLine, WritesAndReads) {
    const Record record = listener_pass_5();
    const ProtoMessage message = record.ack_message("0a1b2c3d");
    EXPECT_EQ(proto::to_line(message), "QM/1 A 5 c2l l att=1 sid=0a1b2c3d\n");
    EXPECT_EQ(RecordAck::from_message(message), (RecordAck{RecordKey::of(record), 1}));

    // A line that cannot be parsed and a message that is not an acknowledgement both give nullopt,
    // so the checks below do not tell the two apart.
    const auto ack = [](std::string_view line) {
        const auto parsed = proto::parse_line(line);
        return parsed ? RecordAck::from_message(*parsed) : std::nullopt;
    };
    // A plus sign is accepted in the test number and in the attempt, and the extra word at the end
    // is ignored.
    EXPECT_EQ(ack("QM/1 A +10 x@1 c att=+3 extra"),
              (RecordAck{RecordKey::make(10, "x@1", Role::Caller), 3}));
    // Each refused line has one fault: no attempt, no side, a side in capitals, a test above 255,
    // a lower-case verb, a record's verb, and an attempt that is no number.
    EXPECT_EQ(ack("QM/1 A 5 c2l l"), std::nullopt);
    EXPECT_EQ(ack("QM/1 A 5 c2l att=1"), std::nullopt);
    EXPECT_EQ(ack("QM/1 A 5 c2l L att=1"), std::nullopt);
    EXPECT_EQ(ack("QM/1 A 300 c2l l att=1"), std::nullopt);
    EXPECT_EQ(ack("QM/1 a 5 c2l l att=1"), std::nullopt);
    EXPECT_EQ(ack("QM/1 R 5 c2l l att=1"), std::nullopt);
    EXPECT_EQ(ack("QM/1 A 5 c2l l att=x"), std::nullopt);

    // The acknowledgement reaches the ledger through ack().
    Ledger ledger;
    ledger.insert(record);
    const auto read = RecordAck::from_message(message);
    // An acknowledgement carries the key and the attempt but no digest, which is why the ledger
    // treats any contents at that attempt as acknowledged.
    EXPECT_TRUE(ledger.ack(read->key, read->att));
    EXPECT_TRUE(ledger.is_acked(record));
}

}  // namespace
}  // namespace quillmere
