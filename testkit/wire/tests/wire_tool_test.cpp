/*
 * Runs the built orvanta-wire binary through the shell to check its exit status and output, and
 * checks the type table directly in the test process. run_tool hands the input over in a file and
 * captures standard output alone, so messages on standard error are not compared. Its calls share
 * one input path and must not overlap.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>

#include "testkit/wire/types.hpp"

namespace orvanta::testkit {
namespace {

struct Run {
  int status;
  std::string out;
};

Run run_tool(const std::string& args, const std::string& input) {
  std::string in_path = std::string(ORVANTA_BINARY_DIR) + "/wire_tool_input.json";
  {
    // The inner scope closes the stream, which flushes the document before the shell opens it.
    std::ofstream f(in_path, std::ios::binary);
    f << input;
  }
  std::string cmd = std::string(ORVANTA_BINARY_DIR) + "/bin/orvanta-wire " + args + " < " + in_path;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int status = pclose(p);
  // pclose returns a wait status; WEXITSTATUS extracts the exit code from it.
  return {WEXITSTATUS(status), out};
}

TEST(TestkitWireTool, DecodesAndPrintsTheDiagnosticForm) {
  auto ok = run_tool("decode Color", "\"#ABCDEF\"");
  EXPECT_EQ(ok.status, 0);
  // The hex pairs AB, CD and EF are 171, 205 and 239.
  EXPECT_EQ(ok.out, "Color { r: 171, g: 205, b: 239 }\n");
  auto bad = run_tool("decode Category", "{\"id\": 1}");
  EXPECT_EQ(bad.status, 1);
  // Column 9 is the closing brace, where the object ends without a name.
  EXPECT_EQ(bad.out, "missing field `name` at line 1 column 9\n");
  auto buffered = run_tool("decode OverrideTarget --buffered", "[1, 5]");
  EXPECT_EQ(buffered.status, 0);
  EXPECT_EQ(buffered.out, "Role(RoleId(5))\n");
  EXPECT_EQ(run_tool("decode NoSuchType", "{}").status, 2);
  EXPECT_EQ(run_tool("", "").status, 2);
}

TEST(TestkitWireTool, RegistryNamesEveryRecordType) {
  for (const char* name : {"Color", "EmojiRef", "Permissions", "Role", "Snapshot", "ChannelInfo", "MemberInfo",
                           "VoiceStateEntry", "ServerSettings", "Invite", "CreatedInvite", "Ban", "Emoji", "FileMeta",
                           "FileUsage", "Attachment", "MessageBody", "Conversation"}) {
    EXPECT_TRUE(decodable_types().count(name)) << name;
  }
}

}  // namespace
}  // namespace orvanta::testkit
