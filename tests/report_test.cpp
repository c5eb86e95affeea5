/*
 * These tests pin how a session's ledger of records becomes a report: table rows, a plain text
 * form, a JSON form and a pair of files on disk. Small builders make records and sessions, and
 * parameterized suites then push tables of cases through the row, note, direction and file name
 * rules. The row tests go through report::table_rows, while the layout tests build ReportRow
 * values by hand, so a layout failure does not depend on the lookup rules. One large session is
 * compared byte for byte with two golden files, and the write tests reuse it. Expected strings
 * contain the exact spacing and the tool version, so a change of format or version has to be made
 * here as well.
 */
#include "report.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <nlohmann/json.hpp>
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "config.hpp"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using Fields = std::map<std::string, std::string>;

// Builds one ledger record with the fields and the attempt number last, so that most cases can
// leave both out. An omitted attempt is 1 and omitted fields are an empty map.
Record rec(std::uint8_t test, std::string dir, Role by, Status status, Fields fields = {},
           std::uint32_t att = 1) {
    // Designated initializers must follow the declaration order of Record's members, so reordering
    // those members stops this from compiling.
    return Record{.test = test,
                  .dir = std::move(dir),
                  .by = by,
                  .att = att,
                  .status = status,
                  .fields = std::move(fields)};
}

// Inserts the records in the order given. Several cases list the listener's record before the
// caller's on purpose, to show that the report's order does not come from insertion order.
Ledger ledger_of(const std::vector<Record>& records) {
    Ledger ledger;
    for (const auto& record : records)
        ledger.insert(record);
    return ledger;
}

// The rows of a ledger holding just these records.
std::vector<ReportRow> rows_of(const std::vector<Record>& records) {
    // The ledger is a temporary that ends with this statement, so the rows are returned as a
    // vector of their own.
    return report::table_rows(ledger_of(records));
}

// For cases whose records all belong to one test and direction and so must fold into a single row.
ReportRow only_row(const std::vector<Record>& records) {
    const auto rows = rows_of(records);
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns a ReportRow.
    EXPECT_EQ(rows.size(), 1u);
    // front() on an empty vector is undefined, so with no rows a default row is returned and the
    // caller's comparisons carry on after the failure recorded above.
    return rows.empty() ? ReportRow{} : rows.front();
}

using testing::read_file;

using testing::TempDir;

// Builds a station that has announced itself. A default StationInfo stands for a station not heard
// from, and the JSON test shows its qm as 0.
StationInfo station(std::string call, std::string version, std::vector<std::string> caps = {},
                    std::vector<std::uint8_t> tests = {}) {
    StationInfo info;
    info.call = std::move(call);
    info.version = std::move(version);
    info.caps = std::move(caps);
    // Fixed at 1, which the expected JSON for this station repeats.
    info.qm = 1;
    info.tests = std::move(tests);
    return info;
}

// Makes a row with its time, byte, speed, level and S/N cells unset. Layout tests fill in just the
// cells whose width or text matters to them.
ReportRow table_row(std::uint8_t test, std::string name, std::string dir, Status result) {
    ReportRow row;
    row.test = test;
    row.name = std::move(name);
    row.dir = std::move(dir);
    row.result = result;
    return row;
}

// Short names keep the case tables below readable, where these values occur in almost each record.
constexpr auto C = Role::Caller;
constexpr auto L = Role::Listener;
constexpr auto kPass = Status::Pass;
constexpr auto kFail = Status::Fail;

// ---- cells: the receiving side first, each key looked up anew ----

struct CellCase {
    // Shown by PrintTo when the case fails, since the generated test names are bare index numbers.
    const char* what;
    std::vector<Record> records;
    // An unset optional means the row has no such cell, while an empty string means the field was
    // present with empty text. The last case of the table relies on that difference for its bytes.
    std::optional<std::string> secs;
    std::optional<std::string> bytes;
    std::optional<std::string> bps;
    std::optional<std::string> level;
    std::optional<std::string> sn;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of CellCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const CellCase& c, std::ostream* out) {
    *out << c.what;
}

// Needs no members of its own. It exists to give the parameterized test a suite name and a
// parameter type.
class RowCells : public ::testing::TestWithParam<CellCase> {};

// Each case must yield one row, so both of its records carry the same test number and direction.
// The five cells are checked with EXPECT, so one run reports all wrong cells of a case.
TEST_P(RowCells, TakeEachKeyByTheLookupRule) {
    const CellCase& c = GetParam();
    const ReportRow row = only_row(c.records);
    EXPECT_EQ(row.secs, c.secs);
    EXPECT_EQ(row.bytes, c.bytes);
    EXPECT_EQ(row.bytes_per_sec, c.bps);
    EXPECT_EQ(row.level, c.level);
    EXPECT_EQ(row.sn, c.sn);
}

// Shortens the expected values below; it converts to an empty optional of whichever type the cell
// has.
const std::nullopt_t none = std::nullopt;

