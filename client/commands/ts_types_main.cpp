// orvanta-ts-types FILE: writes the page's command, reply and error-code
// types (see client/app/ts_types.hpp) to FILE, leaving it untouched when it
// is already current.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "client/commands/reply_types.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: orvanta-ts-types FILE\n");
    return 2;
  }
  const std::string text = orvanta::client::typescript_types(orvanta::client::record_replies());
  {
    std::ifstream in(argv[1], std::ios::binary);
    std::ostringstream current;
    current << in.rdbuf();
    if (in && current.str() == text) return 0;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "orvanta-ts-types: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
