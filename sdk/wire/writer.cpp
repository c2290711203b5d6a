/*
 * Turns a double into JSON text by splitting its shortest scientific form into sign, digits and
 * exponent, then laying the same digits out in plain or exponent notation, depending on where the
 * decimal point falls.
 */
#include "sdk/wire/writer.hpp"

#include <cmath>
#include <system_error>

namespace orvanta::wire {

void append_json_double(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null", 4);
    return;
  }
  // The shortest digits that read back to `v`, as d.ddde±x.
  char sci[32];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view text(sci, static_cast<std::size_t>(r.ptr - sci));
  // Taking the sign from the text, not from `v < 0`, keeps it for negative zero.
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  std::size_t e_at = text.find('e');
  char digits[24];
  int k = 0;
  for (char c : text.substr(0, e_at))
    if (c != '.') digits[k++] = c;
  int exp10 = 0;
  std::string_view exp_text = text.substr(e_at + 1);
  // from_chars accepts a minus but no plus; left in, it would leave exp10 at 0.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  // The value is 0.d1d2...dk times ten to the n.
  const int n = exp10 + 1;
  // Plain notation needs n from -3 to 15: 0.0001 has n = -3, but 0.00001 has n = -4 and becomes
  // 1e-05.
  constexpr int kMinExp = -4, kMaxExp = 15;
  // Whole numbers: 1200 has digits 12 and n = 4, so two zeros follow.
  if (k <= n && n <= kMaxExp) {
    out.append(digits, static_cast<std::size_t>(k));
    out.append(static_cast<std::size_t>(n - k), '0');
    out.append(".0", 2);
  } else if (0 < n && n <= kMaxExp) {
    out.append(digits, static_cast<std::size_t>(n));
    out.push_back('.');
    out.append(digits + n, static_cast<std::size_t>(k - n));
  } else if (kMinExp < n && n <= 0) {
    out.append("0.", 2);
    out.append(static_cast<std::size_t>(-n), '0');
    out.append(digits, static_cast<std::size_t>(k));
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<std::size_t>(k - 1));
    }
    int e = n - 1;
    out.push_back('e');
    out.push_back(e < 0 ? '-' : '+');
    if (e < 0) e = -e;
    if (e < 10) out.push_back('0');
    char eb[8];
    auto er = std::to_chars(eb, eb + sizeof eb, e);
    out.append(eb, er.ptr);
  }
}

}  // namespace orvanta::wire
