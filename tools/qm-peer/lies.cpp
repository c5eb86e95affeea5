/*
 * Builds the false and broken input that a test peer sends, to show how the other station copes
 * with it. The two hello functions start from a plausible message and then overwrite fields for
 * the lies named in their list. The remaining functions return fixed sets, or the n-th item of a
 * flood, and keep no state between calls. Raw bytes come in two sorts: after `junk_lines` a reader
 * should still be in step with the stream, after `breaking_bytes` it should not.
 */
#include "lies.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quillmere::peer {

namespace {

// Names are compared whole and by case; an unknown name in the list has no effect here.
bool has(const std::vector<std::string>& lies, std::string_view name) {
    return std::find(lies.begin(), lies.end(), name) != lies.end();
}

// The fields of a hello that the "bad-fields" lie fills with absurd values.
void bad_fields(ProtoMessage& message) {
    // 4294967296 is 2^32 and 18446744073709551616 is 2^64, each one past the largest unsigned
    // value of its width. The list in "caps" also has an empty item and a line break, and "ver" is
    // over 3000 characters long.
    message.with_str("v", "4294967296")
        .with_str("seed", "18446744073709551616")
        .with_str("caps", "comp,ZQX\r\nABORT,,bw")
        .with_string("ver", std::string(3000, 'Z') + "ZQX\rABORT")
        .with_str("mode", "ZQX")
        .with_str("next", "-1")
        .with_str("comp", "ZQX")
        .with_str("chat", "ZQX")
        .with_str("bw", "99999999999");
}

std::string line(std::string_view text) {
    return fmt::format("{}\n", text);
}

}  // namespace

std::string bad_call() {
    // If this text were copied raw into a stream of commands, the line break would turn "ABORT"
    // into a command of its own.
    return "ZQX 1\r\nABORT\a";
}

std::vector<std::string> bad_sids() {
    // Used as part of a file name, the entries with ".." would lead out of the intended directory.
    return {"../../zqx", "zqx/..", "..", "", "zq x", "zqx.json", "ZQX\r\nABORT"};
}

ProtoMessage hello(std::string_view call, std::string_view to,
                   const std::vector<std::string>& lies) {
    ProtoMessage message = ProtoMessage::make("H")
                               .with_str("v", "1")
                               .with_str("call", has(lies, "bad-call") ? bad_call() : call)
                               .with_str("to", to)
                               .with_str("mode", "hf")
                               .with_str("tests", "1,5")
                               .with_str("seed", "7")
                               .with_str("caps", "comp,bw,chat,clean")
                               .with_str("ver", "VARA HF v4.9.0")
                               .with_str("next", "0")
                               .with_str("comp", "OFF")
                               .with_str("chat", "0")
                               .with_str("bw", "2300");
    // The values probe narrowing as well as parsing: 256 cut to 8 bits and 65536 cut to 16 bits
    // would both become 0. Ordinary numbers follow the bad ones, so a reader that gives up at the
    // first bad item loses them.
    if (has(lies, "bad-tests")) message.with_str("tests", "1,5,+7,999,-1,ZQX,,256,65536,2,4,9,10");
    if (has(lies, "bad-fields")) bad_fields(message);
    return message;
}

ProtoMessage hello_answer(const ProtoMessage& hello, std::string_view call,
                          const std::vector<std::string>& lies) {
    // The tests, compression, chat and bandwidth repeat what the caller's hello said. A missing
    // field gets the value that `hello` normally sends, except for the tests, which stay empty.
    ProtoMessage message = ProtoMessage::make("HA")
                               .with_str("v", "1")
                               .with_str("call", has(lies, "bad-call") ? bad_call() : call)
                               .with_str("tests", hello.get("tests").value_or(""))
                               .with_str("caps", "comp,bw,chat,clean")
                               .with_str("ver", "VARA HF v4.9.0")
                               .with_str("mode", "hf")
                               .with_str("comp", hello.get("comp").value_or("OFF"))
                               .with_str("chat", hello.get("chat").value_or("0"))
                               .with_str("bw", hello.get("bw").value_or("2300"));
    if (has(lies, "bad-tests")) message.with_str("tests", "1,5,+7,999,-1,ZQX,,256,65536");
    if (has(lies, "bad-fields")) bad_fields(message);
    return message;
}

std::string junk_lines() {
    std::string bytes;
    bytes += line("QM/1 ZQX a b c");
    bytes += line("# ZQX a comment line");
    bytes += line("");
    bytes += line("QM/1 A 5");
    bytes += line("QM/1 A 256 c2l c att=1");
    bytes += line("QM/1 A 5 c2l q att=ZQX");
    bytes += line("QM/1 R 5");
    bytes += line("QM/1 R 5 c2l c ZQX");
    bytes += line("QM/1 E 99 c2l sent=ZQX");
    // The header announces 10 bytes and exactly ten digits follow, with no newline after them. A
    // reader that refuses the direction must still skip those ten, or they would run into the next
    // line.
    bytes += line("QM/1 D 5 ZQX 10") + "0123456789";
    bytes += line("QM/1 D 5 c2l 0");
    bytes += line("QM/1 HA sid=ffffffff call=ZQX");
    bytes += line("QM/1 SA");
    bytes += line("QM/1 G 9 att=ZQX");
    bytes += line("QM/1 K 10 l2c att=1 ok=1");
    bytes += line("QM/1 Q 9 1");
    bytes += line("QM/1 P 9 1 att=1 txt=ZQX");
    bytes += line("QM/1 X 15 ZQX");
    bytes += line("QM/1 ZQX sid=12345678");
    bytes += line("QM/1 ZQX =5 k=1 k=2 %ZZ %4");
    // A line of many fields, just below the reader's limit.
    std::string wide = "QM/1 ZQX";
    // The length is checked before a field is added, so the text ends slightly above 8000. It
    // stands at 7998 after field k899, and " k900=ZQX" brings it to 8007.
    for (int i = 0; wide.size() < 8000; ++i)
        wide += fmt::format(" k{}=ZQX", i);
    bytes += line(wide);
    return bytes;
}

