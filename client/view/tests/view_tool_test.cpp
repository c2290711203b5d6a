// The view command: frames in, one view out; bad lines are skipped, bad
// usage and a missing first snapshot are refused.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "client/view/view_tool.hpp"
#include "testkit/command_output.hpp"

namespace orvanta {
namespace {

// The macro gives the source tree's path at compile time, so fixtures are found from whatever
// directory the test runs in, and an updated golden file lands back in the sources.
const std::string kDir = std::string(ORVANTA_SOURCE_DIR) + "/client/view/tests/";

struct ToolRun {
  int code;
  std::string out, err;
};

// The views in `args` are not copied, so their text has to outlive the call; the string literals
// used here do.
ToolRun run(std::vector<std::string_view> args, const std::string& input) {
  std::istringstream in(input);
  std::ostringstream out, err;
  int code = run_view_tool(args, in, out, err);
  return {code, out.str(), err.str()};
}

using testkit::read_file;

TEST(ViewTool, ReplaysFramesAndPrintsTheView) {
  ToolRun r = run({"--user", "2"}, read_file(kDir + "fixtures/view_tool_frames.jsonl"));
  EXPECT_EQ(r.code, 0) << r.err;
  // The variable counts as set even when its value is empty. The temporary stream closes at the
  // end of the statement, so the comparison below reads back what was just written and cannot
  // catch a change in such a run.
  if (std::getenv("ORVANTA_UPDATE_GOLDEN") != nullptr)
    std::ofstream(kDir + "golden/view_tool.json", std::ios::binary) << r.out;
  EXPECT_EQ(r.out, read_file(kDir + "golden/view_tool.json"));
  // The undecodable event on line 6 is reported and skipped.
  EXPECT_NE(r.err.find("Zeile 6: Gateway: unlesbare Nachricht: "), std::string::npos) << r.err;
}

TEST(ViewTool, ResyncReplacesTheState) {
  // The last frame has no newline after it, which also covers input ending in mid-line.
  std::string frames =
      R"({"op":"ready","d":{"user":1,"snapshot":{"name":"A","owner":1,"roles":[],"categories":[],"channels":[],"members":[],"voice_states":[]}}})"
      "\n"
      R"({"op":"resync","d":{"snapshot":{"name":"B","owner":9,"roles":[],"categories":[],"channels":[],"members":[],"voice_states":[]}}})";
  ToolRun r = run({"--user", "1"}, frames);
  EXPECT_EQ(r.code, 0);
  // The 34 characters compared reach just past the owner, so name "B" and owner 9 must both come
  // from the second snapshot, while the permissions that follow are left unchecked.
  EXPECT_EQ(r.out.substr(0, 34), R"({"me":1,"name":"B","owner":9,"perm)");
}

TEST(ViewTool, Refusals) {
  // Code 2 cases fail on the arguments alone; 18446744073709551616 is one above the largest 64-bit
  // value. Code 1 cases have a valid user but no snapshot first.
  struct Case {
    std::vector<std::string_view> args;
    std::string input;
    int code;
  } cases[] = {
      {{}, "", 2},
      {{"--user"}, "", 2},
      {{"--user", "x1"}, "", 2},
      {{"--user", "-1"}, "", 2},
      {{"--user", "18446744073709551616"}, "", 2},
      {{"--user", "1", "extra"}, "", 2},
      {{"--user", "1"}, "", 1},
      {{"--user", "1"}, "{\"op\":\"heartbeat_ack\"}\n", 1},
      {{"--user", "1"}, "not json\n", 1},
  };
  for (const auto& c : cases) {
    ToolRun r = run(c.args, c.input);
    EXPECT_EQ(r.code, c.code) << c.input;
    EXPECT_TRUE(r.out.empty());
    EXPECT_FALSE(r.err.empty());
  }
}

}  // namespace
}  // namespace orvanta
