// Any bytes: the walk never reads outside its input, and the output keeps
// its bounds (at most 36 bytes longer; the whole input when nothing was
// stripped) whether built at once or read in blocks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "sdk/files/strip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvanta::files;
  ByteView input(data, size);
  StripPlan plan = plan_strip(input);
  std::vector<std::uint8_t> whole = assemble(plan, input);
  if (whole.size() > size + 36) std::abort();
  if (plan.outcome != StripOutcome::Stripped && whole != std::vector<std::uint8_t>(data, data + size)) std::abort();
  PlanReader reader(plan, input);
  std::vector<std::uint8_t> blocks, buf(13);
  while (std::size_t n = reader.read(buf)) blocks.insert(blocks.end(), buf.begin(), buf.begin() + n);
  if (blocks != whole) std::abort();
  return 0;
}
