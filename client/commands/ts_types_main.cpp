// orvanta-ts-types TYPES LISTS: writes the page's command, reply and
// error-code types (see client/app/ts_types.hpp) to TYPES and the page's
// copies of the value lists (see client/app/ts_lists.hpp) to LISTS, leaving a
// file untouched when it is already current. `orvanta-ts-types --check`
// writes nothing. Either fails, naming it, on a reply or event payload that
// no record declares.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "client/app/ts_lists.hpp"
#include "client/commands/reply_types.hpp"

namespace {

bool write_if_changed(const char* path, const std::string& text) {
  {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream current;
    current << in.rdbuf();
    if (in && current.str() == text) return true;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "orvanta-ts-types: cannot write %s\n", path);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool check = argc == 2 && std::string(argv[1]) == "--check";
  if (argc != 3 && !check) {
    std::fprintf(stderr, "usage: orvanta-ts-types TYPES LISTS | --check\n");
    return 2;
  }
  auto text = orvanta::client::typescript_types(orvanta::client::record_replies());
  if (!text) {
    std::fprintf(stderr, "orvanta-ts-types: %s\n", text.error().c_str());
    return 1;
  }
  if (check) return 0;
  const bool types = write_if_changed(argv[1], *text);
  const bool lists = write_if_changed(argv[2], orvanta::client::typescript_lists());
  return types && lists ? 0 : 1;
}
