/*
 * Feeds events to a `Json` printer over a recording `Lines` and compares the whole list of
 * recorded lines, so a missing, extra or reordered line fails as well as a wrong one. The expected
 * strings also fix the order of the keys.
 */
#include "src/printers/json.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace skarvel::printers {
namespace {

// Keeps what it is given in one list, in order. The "err: " prefix and the "tool" entry make a
// call to the wrong method show up in the comparison.
struct Kept final : Lines {
  void out(std::string_view line) override { said.emplace_back(line); }
  void err(std::string_view line) override { said.emplace_back("err: " + std::string(line)); }
  void tool() override { said.emplace_back("tool"); }
  std::vector<std::string> said;
};

// Every event is one line on standard output, stamped with the target it belongs to; a tool
// started without being shown says nothing, and what is not UTF-8 cannot break a line.
TEST(JsonPrinter, OneLinePerEventStampedWithItsTarget) {
  Kept kept;
  Json json(kept);
  EXPECT_EQ(json.tools(), events::Tools::events);
  // Comes before a `TargetStarted`, so its line must have no "target" key.
  json.report(events::Warning{"before any target"});
  json.report(events::TargetStarted{"nas", "backup@nas"});
  json.report(events::ToolStarted{{"rsync", "-a", "a b"}});
  // The `false` is `shown`: this event must add no line to the expected list.
  json.report(events::ToolStarted{{"ssh", "nas"}, false});
  // The byte 0xff cannot occur in UTF-8; the expected line holds U+FFFD, the bytes ef bf bd, in
  // its place.
  json.report(events::ToolOutput{events::Stream::err, "bad \xff byte"});
  json.report(events::Progress{.bytes = 10, .percent = 5});
  json.report(events::Pruned{{"k1", "k2"}, {"d1"}});
  json.report(events::TargetDone{.ok = false, .error = "rsync failed (exit 23)", .seconds = 1.5});
  json.report(events::TargetStarted{"usb", "local /media/usb/usb"});
  json.report(events::SnapshotMade{"2024-03-07T21-05-09", true});

  // The "done" line uses the delimiter `j` because its text contains a closing parenthesis
  // followed by a quote, which would end a plain raw string early.
  const std::vector<std::string> expected{
      R"({"type":"warning","message":"before any target"})",
      R"({"type":"target","target":"nas","label":"backup@nas"})",
      R"({"type":"command","target":"nas","argv":["rsync","-a","a b"]})",
      "{\"type\":\"output\",\"target\":\"nas\",\"stream\":\"stderr\",\"line\":\"bad \xef\xbf\xbd "
      "byte\"}",
      R"({"type":"progress","target":"nas","bytes":10,"total":null,"files":null,"percent":5})",
      R"({"type":"pruned","target":"nas","kept":2,"deleted":["d1"]})",
      R"j({"type":"done","target":"nas","ok":false,"error":"rsync failed (exit 23)","seconds":1.5,)j"
      R"j("files":null,"bytes_sent":null,"bytes_copied":null,"step":"work"})j",
      R"({"type":"target","target":"usb","label":"local /media/usb/usb"})",
      R"({"type":"snapshot","target":"usb","name":"2024-03-07T21-05-09","latest":true})",
  };
  EXPECT_EQ(kept.said, expected);
  // Checks each line by itself as a complete JSON text, apart from the exact wording above.
  for (const auto& line : kept.said) {
    EXPECT_TRUE(nlohmann::json::accept(line)) << line;
  }
}

// A hook's start and end: its exit status is null when a signal ended it.
TEST(JsonPrinter, HookEvents) {
  Kept kept;
  Json json(kept);
  json.report(events::TargetStarted{"nas", "backup@nas"});
  json.report(events::HookStarted{events::HookPoint::before, "pg_dump -f \"a b\" app"});
  // Sets no `code`, and the expected "exit" is null; the second hook sets 0 and must print 0. The
  // whole number 2 prints as 2.0 because the seconds are floating point.
  json.report(events::HookDone{.point = events::HookPoint::before,
                               .command = "sleep 99",
                               .timed_out = true,
                               .seconds = 2,
                               .error = "before hook 'sleep 99' did not end within 2s and was "
                                        "stopped"});
  json.report(events::HookDone{
      .point = events::HookPoint::after, .command = "true", .ok = true, .code = 0, .seconds = 0.5});
  const std::vector<std::string> expected{
      R"({"type":"target","target":"nas","label":"backup@nas"})",
      R"({"type":"hook","target":"nas","when":"before","command":"pg_dump -f \"a b\" app"})",
      R"({"type":"hook_done","target":"nas","when":"before","command":"sleep 99","ok":false,)"
      R"("exit":null,"timed_out":true,"seconds":2.0,"error":"before hook 'sleep 99' did not end )"
      R"(within 2s and was stopped"})",
      R"({"type":"hook_done","target":"nas","when":"after","command":"true","ok":true,"exit":0,)"
      R"("timed_out":false,"seconds":0.5,"error":null})",
  };
  EXPECT_EQ(kept.said, expected);
}

} // namespace
} // namespace skarvel::printers
