// The page's access list for the shell's own facilities ("plugin:<facility>|
// <operation>" calls): the grant list of the program's single capability,
// fixed at build time. The program's backend commands are not governed by it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::platform::webkit {

struct GrantEntry {
  bool local_only = true;                  // only the program's own page
  std::vector<std::string> windows;        // window label patterns ("main")
};

class AccessList {
 public:
  // The grants of window "main": 103 operation keys.
  static AccessList standard();

  // Whether a call of `key` ("plugin:window|minimize") from a page in window
  // `window_label` is admitted; `local` tells whether the calling content is
  // the program's own page.
  bool admits(std::string_view key, std::string_view window_label, bool local) const;

  std::size_t size() const { return grants_.size(); }
  const std::vector<GrantEntry>* entries(std::string_view key) const;

 private:
  std::map<std::string, std::vector<GrantEntry>, std::less<>> grants_;
};

// The opener's scope: only these links are handed to the desktop's default
// handler.
bool opener_url_allowed(std::string_view url);

// Whether a label matches a window pattern ("*" any run, "?" one character).
bool label_matches(std::string_view pattern, std::string_view label);

}  // namespace orvanta::platform::webkit
