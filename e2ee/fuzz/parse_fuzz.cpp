// Feeds arbitrary bytes to every parser of outside input: the codec, MLS
// messages and their parts, the ratchet tree, and SFrame headers and frames.
#include <cstddef>
#include <cstdint>

#include "e2ee/mls/framing.hpp"
#include "e2ee/mls/ratchet_tree.hpp"
#include "e2ee/sframe.hpp"

using namespace orvanta::e2ee;

namespace {

template <class T>
void round_trip(BytesView in) {
  auto v = mls::deserialize<T>(in);
  if (!v) return;
  // A value that decoded must encode to exactly the same bytes.
  if (mls::serialize(*v) != Bytes(in.begin(), in.end())) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  BytesView in(data + 1, size - 1);
  switch (selector % 10) {
    case 0: round_trip<mls::MlsMessage>(in); break;
    case 1: round_trip<mls::Proposal>(in); break;
    case 2: round_trip<mls::Commit>(in); break;
    case 3: round_trip<mls::KeyPackage>(in); break;
    case 4: round_trip<mls::AuthenticatedContent>(in); break;
    case 5: round_trip<mls::GroupSecrets>(in); break;
    case 6: {
      auto t = mls::RatchetTree::decode(in);
      if (t) {
        static const auto cs = *mls::CipherSuite::create(1);
        (void)t->validate_structure();
        (void)t->encode();
        for (std::uint32_t n = 0; n < t->node_count() && n < 64; ++n) (void)t->resolution(n);
        if (t->leaf_count() <= 64) (void)t->verify_parent_hashes(cs);
      }
      break;
    }
    case 7: {
      auto h = sframe::parse_header(in);
      if (h && (sframe::encode_header(h->kid, h->ctr).size() > h->size)) __builtin_trap();
      break;
    }
    case 8: {
      static sframe::Receiver rx = [] {
        sframe::Receiver r(sframe::CipherSuite::AesGcm128Sha256);
        for (std::uint64_t kid = 0; kid < 4; ++kid) (void)r.add_key(kid, Bytes(16, 7));
        return r;
      }();
      (void)rx.unprotect(in, {});
      break;
    }
    case 9: {
      // Private message content through a fixed epoch.
      static const auto cs = *mls::CipherSuite::create(1);
      auto m = mls::deserialize<mls::PrivateMessage>(in);
      if (m) {
        auto tree = mls::SecretTree::create(cs, Bytes(32, 1), 4);
        (void)mls::framing::unprotect_private(cs, *m, *tree, Bytes(32, 2));
      }
      break;
    }
  }
  return 0;
}
