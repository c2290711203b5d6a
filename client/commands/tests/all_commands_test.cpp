#include "client/commands/all_commands.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace orvanta::client {
namespace {

// Every command of the list reaches a body in the program: a command added
// to the list without one, or a body registered under a name or mode the list
// does not have, fails here.
TEST(AllCommands, EveryListedCommandHasABody) {
  CommandTable table = CommandTable::standard();
  ASSERT_NO_THROW(register_all_commands(table));
  EXPECT_EQ(table.refused(), std::vector<std::string>{});
  EXPECT_EQ(table.without_body(), std::vector<std::string>{});
  EXPECT_EQ(table.commands().size(), std::size(kCommands));
}

TEST(AllCommands, ARefusedRegistrationStopsTheStart) {
  CommandTable table = CommandTable::standard();
  register_all_commands(table);
  table.bind_sync("no_such_command", [](Invocation&) -> CommandResult { return null_result(); });
  table.bind_reader("restore", "instance", readers::u32());
  try {
    require_registered(table);
    FAIL() << "refused registrations were accepted";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "command registrations refused: no_such_command, restore.instance");
  }
}

}  // namespace
}  // namespace orvanta::client
