// orvanta-wire: a developer tool around the wire decoders.
//
//   orvanta-wire decode TYPE [--buffered]   read one JSON document from
//       standard input and decode it as TYPE (direct path, or buffered path
//       with --buffered). Success: the one-line diagnostic form on standard
//       output, exit 0. Failure: the failure text with its position on
//       standard output, exit 1.
//   orvanta-wire types                      list the known TYPE names.
//   orvanta-wire view --user N              replay gateway frames (JSON lines)
//       from standard input and print the server view for user N.
// Usage errors exit with 2.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "client/view/view_tool.hpp"
#include "testkit/wire/types.hpp"

namespace {

int usage() {
  std::cerr << "usage: orvanta-wire decode TYPE [--buffered] < document.json\n"
               "       orvanta-wire view --user N < frames.jsonl\n"
               "       orvanta-wire types\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using orvanta::testkit::decodable_types;
  if (argc < 2) return usage();
  std::string command = argv[1];
  if (command == "types" && argc == 2) {
    for (const auto& [name, fn] : decodable_types()) std::cout << name << '\n';
    return 0;
  }
  if (command == "view") {
    std::vector<std::string_view> rest(argv + 2, argv + argc);
    return orvanta::run_view_tool(rest, std::cin, std::cout, std::cerr);
  }
  if (command != "decode" || argc < 3 || argc > 4) return usage();
  bool buffered = false;
  if (argc == 4) {
    if (std::string(argv[3]) != "--buffered") return usage();
    buffered = true;
  }
  auto it = decodable_types().find(std::string_view(argv[2]));
  if (it == decodable_types().end()) {
    std::cerr << "orvanta-wire: unknown type " << argv[2] << " (see: orvanta-wire types)\n";
    return 2;
  }
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto outcome = it->second(input, buffered);
  std::cout << outcome.text << '\n';
  return outcome.ok ? 0 : 1;
}