// For c2l the listener receives, so its t of 4.1 wins over the caller's 20.1. A key the listener
// lacks comes from the caller. Keys rank above sides: with n=1 at the caller and sent=2 at the
// listener, the bytes are 1, because n is sought on both sides before sent. Time works alike, so
// td=5 from the listener beats rtt_med=2 from the caller. Texts are copied unparsed, which is why
// 012.50 keeps its leading zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, RowCells,
    ::testing::Values(
        CellCase{"c2l takes a shared key from the listener",
                 {rec(5, "c2l", C, kPass, {{"t", "20.1"}, {"n", "4096"}, {"bps", "9"}}),
                  rec(5, "c2l", L, kPass, {{"t", "4.1"}, {"n", "4000"}, {"bps", "1000"}})},
                 "4.1",
                 "4000",
                 "1000",
                 none,
                 none},
        CellCase{"c2l falls back to the caller for a key only it holds",
                 {rec(5, "c2l", C, kPass, {{"sent", "4096"}, {"lvl", "-9"}}),
                  rec(5, "c2l", L, kPass, {{"t", "4.1"}})},
                 "4.1",
                 "4096",
                 none,
                 "-9",
                 none},
        CellCase{"n anywhere wins over sent on the receiving side",
                 {rec(5, "c2l", C, kPass, {{"n", "1"}}), rec(5, "c2l", L, kPass, {{"sent", "2"}})},
                 none,
                 "1",
                 none,
                 none,
                 none},
        CellCase{"l2c takes the caller's record first",
                 {rec(5, "l2c", C, kPass, {{"t", "3"}, {"sn", "4"}}),
                  rec(5, "l2c", L, kPass, {{"t", "9"}, {"sn", "8"}})},
                 "3",
                 none,
                 none,
                 none,
                 "4"},
        CellCase{"a suffixed direction keeps its sending side",
                 {rec(12, "l2c@500", C, kPass, {{"bps", "30"}}),
                  rec(12, "l2c@500", L, kPass, {{"bps", "60"}})},
                 none,
                 none,
                 "30",
                 none,
                 none},
        CellCase{"no sending side: caller first, then listener",
                 {rec(8, "b", C, kPass, {{"lvl", "-3"}}),
                  rec(8, "b", L, kPass, {{"lvl", "-7"}, {"sn", "5"}})},
                 none,
                 none,
                 none,
                 "-3",
                 "5"},
        CellCase{"time falls back in order t, ct, tp, td, rtt_med",
                 {rec(2, "c", C, kPass, {{"tp", "7"}, {"ct", "6"}, {"td", "8"}})},
                 "6",
                 none,
                 none,
                 none,
                 none},
        CellCase{"time from td before rtt_med",
                 {rec(9, "b", C, kPass, {{"rtt_med", "2"}}), rec(9, "b", L, kPass, {{"td", "5"}})},
                 "5",
                 none,
                 none,
                 none,
                 none},
        CellCase{"test 1 never shows a time",
                 {rec(1, "c", C, kPass, {{"t", "0.5"}, {"ct", "1"}})},
                 none,
                 none,
                 none,
                 none,
                 none},
        CellCase{"cells are the field texts unchanged",
                 {rec(5, "c2l", L, kPass, {{"t", "012.50"}, {"n", ""}, {"sn", " -3 "}})},
                 "012.50",
                 "",
                 none,
                 none,
                 " -3 "}),
    [](const auto& param_info) { return std::to_string(param_info.index); });

// ---- remarks and notes ----

struct NotesCase {
    const char* what;
    // May span several tests, because the remark of test 6 is computed from the row of test 5.
    std::vector<Record> records;
    std::uint8_t test;  // the row whose notes are checked
    // The whole notes cell: the computed remark first, then the caller's note, then the
    // listener's, joined by semicolons.
    std::string notes;
};

// Found by argument-dependent lookup like the overload for CellCase, so it must share the
// namespace of NotesCase.
void PrintTo(const NotesCase& c, std::ostream* out) {
    *out << c.what;
}

// A separate suite from RowCells, since its cases may produce more than one row and pick the one
// to check.
class RowNotes : public ::testing::TestWithParam<NotesCase> {};

TEST_P(RowNotes, JoinTheRemarkAndTheRecordNotes) {
    const NotesCase& c = GetParam();
    const auto rows = rows_of(c.records);
    // Searches by projecting each row to its test number and takes the first match, so a case
    // should hold just one direction of the test it checks.
    const auto row = std::ranges::find(rows, c.test, &ReportRow::test);
    // Must be an ASSERT: going on with the end iterator would dereference it in the next line.
    ASSERT_NE(row, rows.end()) << c.what;
    EXPECT_EQ(row->notes, c.notes) << c.what;
}

// Gives tests 5 and 6 one listener record each with a bps text. The direction of test 5 can be
// changed alone, to show that no speed remark appears when the two directions differ.
std::vector<Record> speeds(std::string test5_bps, std::string test6_bps,
                           std::string test5_dir = "c2l") {
    return {rec(5, test5_dir, L, kPass, {{"bps", std::move(test5_bps)}}),
            rec(6, "c2l", L, kPass, {{"bps", std::move(test6_bps)}})};
}

