// Feeds arbitrary bytes to a member of a small group (as an incoming message
// under both handshake policies), to the saved-state loader and to the key
// package reader. A message that fails must leave the group unchanged.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "e2ee/mls/group.hpp"

using namespace orvanta::e2ee;
using namespace orvanta::e2ee::mls;

namespace {

struct Pair {
  std::optional<Group> receiver;
  Bytes saved;
};

Pair make(const GroupConfig& cfg) {
  auto a = *Identity::generate(to_bytes("1"));
  auto b = *Identity::generate(to_bytes("2"));
  KeyStore store;
  auto kp = *generate_key_package(store, b, cfg.cipher_suite);
  auto g = *Group::create(a, to_bytes("fuzz"), cfg);
  auto out = *g.commit({kp}, {});
  (void)g.merge_pending_commit();
  Pair p;
  p.receiver = std::move(*Group::join(store, b, std::get<Welcome>(out.welcome->body), cfg));
  p.saved = p.receiver->save();
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Pair priv = make(GroupConfig::conversation());
  static Pair pub = make(GroupConfig::voice());
  if (size == 0) return 0;
  BytesView in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
    case 1: {
      Pair& p = data[0] % 4 == 0 ? priv : pub;
      auto r = p.receiver->process(in);
      if (!r && p.receiver->save() != p.saved) __builtin_trap();
      if (r) p.saved = p.receiver->save();
      break;
    }
    case 2: {
      auto g = Group::load(in);
      if (g) (void)g->save();
      break;
    }
    case 3: (void)parse_key_package(in); break;
  }
  return 0;
}
