// Checks the reading of the other station's sender report ("X" line) on arbitrary bytes: any
// parsed line gives a report whose line form reads back the same, and the verdict on it is made
// for every listening result without failing.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "offlink.hpp"
#include "proto.hpp"

namespace {

using quillmere::ListenResult;
using quillmere::OfflinkKind;
using quillmere::OfflinkReport;
using quillmere::ProtoMessage;
using quillmere::Role;
namespace offlink = quillmere::offlink;
namespace proto = quillmere::proto;

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "offlink_report_fuzz: %s\n", what);
    std::abort();
}

OfflinkReport through_line(const OfflinkReport& report) {
    const std::string line = proto::to_line(report.to_message(ProtoMessage::make("X")));
    const auto parsed = proto::parse_line(std::string_view(line).substr(0, line.size() - 1));
    check(parsed.has_value(), "a report's line does not parse");
    return OfflinkReport::from_message(*parsed);
}

void check_report(std::string_view line) {
    const auto message = proto::parse_line(line);
    if (!message) return;
    const OfflinkReport report = OfflinkReport::from_message(*message);
    check(!report.tx || std::isfinite(*report.tx), "a keyed time that is not finite");
    // The line carries the keyed time with one decimal; after that the form is stable.
    const OfflinkReport once = through_line(report);
    check(once.reply == report.reply && once.what == report.what && once.acc == report.acc &&
              once.keyed == report.keyed && once.stuck == report.stuck,
          "a report changed on its way through the line");
    check(once.tx.has_value() == report.tx.has_value(), "the keyed time came or went");
    check(through_line(once) == once, "a report's line form is not stable");

    ListenResult heard;
    heard.heard = "33";
    ListenResult deaf;
    deaf.error = report.reply;
    for (const OfflinkKind kind : {OfflinkKind::Kiss, OfflinkKind::Cq}) {
        for (const ListenResult& listened : {ListenResult{}, heard, deaf}) {
            const auto record = offlink::judge(kind, "c2l", Role::Listener, 1, report, listened);
            check(record.fields.count("note") || record.status == quillmere::Status::Pass,
                  "a verdict other than pass without a note");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_report(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
