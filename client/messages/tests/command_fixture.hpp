// Runs commands through the dispatcher against a scripted test server with
// one registered server entry, and reads back what was sent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/app/dispatcher.hpp"
#include "client/app/tests/answer_recorder.hpp"
#include "client/app/tests/test_support.hpp"
#include "client/instances/instances.hpp"
#include "sdk/api/api_client.hpp"
#include "testkit/testserver/harness/test_server.hpp"

namespace orvanta::client::testing {


class CommandFixture : public ::testing::Test {
 protected:
  static constexpr InstanceId kInstance = 1;

  // Registers the entry for server `kInstance` with a bearer token.
  void connect(const std::string& base_url) {
    auto client = api::new_api_client(base_url);
    ASSERT_TRUE(client);
    client->token = "tok";
    auto& reg = instances_of(*t.app);
    std::lock_guard lock(reg.entries_mu);
    Instance entry;
    entry.client = *client;
    entry.server_url = client->base_url;
    entry.username = "alice";
    entry.id = kInstance;
    reg.insert(std::move(entry));
  }

  std::string call(const std::string& name, Json payload) {
    auto r = std::make_shared<AnswerRecorder>();
    Dispatcher d(*t.app, table, runtime);
    if (!d.invoke(Call{name, std::move(payload), {}, r})) return "not found";
    return r->wait();
  }

  // The one request recorded since the last clear, as "METHOD target body".
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
      std::string line = r["method"].get<std::string>() + " " + r["target"].get<std::string>();
      if (!r["body"].get<std::string>().empty()) line += " " + r["body"].get<std::string>();
      out.push_back(line);
    }
    server.clear_requests();
    return out;
  }

  std::string bearer() {
    for (const auto& r : server.requests())
      for (const auto& h : r["headers"])
        if (h[0] == "Authorization" || h[0] == "authorization") return h[1];
    return "";
  }

  testkit::TestServer server{{.base_path = "/team"}};
  TaskRuntime runtime{2};
  TestApp t;
  std::shared_ptr<CommandTable> table = std::make_shared<CommandTable>(CommandTable::standard());
};

}  // namespace orvanta::client::testing
