// Writes to a conversation store without end, for the test that kills it
// at random points. After each completed step it writes the step's number
// and a line break to standard output.
//
//   store_churn save <state.db>
//     step n saves device n with n % 7 + 1 groups whose ids are n's eight
//     bytes, and the text "text n" for message n;
//   store_churn register <state.db> <base url> <token> <user>
//     step n registers a new device for the account "acc-n".
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "client/conversations/device.hpp"

using namespace orvanta;
using namespace orvanta::client;

namespace {

using Bytes = client::Bytes;

void report(std::uint64_t step) {
  std::string line = std::to_string(step) + "\n";
  (void)!::write(1, line.data(), line.size());
}

Bytes eight_bytes(std::uint64_t n) {
  Bytes out;
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  return out;
}

int save_loop(const std::string& db) {
  auto store = open_dm_store(db, db + ".none", "acc");
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().c_str());
    return 1;
  }
  auto id = e2ee::mls::Identity::generate(e2ee::to_bytes("7"));
  e2ee::mls::KeyStore ks;
  ks.put_signature_key_pair(id->signer);
  Bytes pub = id->signer.pub;
  ConversationState state{std::move(*store), std::move(ks), std::move(*id), pub, UserId(7), DeviceId(0), {}, {}};
  for (std::uint64_t n = 1;; ++n) {
    state.device = DeviceId(n);
    state.groups.clear();
    for (std::uint64_t c = 1; c <= n % 7 + 1; ++c) state.groups[ChannelId(c)] = eight_bytes(n);
    state.pending[MessageId(n)] = "text " + std::to_string(n);
    // A key store that grows keeps the blob large enough to span pages.
    state.key_store.put(eight_bytes(n), Bytes(512, static_cast<std::uint8_t>(n)));
    auto saved = save_account_state(state);
    if (!saved) {
      std::fprintf(stderr, "%s\n", saved.error().text().c_str());
      return 1;
    }
    report(n);
  }
}

int register_loop(const std::string& db, const std::string& url, const std::string& token, std::uint64_t user) {
  TaskRuntime runtime(1);
  auto client = api::new_api_client(url);
  if (!client) return 1;
  client->token = token;
  client->user = UserId(user);
  for (std::uint64_t n = 1;; ++n) {
    const std::string account = "acc-" + std::to_string(n);
    auto store = open_dm_store(db, db + ".none", account);
    if (!store) {
      std::fprintf(stderr, "%s\n", store.error().c_str());
      return 1;
    }
    std::optional<std::string> failure;
    DmStore opened = std::move(*store);
    boost::asio::co_spawn(
        runtime.executor(),
        [&]() -> Task<void> {
          auto state = co_await ensure_device(std::move(opened), *client, UserId(user));
          if (!state) failure = state.error().text();
        },
        boost::asio::use_future)
        .get();
    if (failure) {
      std::fprintf(stderr, "%s\n", failure->c_str());
      return 1;
    }
    report(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "save") == 0) return save_loop(argv[2]);
  if (argc == 6 && std::strcmp(argv[1], "register") == 0)
    return register_loop(argv[2], argv[3], argv[4], std::stoull(argv[5]));
  std::fprintf(stderr, "usage: store_churn save DB | register DB URL TOKEN USER\n");
  return 2;
}