// The speed remark divides test 6 by test 5: 1500 / 1000 gives 1.50x, and 250 / 120 = 2.083 gives
// 2.08x. Exponents and a leading plus are accepted, but spaces, trailing letters, NaN, zero and
// negative divisors give no remark. 1e400 still counts as a number beyond all doubles, so the
// ratio is 0.00x. In the last case the figures come from the receiving listener, 1500 / 1000, not
// from the caller's 1 / 10. Round trip texts are pasted as written, hence max 04.10.
INSTANTIATE_TEST_SUITE_P(
    Cases, RowNotes,
    ::testing::Values(
        NotesCase{"no remark, no note", {rec(5, "c2l", L, kPass)}, 5, ""},
        NotesCase{"modem version",
                  {rec(1, "c", C, kPass, {{"ver", "VARA HF v4.8"}})},
                  1,
                  "modem VARA HF v4.8"},
        NotesCase{"ver only counts for test 1", {rec(2, "c", C, kPass, {{"ver", "x"}})}, 2, ""},
        NotesCase{"remark then both notes, caller first",
                  {rec(1, "c", L, kPass, {{"note", "late"}}),
                   rec(1, "c", C, kPass, {{"ver", "v"}, {"note", "ok"}})},
                  1,
                  "modem v; caller: ok; listener: late"},
        NotesCase{"a listener note alone",
                  {rec(3, "-", L, kFail, {{"note", "no answer"}})},
                  3,
                  "listener: no answer"},
        NotesCase{"round trip with both values",
                  {rec(9, "b", C, kPass, {{"rtt_med", "2.35"}}),
                   rec(9, "b", L, kPass, {{"rtt_max", "04.10"}})},
                  9,
                  "round trip median 2.35 s, max 04.10 s"},
        NotesCase{"round trip needs both", {rec(9, "b", C, kPass, {{"rtt_med", "2"}})}, 9, ""},
        NotesCase{"speed against test 5", speeds("1000", "1500"), 6, "1.50x the speed of test 5"},
        NotesCase{"speed rounded to two decimals", speeds("120", "250"), 6,
                  "2.08x the speed of test 5"},
        NotesCase{"speed from float texts", speeds("1e3", "+1.5E3"), 6,
                  "1.50x the speed of test 5"},
        NotesCase{"test 5 at 0", speeds("0", "1500"), 6, ""},
        NotesCase{"test 5 negative", speeds("-100", "1500"), 6, ""},
        NotesCase{"test 5 not a number", speeds("fast", "1500"), 6, ""},
        NotesCase{"test 5 with spaces", speeds(" 1000", "1500"), 6, ""},
        NotesCase{"test 5 nan", speeds("NaN", "1500"), 6, ""},
        NotesCase{"test 5 past the double range", speeds("1e400", "1500"), 6,
                  "0.00x the speed of test 5"},
        NotesCase{"test 6 not a number", speeds("1000", "1.5k"), 6, ""},
        NotesCase{"test 5 in another direction", speeds("1000", "1500", "l2c"), 6, ""},
        NotesCase{"test 5 direction must match exactly", speeds("1000", "1500", "c2l@500"), 6, ""},
        NotesCase{"test 5 absent", {rec(6, "c2l", L, kPass, {{"bps", "1500"}})}, 6, ""},
        NotesCase{
            "test 5's figure by the lookup rule too",
            {rec(5, "c2l", C, kPass, {{"bps", "10"}}), rec(5, "c2l", L, kPass, {{"bps", "1000"}}),
             rec(6, "c2l", C, kPass, {{"bps", "1"}, {"note", "n"}}),
             rec(6, "c2l", L, kPass, {{"bps", "1500"}})},
            6,
            "1.50x the speed of test 5; caller: n"}),
    [](const auto& param_info) { return std::to_string(param_info.index); });

TEST(RecordNotes, NameTheSideOfEachNoteInGroupOrder) {
    // The listener's note goes in first and the caller's second, yet the caller is expected first
    // in the joined text.
    const auto groups =
        ledger_of({rec(4, "c2l", L, kPass, {{"note", "b"}}),
                   rec(4, "c2l", C, kFail, {{"note", "a"}}), rec(4, "l2c", C, kPass)})
            .groups();
    // Checked with ASSERT because both groups are indexed below.
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(report::record_notes(groups[0]), "caller: a; listener: b");
    // A group whose records carry no note gives an empty string, with no side named and no
    // separator.
    EXPECT_EQ(report::record_notes(groups[1]), "");
}

// ---- shown direction and name ----

struct DirCase {
    // The direction exactly as a record stores it, with any @ or # suffix.
    std::string dir;
    // The text expected in the Direction column.
    std::string shown;
};

// PrintToString quotes and escapes the text, so an empty direction or one with a tab can be told
// apart in the failure output.
void PrintTo(const DirCase& c, std::ostream* out) {
    *out << ::testing::PrintToString(c.dir);
}

// Runs a direction through the whole row path and not through a helper for directions alone.
class ShownDir : public ::testing::TestWithParam<DirCase> {};

// The test number, side and status are arbitrary here; one record is enough to make one row.
TEST_P(ShownDir, ReadsForPeople) {
    EXPECT_EQ(only_row({rec(5, GetParam().dir, C, kPass)}).dir, GetParam().shown);
}

