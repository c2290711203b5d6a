// Conversation devices that live in memory, for tests that drive groups
// between several devices without a session: each has its own in-memory
// store, key store, identity and a batch of key packages.
#pragma once

#include <gtest/gtest.h>

#include "client/conversations/conversation_group.hpp"
#include "client/conversations/device.hpp"
#include "sdk/wire/base64.hpp"

namespace orvanta::client::testing {

struct TestDevice {
  ConversationState state;
  std::vector<Bytes> key_packages;  // unclaimed, in generation order

  DeviceInfo info() const {
    return DeviceInfo{state.device, state.user, state.identity.signer.pub, 0, std::nullopt};
  }
  // The next unclaimed key package as a claim reply hands it out.
  ClaimedKeyPackage claim() {
    Bytes kp = key_packages.back();
    key_packages.pop_back();
    return ClaimedKeyPackage{state.user, state.device, std::move(kp)};
  }
  std::uint64_t epoch(ChannelId conversation) const {
    auto g = load_mls_group(state.key_store, state.groups.at(conversation));
    return g ? g->epoch() : ~std::uint64_t{0};
  }
};

inline TestDevice make_device(std::uint64_t user, std::uint64_t device) {
  auto store = open_memory_dm_store();
  EXPECT_TRUE(store.has_value());
  auto id = e2ee::mls::Identity::generate(identity_of(UserId(user)));
  EXPECT_TRUE(id.has_value());
  e2ee::mls::KeyStore ks;
  ks.put_signature_key_pair(id->signer);
  auto kps = generate_key_packages(ks, *id);
  EXPECT_TRUE(kps.has_value());
  Bytes pub = id->signer.pub;
  ConversationState state{std::move(*store), std::move(ks), std::move(*id), std::move(pub), UserId(user),
                          DeviceId(device), {}, {}};
  return TestDevice{std::move(state), std::move(*kps)};
}

inline nlohmann::json device_json(const TestDevice& d) {
  return {{"id", d.state.device.value},
          {"user", d.state.user.value},
          {"signature_key", wire::base64_encode(d.state.identity.signer.pub)},
          {"created_ms", 1}};
}

inline nlohmann::json claim_json(const ClaimedKeyPackage& c) {
  return {{"user", c.user.value}, {"device", c.device.value}, {"key_package", wire::base64_encode(c.key_package)}};
}

}  // namespace orvanta::client::testing
