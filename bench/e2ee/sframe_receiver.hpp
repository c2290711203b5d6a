// The SFrame receiver the benchmarks open frames with: the AES-128-GCM
// suite, one key under the id the benchmarks' frames carry.
#pragma once

#include <memory>

#include "e2ee/sframe.hpp"

namespace orvanta::bench {

inline constexpr std::uint64_t kFrameKeyId = 0x20015;

inline std::unique_ptr<e2ee::sframe::Receiver> receiver(e2ee::BytesView base_key) {
  auto rx = std::make_unique<e2ee::sframe::Receiver>(e2ee::sframe::CipherSuite::AesGcm128Sha256);
  (void)rx->add_key(kFrameKeyId, base_key);
  return rx;
}

}  // namespace orvanta::bench