// The part before the first @ or # is translated if it is a known word, and the rest becomes a
// phrase. In x#1@2 the # comes first, so 1@2 is kept whole as the cycle. c2l@ has an empty figure
// and therefore two spaces before Hz. A dash stands for no direction, so -#2 shows just cycle 2
// without a leading space. c2lx is no known word and stays, and outer white space is trimmed.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShownDir,
    ::testing::Values(DirCase{"c2l", "caller -> listener"}, DirCase{"l2c", "listener -> caller"},
                      DirCase{"c", "caller"}, DirCase{"l", "listener"}, DirCase{"-", ""},
                      DirCase{"both", "both"}, DirCase{"c2l@500", "caller -> listener at 500 Hz"},
                      DirCase{"l2c#3", "listener -> caller cycle 3"}, DirCase{"-#2", "cycle 2"},
                      DirCase{"@500", "at 500 Hz"}, DirCase{"c2l@", "caller -> listener at  Hz"},
                      DirCase{"x#1@2", "x cycle 1@2"}, DirCase{"c2lx", "c2lx"},
                      DirCase{" b\t", "b"}, DirCase{"", ""}),
    [](const auto& param_info) { return std::to_string(param_info.index); });

TEST(ReportRow, NamesTheTestFromTheCatalogue) {
    // Inserted as 17, 0, 15 and expected as 0, 15, 17, so the rows come in order of test number.
    // 15 has a name in the catalogue; 0 and 17 lie on either side of it and have none.
    const auto rows = rows_of(
        {rec(17, "x", L, kPass), rec(0, "x", L, kPass), rec(15, "x", L, Status::Interrupted)});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].name, "Unknown test");
    EXPECT_EQ(rows[1].name, "KISS");
    EXPECT_EQ(rows[1].result, Status::Interrupted);
    EXPECT_EQ(rows[2].name, "Unknown test");
}

// ---- results table ----

TEST(ResultsTable, WithoutRowsIsTheHeaderAlone) {
    // Without rows each column is as wide as its heading, with two spaces between columns, and the
    // line still ends in a line feed.
    EXPECT_EQ(report::results_table({}),
              "#  Test  Direction  Result  Time s  Bytes  Bytes/s  Peak level  S/N  Notes\n");
}

TEST(ResultsTable, PadsToTheWidestCellAndTrimsLineEnds) {
    // Most cells of this row are wider than their headings: the direction takes 28 characters
    // against 9 and the time takes 10 against 6. Each column of both rows must follow the wider
    // figure.
    ReportRow wide =
        table_row(12, "Bandwidths", "caller -> listener at 500 Hz", Status::Interrupted);
    wide.secs = "123.456789";
    wide.bytes = "1";
    wide.bytes_per_sec = "1";
    wide.level = "-1";
    wide.sn = "12345";
    // The numeric cells stay unset here and must show as blank padding, so that the note still
    // starts in its own column.
    ReportRow plain = table_row(1, "Interface", "", kPass);
    // The two trailing spaces must vanish, because line ends are trimmed after the cells are
    // joined.
    plain.notes = "x  ";
    const std::vector<ReportRow> rows{wide, plain};
    // The first row has no notes, so its line ends right after 12345, without the padding of its
    // last columns.
    EXPECT_EQ(report::results_table(rows),
              "#   Test        Direction                     Result       Time s      Bytes  "
              "Bytes/s  Peak level  S/N    Notes\n"
              "12  Bandwidths  caller -> listener at 500 Hz  interrupted  123.456789  1      1   "
              "     -1          12345\n"
              "1   Interface                                 pass                                "
              "                        x\n");
}

TEST(ResultsTable, WidthsCountBytesAndPaddingCountsCharacters) {
    // "ÖÖÖÖÖÖ" is 12 bytes and 6 characters: it sets the column to 12 and gets 6 spaces itself.
    const std::vector<ReportRow> rows{table_row(2, "a", "ÖÖÖÖÖÖ", kPass),
                                      table_row(3, "b", "xy", kPass)};
    const std::string table = report::results_table(rows);
    // Six spaces of padding and the two between columns make eight after the umlauts.
    EXPECT_NE(table.find("\n2  a     ÖÖÖÖÖÖ        pass\n"), std::string::npos) << table;
    // The two characters of xy get ten spaces of padding plus two. Both rows then reach the result
    // column after 14 characters.
    EXPECT_NE(table.find("\n3  b     xy            pass\n"), std::string::npos) << table;
}

// Pairs a raw cell text with the form it must take in the table, which is the same text when
// nothing needs escaping.
struct ShownCell {
    std::string text;
    std::string shown;
};

// Has no PrintTo for its parameter; the test streams the table line into its messages instead.
class ControlCell : public ::testing::TestWithParam<ShownCell> {};