std::vector<Record> untrue_records(Role own, Role other) {
    // The numbers sit at the edges: 0 and 255 are the ends of the 8-bit range, and 4294967295 is
    // the largest 32-bit attempt. The directions with slashes would act as paths if a file were
    // named after them.
    std::vector<Record> records = {
        Record::make(200, "c2l", own, 1, Status::Pass),
        Record::make(0, "ZQX", own, 1, Status::Fail),
        Record::make(17, "../../ZQX", own, 1, Status::Pass).with_string("note", "ZQX\r\nABORT\x01"),
        Record::make(255, "l2c", own, 4294967295U, Status::Interrupted),
        Record::make(16, "ZQX/..", own, 3, Status::Skip),
        // A test of the plan with control characters in its direction and note.
        Record::make(5, "c2l#ZQX\r\nABORT", own, 1, Status::Fail)
            .with_string("note", "ZQX\r\nABORT\x1b[2J"),
        // The other station's own role: an echo it must not take.
        Record::make(5, "c2l", other, 1, Status::Fail).with_string("note", "ZQX echo"),
    };
    // A note of 3000 characters, to try the length of a text apart from its content.
    std::string long_note(3000, 'Z');
    records.push_back(
        Record::make(201, "c2l", own, 1, Status::Fail).with_string("note", long_note));
    return records;
}

// The number goes into the direction to make the records differ: n = 3 gives test 5, direction
// "ZQX3", attempt 1. With a fixed direction they would all describe the same attempt of the same
// test.
Record flood_record(Role own, std::uint32_t n) {
    return Record::make(5, fmt::format("ZQX{}", n), own, 1, Status::Pass)
        .with_string("n", fmt::format("{}", n));
}

// For n = 3 this acknowledges test 5, direction "ZQX3", attempt 3. The attempt follows n here,
// whereas `flood_record` keeps it at 1.
ProtoMessage flood_ack(Role other, std::uint32_t n) {
    return ProtoMessage::make("A")
        .arg_str("5")
        .arg_string(fmt::format("ZQX{}", n))
        .arg_str(ledger::word(other))
        .with_u32("att", n);
}

const std::vector<std::string_view>& breaking_lies() {
    // These names must match the comparisons in `breaking_bytes`. The list is static, so the
    // returned reference stays valid after the call.
    static const std::vector<std::string_view> names = {"long-line", "not-utf8", "no-tag",
                                                        "bad-block"};
    return names;
}

std::string breaking_bytes(std::string_view lie) {
    if (lie == "long-line") return std::string(9000, 'Z') + "\n";
    // The bytes ff and fe never occur in UTF-8, and c3 opens a two-byte character that the newline
    // cannot complete.
    if (lie == "not-utf8") return "QM/1 ZQX \xff\xfe\xc3\n";
    if (lie == "no-tag") return "ZQX\r\nABORT\r\n";
    // Reached for "bad-block" and also for a name not compared above. The line announces a block
    // of 5000 bytes, and none of them follow in this text.
    return "QM/1 D 5 c2l 5000\n";
}

std::vector<ProtoMessage> hostile_headers() {
    const std::string max64 = "18446744073709551615";
    // Takes the test number as text, so that it can also be something that is no number, such as
    // "+".
    auto t = [](std::string_view test) { return ProtoMessage::make("T").arg_str(test); };
    // 1e308 is still a finite double, so a check for infinity or NaN lets it pass, although no one
    // can wait that long. In the first line for test 9, multiplying the count by the gap would
    // overflow to infinity. Near the end, 255 and 0 are the ends of the 8-bit range, while "+",
    // "-1", "99999" and the bare "T" carry no usable test number.
    return {
        t("5")
            .with_str("att", "4294967295")
            .with_str("size", max64)
            .with_str("lim", "1e308")
            .with_str("dir", "../../ZQX")
            .with_str("kind", "ZQX"),
        t("9").with_str("lines", "4294967295").with_str("gap", "1e308"),
        t("9").with_str("lines", "4294967295").with_str("gap", "-5").with_str("att", "2"),
        t("9").with_str("gap", "nan").with_str("lines", "ZQX").with_str("att", "3"),
        t("11").with_str("lim", "inf").with_str("size", max64),
        t("14").with_str("size", max64).with_str("lim", "nan").with_str("dir", "both"),
        t("13").with_str("sfx", "/../ZQX\r\n").with_str("dir", "c2l").with_str("size", "ZQX"),
        t("4").with_str("dir", "l2c").with_str("size", max64).with_str("lim", "-1"),
        t("15").with_str("lim", "1e308").with_str("size", max64),
        t("16").with_str("lim", "inf"),
        t("2").with_str("att", "9"),
        t("255"),
        t("0"),
        t("+"),
        t("-1"),
        t("99999"),
        ProtoMessage::make("T"),
    };
}

}  // namespace quillmere::peer