// Cells carry the other station's texts: any control character, C1 included (a terminal takes
// U+009B as the start of an escape sequence), makes the whole cell show quoted with escapes.
TEST_P(ControlCell, IsShownQuotedInTheTable) {
    ReportRow row = table_row(5, "a", "c2l", kPass);
    // The same text goes into the last column and into an inner one, so both the end of the line
    // and the padded position are checked.
    row.notes = GetParam().text;
    row.sn = GetParam().text;
    const std::string table = report::results_table(std::vector<ReportRow>{row});
    // Drops the heading line. Were a raw line break to get through from a cell, the remainder
    // would no longer end as expected.
    const std::string line = table.substr(table.find('\n') + 1);
    const std::string& shown = GetParam().shown;
    // The notes column is last, so the shown text must sit between the column gap and the line
    // feed.
    EXPECT_TRUE(line.ends_with("  " + shown + "\n")) << line;
    // In the S/N column the shown text must be followed by at least the two spaces that separate
    // columns.
    EXPECT_NE(line.find(shown + "  "), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Cells, ControlCell,
    ::testing::Values(ShownCell{"x\x1b[2Jy", "\"x\\u{1b}[2Jy\""},
                      ShownCell{"a\x7f", "\"a\\u{7f}\""}, ShownCell{"a\rb", "\"a\\rb\""},
                      ShownCell{"\xc2\x9b"
                                "31m",
                                "\"\\u{9b}31m\""},
                      ShownCell{"next\xc2\x85line", "\"next\\u{85}line\""},
                      // Printable characters beside the C1 range stay as they are.
                      ShownCell{"\xc2\xa0\xc3\x96", "\xc2\xa0\xc3\x96"},
                      ShownCell{"plain", "plain"}));

// ---- the text report ----

SessionFile small_session() {
    // A finished and synced caller session without records. Tests copy it and change what they are
    // about, so an edit here alters several expected texts below.
    SessionFile session;
    session.sid = "0a1b2c3d";
    session.role = Role::Caller;
    session.mode = Mode::Hf;
    // Shown in the text report for HF as 500 Hz. The FM test keeps this value and expects the text
    // to leave it out.
    session.bw = 500;
    session.done = true;
    session.synced = true;
    session.started = "2026-12-21T04:24:21Z";
    session.me = station("N0CALL", "VARA HF v4.8");
    session.peer = station("DL1ABC", "VARA HF v4.7");
    return session;
}

TEST(ReportText, EmptyLedger) {
    // As the role is caller, the Caller line shows this station and the Listener line the peer.
    const Report report = Report::from_session(small_session());
    EXPECT_TRUE(report.rows.empty());
    EXPECT_TRUE(report.records.empty());
    // The heading stays even without rows, and the counts are printed as zeros.
    EXPECT_EQ(report.to_text(),
              "Quillmere 0.1.28 report (schema 1)\n"
              "Session 0a1b2c3d  started 2026-12-21T04:24:21Z  mode HF 500 Hz\n"
              "Caller:   N0CALL (modem: VARA HF v4.8)\n"
              "Listener: DL1ABC (modem: VARA HF v4.7)\n"
              "\n"
              "#  Test  Direction  Result  Time s  Bytes  Bytes/s  Peak level  S/N  Notes\n"
              "\n"
              "0 pass, 0 fail, 0 skip  (both stations hold the same table)\n");
}

TEST(ReportText, ListenerFmUnfinishedWithUnknownStation) {
    SessionFile session = small_session();
    // Now this station belongs on the Listener line and the peer on the Caller line: the order of
    // the two lines follows the roles, not who wrote the report.
    session.role = Role::Listener;
    session.mode = Mode::Fm;
    session.done = false;
    // Turns the remark after the counts into tables not confirmed equal. The line that the session
    // did not finish comes from done, set just above.
    session.synced = false;
    session.me = station("DL1ABC", "VARA FM v4.3");
    // An unheard station has an empty call and version, shown as ? and unknown.
    session.peer = StationInfo{};
    session.ledger = ledger_of({rec(5, "c2l", L, kFail, {{"note", "short"}})});
    // Keyed by the test number as text. The heading says this station, since a session holds the
    // transcripts of its own side.
    session.transcripts = {{"5", {"> VERSION", "< VERSION VARA FM v4.3"}}};
    EXPECT_EQ(Report::from_session(session).to_text(),
              "Quillmere 0.1.28 report (schema 1)\n"
              "Session 0a1b2c3d  started 2026-12-21T04:24:21Z  mode FM\n"
              "Caller:   ? (modem: unknown)\n"
              "Listener: DL1ABC (modem: VARA FM v4.3)\n"
              "\n"
              "#  Test                       Direction           Result  Time s  Bytes  Bytes/s  "
              "Peak level  S/N  Notes\n"
              "5  Transfer, compression OFF  caller -> listener  fail                            "
              "                 listener: short\n"
              "\n"
              "0 pass, 1 fail, 0 skip  (tables not confirmed equal)\n"
              "The session did not finish.\n"
              "\n"
              "Host-interface transcript of test 5 (this station):\n"
              "> VERSION\n"
              "< VERSION VARA FM v4.3\n");
}

// ---- the JSON report ----

TEST(ReportJson, EmptyLedgerForm) {
    SessionFile session = small_session();
    session.role = Role::Listener;
    session.mode = Mode::Fm;
    session.started = "";
    // The quotation mark in the call must come out escaped, and the filled lists show how arrays
    // are broken over lines beside the empty ones of the other station.
    session.me = station("A\"B", "", {"comp"}, {1, 16});
    session.peer = StationInfo{};
    const auto json = report::to_json(Report::from_session(session));
    // The streamed error is evaluated just when the assertion fails, which is when the result
    // holds an error.
    ASSERT_TRUE(json) << json.error();
    // Compared as text and not as parsed JSON, so key order, indents and the absence of a final
    // line feed are all fixed. Bandwidth appears here even in FM mode, unlike in the text report.
    EXPECT_EQ(*json,
              "{\n"
              "  \"schema\": 1,\n"
              "  \"tool\": \"Quillmere\",\n"
              "  \"tool_version\": \"0.1.28\",\n"
              "  \"role\": \"l\",\n"
              "  \"session\": \"0a1b2c3d\",\n"
              "  \"started\": \"\",\n"
              "  \"mode\": \"fm\",\n"
              "  \"bandwidth\": 500,\n"
              "  \"this_station\": {\n"
              "    \"call\": \"A\\\"B\",\n"
              "    \"version\": \"\",\n"
              "    \"caps\": [\n"
              "      \"comp\"\n"
              "    ],\n"
              "    \"qm\": 1,\n"
              "    \"tests\": [\n"
              "      1,\n"
              "      16\n"
              "    ]\n"
              "  },\n"
              "  \"other_station\": {\n"
              "    \"call\": \"\",\n"
              "    \"version\": \"\",\n"
              "    \"caps\": [],\n"
              "    \"qm\": 0,\n"
              "    \"tests\": []\n"
              "  },\n"
              "  \"summary\": {\n"
              "    \"pass\": 0,\n"
              "    \"fail\": 0,\n"
              "    \"skip\": 0,\n"
              "    \"interrupted\": 0,\n"
              "    \"hash\": \"e3b0c44298fc1c14\",\n"
              "    \"text\": \"0 pass, 0 fail, 0 skip\"\n"
              "  },\n"
              "  \"tables_match\": true,\n"
              "  \"finished\": true,\n"
              "  \"rows\": [],\n"
              "  \"records\": [],\n"
              "  \"transcripts\": {}\n"
              "}");
}

TEST(ReportJson, InvalidUtf8IsReplacedNotRefused) {
    SessionFile session = small_session();
    // The byte FF can never occur in UTF-8, and a JSON library in strict mode would refuse to
    // print it.
    session.ledger = ledger_of({rec(5, "c2l", L, kPass, {{"note", "bad \xff byte"}})});
    const auto json = report::to_json(Report::from_session(session));
    ASSERT_TRUE(json) << json.error();
    // EF BF BD is U+FFFD, the replacement character. The listener prefix shows that the match is
    // in the notes of the row and not just in the record's own field.
    EXPECT_NE(json->find("listener: bad \xEF\xBF\xBD byte"), std::string::npos);
}

// ---- the golden session: every rule at least once ----

SessionFile golden_session() {
    // Any change to this session changes both golden files, and the write test reads them as well.
    // The done and synced members are left at their defaults.
    SessionFile session;
    session.sid = "5e55a0b1";
    session.role = Role::Caller;
    session.mode = Mode::Hf;
    session.bw = 2300;
    session.tests = {1, 5, 6, 9, 10};
    session.seed = 7;
    session.next = 5;
    session.started = "2026-12-21T04:24:21Z";
    session.me = station("N0CALL", "VARA HF v4.8.7", {"comp", "bw", "chat"}, {1, 5, 6, 9, 10});
    // The slash in the call is legal in the report but must become an underscore in the file
    // names. The empty version covers a station whose modem is unknown.
    session.peer = station("DL1ABC/P", "");
    // Test 6 must show 250 / 120 = 2.08 times the speed of test 5, followed by the notes of both
    // sides. Its listener fails where its caller passes, test 10 has a cycle suffix, and test 17
    // has no name in the catalogue.
    session.ledger = ledger_of({
        rec(1, "-", C, kPass, {{"t", "0.8"}, {"ver", "VARA HF v4.8.7"}}),
        rec(5, "c2l", C, kPass, {{"sent", "4096"}, {"t", "33.2"}}),
        rec(5, "c2l", L, kPass,
            {{"bps", "120"}, {"lvl", "-12"}, {"n", "4000"}, {"sn", "6.5"}, {"t", "31.0"}}),
        rec(6, "c2l", C, kPass, {{"note", "second try"}, {"sent", "4096"}, {"t", "17"}}, 2),
        rec(6, "c2l", L, kFail,
            {{"bps", "250"}, {"n", "4000"}, {"note", "digest mismatch"}, {"t", "16.4"}}, 2),
        rec(9, "b", C, kPass, {{"rtt_max", "4.1"}, {"rtt_med", "2.35"}}),
        rec(9, "b", L, kPass, {{"sn", "-3"}}),
        rec(10, "l2c#2", C, Status::Interrupted, {{"n", "512"}, {"note", "link lost"}}),
        rec(17, "x@500", L, Status::Skip),
    });
    // Acknowledges attempt 1 of the test 1 record and of no other record.
    session.ledger.ack(RecordKey{.test = 1, .dir = "-", .by = C}, 1);
    // One transcript has text that JSON must escape, and the other is empty, so both shapes occur
    // in the golden files.
    session.transcripts = {{"10", {"> BUFFER", "< BUFFER 512", "quote \" and tab\there"}},
                           {"6", {}}};
    return session;
}

// QUILLMERE_SOURCE_DIR has to be defined by the build as a string, or this file does not compile.
const fs::path kGolden = fs::path(QUILLMERE_SOURCE_DIR) / "tests" / "golden";

TEST(GoldenReport, Json) {
    // Goes through the same two calls as the smaller JSON tests, so a difference here alone points
    // to a rule that the golden session adds.
    const auto json = report::to_json(Report::from_session(golden_session()));
    ASSERT_TRUE(json) << json.error();
    EXPECT_EQ(*json, read_file(kGolden / "report.json"));
}

TEST(GoldenReport, Text) {
    // The text form returns a plain string, so there is no error to check first.
    EXPECT_EQ(Report::from_session(golden_session()).to_text(), read_file(kGolden / "report.txt"));
}

// ---- file names ----

struct StemCase {
    // Session start as stored in the session file, which may be empty, cut short or damaged.
    std::string started;
    std::string this_call;
    std::string other_call;
    std::string stem;
};

// All three inputs are printed escaped, because some hold NUL, escape sequences or direction marks
// that would garble a terminal.
void PrintTo(const StemCase& c, std::ostream* out) {
    *out << ::testing::PrintToString(c.started) << " " << ::testing::PrintToString(c.this_call)
         << " " << ::testing::PrintToString(c.other_call);
}

// Each case gives the full stem, so separators left standing around an absent time or call are
// checked too.
class FileStem : public ::testing::TestWithParam<StemCase> {};

TEST_P(FileStem, IsOneFileName) {
    // A default report with three members set: the stem needs a start time and two calls. This
    // station's call comes first, and no role is set.
    Report report;
    report.started = GetParam().started;
    report.this_station.call = GetParam().this_call;
    report.other_station.call = GetParam().other_call;
    EXPECT_EQ(report::file_stem(report), GetParam().stem);
}

using namespace std::string_literals;

// The date is bytes 0 to 9 and the time is the digits among bytes 11 to 18. So 4h24m21s gives
// 42421, and a start of 18 bytes has no time, leaving two dashes in a row. If é fills bytes 9 and
// 10 the date becomes zeros, but bytes 11 to 18 still give 04242. Slashes, control characters and
// direction marks each become one underscore, whereas U+200D and stray bytes stay. The s suffix
// keeps the text after the NUL in N0\0X.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileStem,
    ::testing::Values(
        StemCase{"2026-12-21T04:24:21Z", "N0CALL", "DL1ABC",
                 "quillmere-2026-12-21-042421-N0CALL-DL1ABC"},
        StemCase{"", "N0CALL", "DL1ABC", "quillmere-0000-00-00--N0CALL-DL1ABC"},
        StemCase{"2026-12-2", "A", "B", "quillmere-0000-00-00--A-B"},
        StemCase{"2026-12-21", "A", "B", "quillmere-2026-12-21--A-B"},
        StemCase{"2026-12-21T04:24:2", "A", "B", "quillmere-2026-12-21--A-B"},
        StemCase{"2026-12-21T04:24:21", "A", "B", "quillmere-2026-12-21-042421-A-B"},
        StemCase{"2026-12-21 4h24m21s later", "A", "B", "quillmere-2026-12-21-42421-A-B"},
        // A character that straddles byte 10 or byte 19 leaves the date or the time out.
        StemCase{"2026-12-2\xC3\xA9T04:24:21Z", "A", "B", "quillmere-0000-00-00-04242-A-B"},
        StemCase{"2026-12-21T04:24:2\xC3\xA9", "A", "B", "quillmere-2026-12-21--A-B"},
        StemCase{"2026-12-21T\xC3\xA9:24:21Z", "A", "B", "quillmere-2026-12-21-2421-A-B"},
        StemCase{"2026-12-21T04:24:21Z", "", "", "quillmere-2026-12-21-042421--"},
        StemCase{"2026-12-21T04:24:21Z", "N0/CALL", "DL1ABC/P",
                 "quillmere-2026-12-21-042421-N0_CALL-DL1ABC_P"},
        StemCase{"2026-12-21T04:24:21Z", "N0\0X"s, "../B", "quillmere-2026-12-21-042421-N0_X-.._B"},
        StemCase{"../../x/y/z", "A", "B", "quillmere-.._.._x_y_--A-B"},
        // Control characters, line breaks and bidirectional marks from a damaged session file:
        // each character becomes one "_"; other characters, and bytes that are not UTF-8, stay.
        StemCase{"2026-12\n21T04:24:21Z", "N0\r\nCALL", "A\tB\x1b[31m",
                 "quillmere-2026-12_21-042421-N0__CALL-A_B_[31m"},
        StemCase{"2026-12-21T04:24:21Z", "A\x7f\xc2\x85\xc2\x9b", "B\xe2\x80\xa8\xe2\x80\xa9",
                 "quillmere-2026-12-21-042421-A___-B__"},
        StemCase{"2026-12-21T04:24:21Z",
                 "\xe2\x80\xae"
                 "LLAC0N",
                 "\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c"
                 "B",
                 "quillmere-2026-12-21-042421-_LLAC0N-___B"},
        StemCase{"2026-12-21T04:24:21Z",
                 "\xe2\x80\xaa"
                 "A\xe2\x80\xac\xe2\x81\xa6\xe2\x81\xa9",
                 "\xe2\x81\xa8"
                 "B\xe2\x80\xad",
                 "quillmere-2026-12-21-042421-_A___-_B_"},
        StemCase{"2026-12-21T04:24:21Z",
                 "DL1\xc3\x84"
                 "BC",
                 "B\xe2\x80\x8d\xff\xe2\x80",
                 "quillmere-2026-12-21-042421-DL1\xc3\x84"
                 "BC-B\xe2\x80\x8d\xff\xe2\x80"}),
    [](const auto& param_info) { return std::to_string(param_info.index); });

// ---- writing ----

TEST(WriteFiles, CreatesTheDirectoryAndBothFiles) {
    TempDir temp;
    // Neither level exists yet, so write_files has to create the parent as well as the directory
    // itself.
    const fs::path out = temp.path() / "reports" / "2026";
    const Report report = Report::from_session(golden_session());
    const auto paths = report::write_files(report, out);
    ASSERT_TRUE(paths) << paths.error();
    // The slash of DL1ABC/P has become an underscore; left in place it would name a further
    // directory.
    EXPECT_EQ(paths->json, out / "quillmere-2026-12-21-042421-N0CALL-DL1ABC_P.json");
    EXPECT_EQ(paths->text, out / "quillmere-2026-12-21-042421-N0CALL-DL1ABC_P.txt");
    // The files must hold the golden bytes exactly, with nothing added on writing.
    EXPECT_EQ(read_file(paths->json), read_file(kGolden / "report.json"));
    EXPECT_EQ(read_file(paths->text), read_file(kGolden / "report.txt"));
}

TEST(WriteFiles, ReplacesLongerFiles) {
    TempDir temp;
    const Report report = Report::from_session(small_session());
    const std::string stem = report::file_stem(report);
    for (const char* extension : {".json", ".txt"}) {
        // Both targets start out with 10000 characters. A write that did not truncate would leave
        // a tail of x behind the new content, and the comparisons below would fail.
        std::ofstream(temp.path() / (stem + extension)) << std::string(10000, 'x');
    }
    const auto paths = report::write_files(report, temp.path());
    ASSERT_TRUE(paths) << paths.error();
    // Rendering the report a second time gives the expected text, so this also relies on the
    // output being the same on each call.
    EXPECT_EQ(read_file(paths->json), *report::to_json(report));
    EXPECT_EQ(read_file(paths->text), report.to_text());
}

// An empty output directory name is the working directory, as the name joined with a file name is.
TEST(WriteFiles, AnEmptyDirectoryNameIsTheWorkingDirectory) {
    TempDir temp;
    // The working directory belongs to the whole process, so it is saved here and put back before
    // any assertion can leave the test.
    const fs::path previous = fs::current_path();
    fs::current_path(temp.path());
    const Report report = Report::from_session(small_session());
    const auto paths = report::write_files(report, "");
    // Must come before the ASSERT below, whose early return would leave later tests running in the
    // temporary directory.
    fs::current_path(previous);
    ASSERT_TRUE(paths) << paths.error();
    const std::string stem = report::file_stem(report);
    // The returned paths are bare file names without a leading dot, so the reads below have to
    // join them to the temporary directory again.
    EXPECT_EQ(paths->json, fs::path(stem + ".json"));
    EXPECT_EQ(paths->text, fs::path(stem + ".txt"));
    EXPECT_EQ(read_file(temp.path() / paths->json), *report::to_json(report));
    EXPECT_EQ(read_file(temp.path() / paths->text), report.to_text());
}

TEST(WriteFiles, ReportsTheDirectoryError) {
    TempDir temp;
    // A regular file where a parent directory is needed makes creating the directory fail.
    std::ofstream(temp.path() / "plain") << "x";
    const auto paths = report::write_files(Report::from_session(small_session()),
                                           temp.path() / "plain" / "reports");
    ASSERT_FALSE(paths);
    // The text and number are those of ENOTDIR on Linux, so this line is bound to that platform.
    EXPECT_EQ(paths.error(), "Not a directory (os error 20)");
}

TEST(WriteFiles, KeepsTheJsonFileWhenTheTextFileFails) {
    TempDir temp;
    const Report report = Report::from_session(small_session());
    const std::string stem = report::file_stem(report);
    // A directory under the text file's name lets the JSON file be written and makes opening the
    // text file fail.
    fs::create_directory(temp.path() / (stem + ".txt"));
    const auto paths = report::write_files(report, temp.path());
    ASSERT_FALSE(paths);
    EXPECT_EQ(paths.error(), "Is a directory (os error 21)");
    // The JSON file is written first and is not removed when the second write fails, so a failed
    // call may still leave one complete report behind.
    EXPECT_EQ(read_file(temp.path() / (stem + ".json")), *report::to_json(report));
}

}  // namespace
}  // namespace quillmere
