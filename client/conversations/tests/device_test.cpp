// The conversation device against the test server: registration with its
// key packages, validation on restart, re-registration of a device that is
// no longer valid, the refill of the key-package pool, and a stored device
// of another server.
#include <gtest/gtest.h>

#include "client/conversations/device.hpp"
#include "client/conversations/tests/conversation_test_support.hpp"
#include "sdk/wire/base64.hpp"
#include "testkit/testserver/harness/test_server.hpp"

namespace orvanta::client {
namespace {

using Json = nlohmann::json;
using testing::LogLines;
using testing::Peek;

// Tests match this text literally against the logged lines, so it must stay identical to the
// warning that ensure_device's path logs.
constexpr const char* kInvalid = "Gespeichertes Gerät für Unterhaltungen ist ungültig, melde ein neues an";

// client_for uses the same id 7 and token tok7, and the identity "7" checked below is that id in
// decimal, so these values have to change together.
Json seed() {
  return {{"users", {{{"id", 7}, {"username", "alice"}, {"password", "pw"}, {"tokens", {"tok7"}}}}}};
}

std::size_t key_package_entries(const std::map<Bytes, Bytes>& entries) {
  std::size_t n = 0;
  const std::string label = "KeyPackage{";
  // The size is compared first so that std::equal never reads past the end of a shorter key. A key
  // made of the label alone is not counted.
  for (const auto& [k, v] : entries) n += k.size() > label.size() && std::equal(label.begin(), label.end(), k.begin());
  return n;
}

// Each call of ensure() opens the store anew on the same database file, so a second call within a
// test stands for a restart of the client. Tests change the saved blob or script the server's
// replies between two such calls and then check the requests, the log and the rows.
class Device : public ::testing::Test {
 public:
  api::ApiClient client_for(testkit::TestServer& s) {
    auto c = api::new_api_client(s.http_url());
    EXPECT_TRUE(c.has_value());
    c->token = "tok7";
    c->user = UserId(7);
    return *c;
  }

  // The account selects both the key within the store and the JSON path, while all accounts share
  // one database file. A store that fails to open comes back as a ConversationError, so tests see
  // it through the same result as a failure of ensure_device.
  Result<ConversationState, ConversationError> ensure(testkit::TestServer& s, const std::string& account = "acc") {
    auto store = open_dm_store(db, tmp.path() / "devices" / (account + ".json"), account);
    if (!store) return unexpected(ConversationError::store(store.error()));
    return testing::run_task(runtime, ensure_device(std::move(*store), client_for(s), UserId(7)));
  }
  Result<ConversationState, ConversationError> ensure() { return ensure(server); }

  // The API requests since the last call, as "METHOD path".
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    for (const auto& r : server.requests(seen_)) {
      out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
      // seen_ keeps the sequence number of the last request read, so the next call starts after
      // it. Tests also call requests() just to discard earlier traffic.
      seen_ = r["seq"].get<std::uint64_t>();
      bodies_.push_back(r["body"].get<std::string>());
    }
    return out;
  }
  // Covers only requests that requests() has already collected, so that must have run first;
  // back() on an empty vector is undefined.
  Json last_body() { return Json::parse(bodies_.back()); }

  // The server's own list of the user's devices.
  Json listed() {
    // A scripted device list would otherwise answer this call instead of the server's own data.
    // Tests therefore have to install their scripts after calling listed() or listed_only().
    server.clear_scripts();
    auto state = testing::run_task(runtime, list_own_devices(client_for(server)));
    EXPECT_TRUE(state.has_value());
    Json out = Json::array();
    for (const auto& d : *state)
      out.push_back({{"id", d.id.value}, {"user", d.user.value}, {"signature_key", wire::base64_encode(d.signature_key)},
                     {"created_ms", d.created_ms}, {"key_packages", d.key_packages ? Json(*d.key_packages) : Json()}});
    // Drops the listing's own request so that it does not show up in a test's next check. Requests
    // not yet read are dropped with it, and last_body() then refers to the listing.
    requests();
    return out;
  }

  // The server's list with only this device: earlier cases of a test leave
  // their devices registered on the same server.
  Json listed_only(DeviceId device) {
    Json out = Json::array();
    for (const auto& d : listed())
      if (d["id"] == device.value) out.push_back(d);
    EXPECT_EQ(out.size(), 1u);
    return out;
  }

  // Reads through a freshly opened store, so the result is what was saved and not what a test
  // still holds in memory. It looks at account "acc" only.
  StoredDevice stored() {
    auto store = open_dm_store(db, tmp.path() / "none.json", "acc");
    auto s = load_account_state(*store);
    EXPECT_TRUE(s.has_value() && s->has_value());
    return **s;
  }
  void store_blob(const Bytes& mls) {
    auto store = open_dm_store(db, tmp.path() / "none.json", "acc");
    // The device id and groups are carried over from the saved row, so only the blob changes.
    StoredDevice s = stored();
    ASSERT_TRUE(write_account_rows(*store, AccountRows{s.device, mls, s.groups, {}}).has_value());
  }

  testing::TempDir tmp;
  // Initialised from tmp, which must therefore stay declared before it.
  std::filesystem::path db = tmp.path() / "state.db";
  TaskRuntime runtime{2};
  testkit::TestServer server{{.seed = seed()}};
  std::uint64_t seen_ = 0;
  std::vector<std::string> bodies_;
};

TEST_F(Device, FirstStartRegistersWithTwentyKeyPackages) {
  LogLines log;
  // Taken before the registration; the lifetime checks below allow five seconds for the time the
  // run takes.
  const std::uint64_t now = e2ee::mls::unix_now();
  auto state = ensure();
  ASSERT_TRUE(state.has_value()) << state.error().text();
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /api/v1/devices", "POST /api/v1/devices"}));
  EXPECT_EQ(log.count(kInvalid), 0u);

  // Has to be read before listed(), whose request would become the last body.
  Json body = last_body();
  ASSERT_EQ(body.size(), 2u);
  const Bytes pub = wire::base64_decode(body["signature_key"].get<std::string>()).value();
  EXPECT_EQ(pub.size(), 32u);
  EXPECT_EQ(pub, state->identity.signer.pub);
  ASSERT_EQ(body["key_packages"].size(), kKeyPackagesPerBatch);
  // A set drops duplicates, so its size equals the batch size only if every package has its own
  // init key.
  std::set<Bytes> init_keys;
  for (const auto& text : body["key_packages"]) {
    auto kp = e2ee::mls::parse_key_package(wire::base64_decode(text.get<std::string>()).value(), now);
    ASSERT_TRUE(kp.has_value()) << kp.error().message;
    EXPECT_EQ(kp->cipher_suite, 0x0001);
    EXPECT_EQ(kp->leaf_node.signature_key, pub);
    EXPECT_EQ(kp->leaf_node.credential.identity, e2ee::to_bytes("7"));
    EXPECT_TRUE(kp->extensions.empty());
    EXPECT_NEAR(static_cast<double>(kp->leaf_node.lifetime.not_before), static_cast<double>(now - 3600), 5.0);
    // 7257600 seconds are 84 days, while the start lies one hour in the past.
    EXPECT_NEAR(static_cast<double>(kp->leaf_node.lifetime.not_after), static_cast<double>(now + 7257600), 5.0);
    init_keys.insert(kp->init_key);
  }
  EXPECT_EQ(init_keys.size(), kKeyPackagesPerBatch);

  Json devices = listed();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["key_packages"], 20);
  EXPECT_EQ(state->device.value, devices[0]["id"].get<std::uint64_t>());
  StoredDevice row = stored();
  EXPECT_EQ(row.device, state->device);
  auto blob = decode_device_blob(row.mls);
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ(blob->identity, e2ee::to_bytes("7"));
  EXPECT_EQ(key_package_entries(blob->entries), kKeyPackagesPerBatch);
}

TEST_F(Device, RestartValidatesInsteadOfRegistering) {
  auto first = ensure();
  ASSERT_TRUE(first.has_value());
  requests();
  // Compared byte for byte after the restart: with 20 packages still on the server no refill is
  // due, so the saved blob must not change.
  const Bytes blob = stored().mls;
  auto again = ensure();
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(requests(), (std::vector<std::string>{"GET /api/v1/devices"}));
  EXPECT_EQ(again->device, first->device);
  EXPECT_EQ(again->identity.signer.pub, first->identity.signer.pub);
  EXPECT_EQ(stored().mls, blob);
}

TEST_F(Device, InvalidStoredDeviceIsReplacedByANewRegistration) {
  struct Case {
    const char* what;
    std::function<void(Device&, Json& listed)> damage;
  };
  // A case damages either the saved blob or the listed JSON, which is then scripted as the
  // server's reply. Each kind of damage must lead to the same result: one warning and a new
  // registration.
  const Case cases[] = {
      {"magic's last byte", [](Device& t, Json&) {
         Bytes b = t.stored().mls;
         b[3] = '0';
         t.store_blob(b);
       }},
      {"one byte appended", [](Device& t, Json&) {
         Bytes b = t.stored().mls;
         b.push_back(0);
         t.store_blob(b);
       }},
      {"identity with a leading zero", [](Device& t, Json&) {
         auto blob = decode_device_blob(t.stored().mls).value();
         // "07" is the same number as "7" but different text, so this fails if the identity is
         // compared by value.
         t.store_blob(encode_device_blob("07", blob.signature_key, blob.entries));
       }},
      {"no key pair under the stored key", [](Device& t, Json&) {
         auto blob = decode_device_blob(t.stored().mls).value();
         // Flipping one bit leaves a key of the right length that no longer matches the key pair
         // among the unchanged entries.
         blob.signature_key[0] ^= 1;
         t.store_blob(encode_device_blob("7", blob.signature_key, blob.entries));
       }},
      {"server lists another signature key", [](Device&, Json& listed) {
         listed[0]["signature_key"] = wire::base64_encode(Bytes(32, 1));
       }},
      {"server no longer lists the device", [](Device&, Json& listed) { listed = Json::array(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.reset();
    // Without the database the next ensure() finds no device and registers a fresh one for this
    // case.
    std::filesystem::remove(db);
    auto first = ensure();
    ASSERT_TRUE(first.has_value());
    Json devices = listed_only(first->device);
    c.damage(*this, devices);
    // Scripted once and only after the damage, since the dump has to contain the changed list.
    server.script({{"method", "GET"}, {"path", "/api/v1/devices"}, {"body", devices.dump()}, {"times", 1}});
    requests();
    // Created after the first registration, so only lines of the restart are counted.
    LogLines log;
    auto again = ensure();
    ASSERT_TRUE(again.has_value()) << again.error().text();
    EXPECT_EQ(log.count("WARN orvanta_client_lib: " + std::string(kInvalid)), 1u);
    EXPECT_EQ(requests(), (std::vector<std::string>{"GET /api/v1/devices", "POST /api/v1/devices"}));
    EXPECT_NE(again->device, first->device);
    EXPECT_NE(again->identity.signer.pub, first->identity.signer.pub);
    EXPECT_EQ(stored().device, again->device);
  }
}

TEST_F(Device, PoolIsRefilledAtTheThreshold) {
  struct Case {
    Json key_packages;  // null member; "absent" leaves it out
    bool refill;
    int upload_status = 0;  // scripted reply of the upload; 0: the server's own
  };
  // The limit lies between 5 and 4: five remaining packages are enough, four trigger an upload. A
  // count that is null or absent is treated like an empty pool.
  const Case cases[] = {
      {5, false}, {4, true}, {0, true}, {nullptr, true}, {"absent", true, 201},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key_packages.dump());
    server.reset();
    std::filesystem::remove(db);
    auto first = ensure();
    ASSERT_TRUE(first.has_value());
    Json devices = listed_only(first->device);
    if (c.key_packages == "absent") {
      devices[0].erase("key_packages");
    } else {
      devices[0]["key_packages"] = c.key_packages;
    }
    server.script({{"method", "GET"}, {"path", "/api/v1/devices"}, {"body", devices.dump()}, {"times", 1}});
    if (c.upload_status)
      server.script({{"method", "POST"}, {"path", "/api/v1/devices/*"}, {"status", c.upload_status},
                     {"body", R"({"accepted":20})"}});
    requests();
    auto state = ensure();
    ASSERT_TRUE(state.has_value()) << state.error().text();
    const std::string upload = "POST /api/v1/devices/" + std::to_string(state->device.value) + "/key-packages";
    if (!c.refill) {
      EXPECT_EQ(requests(), (std::vector<std::string>{"GET /api/v1/devices"}));
      continue;
    }
    EXPECT_EQ(requests(), (std::vector<std::string>{"GET /api/v1/devices", upload}));
    EXPECT_EQ(last_body()["key_packages"].size(), kKeyPackagesPerBatch);
    // A refill adds to the old entries instead of replacing them: 20 + 20 = 40. Packages handed
    // out earlier still need their private keys.
    EXPECT_EQ(key_package_entries(decode_device_blob(stored().mls)->entries), 2 * kKeyPackagesPerBatch);
    // The scripted list changed only the reply, so the server really holds 20 + 20. With a
    // scripted upload reply its own count says nothing and is not checked.
    if (!c.upload_status) EXPECT_EQ(listed_only(state->device)[0]["key_packages"], 40);
  }
}

TEST_F(Device, FailedUploadLeavesTheNewKeyPackagesSaved) {
  ASSERT_TRUE(ensure().has_value());
  Json devices = listed();
  devices[0]["key_packages"] = 0;
  server.script({{"method", "GET"}, {"path", "/api/v1/devices"}, {"body", devices.dump()}});
  server.script({{"method", "POST"}, {"path", "/api/v1/devices/*"}, {"status", 500}});
  auto state = ensure();
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error().kind(), ConversationError::Kind::Client);
  // 40 entries despite the status 500 show that the new packages are saved before the upload. In
  // the reverse order a crash could leave the server handing out packages whose private keys are
  // lost.
  EXPECT_EQ(key_package_entries(decode_device_blob(stored().mls)->entries), 2 * kKeyPackagesPerBatch);
}

TEST_F(Device, FailuresBeforeAnyStateAreClientErrors) {
  struct Case {
    const char* path;
    int status;
    api::ClientError::Kind kind;
  };
  const Case cases[] = {
      {"/api/v1/devices", 404, api::ClientError::Kind::MissingEndpoint},  // GET /devices missing
      {"/api/v1/devices", 204, api::ClientError::Kind::UnexpectedResponse},
  };
  for (const auto& c : cases) {
    server.reset();
    server.script({{"path", c.path}, {"status", c.status}});
    auto state = ensure();
    ASSERT_FALSE(state.has_value());
    EXPECT_EQ(state.error().kind(), ConversationError::Kind::Client);
    EXPECT_EQ(state.error().client_error()->kind(), c.kind) << state.error().text();
    // The file check must come first, because opening a Peek would create a missing database.
    // Either no file or an empty table is accepted.
    EXPECT_FALSE(std::filesystem::exists(db) && Peek(db).one("SELECT count(*) FROM dm_devices") != "0");
  }
}

TEST_F(Device, RegistrationAnsweredWithoutBodyIsAFailureAndSavesNothing) {
  // Only the POST is scripted, so the device list before it is still answered normally.
  server.script({{"method", "POST"}, {"path", "/api/v1/devices"}, {"status", 204}});
  auto state = ensure();
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error().text(), "unerwartete Antwort vom Server: leere Antwort");
  EXPECT_EQ(Peek(db).one("SELECT count(*) FROM dm_devices"), "0");
}

TEST_F(Device, DeviceOfAnotherServerUnderTheSameKeyIsNeitherUsedNorReplaced) {
  // Seeded alike, so the token is valid on both servers and the URL is what tells them apart.
  testkit::TestServer other{{.seed = seed()}};
  auto first = ensure(server, "shared");
  ASSERT_TRUE(first.has_value());
  // hex() is needed because rows() shows a blob only by its length, which would hide changed
  // bytes.
  const auto before = Peek(db).rows("SELECT device, hex(mls) FROM dm_devices");
  LogLines log;
  auto state = ensure(other, "shared");
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error().kind(), ConversationError::Kind::Store);
  EXPECT_EQ(log.count("gehört zu " + server.http_url() + ", nicht zu " + other.http_url()), 1u);
  // Nothing may be registered or uploaded at the other server; reading is allowed.
  for (const auto& r : other.requests()) EXPECT_EQ(r["method"], "GET") << r.dump();
  EXPECT_EQ(Peek(db).rows("SELECT device, hex(mls) FROM dm_devices"), before);
  // The first server still finds its device.
  auto back = ensure(server, "shared");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->device, first->device);
}

TEST_F(Device, ExpiredKeyPackagesArePrunedAtStart) {
  ASSERT_TRUE(ensure().has_value());
  auto blob = decode_device_blob(stored().mls).value();
  e2ee::mls::KeyStore ks;
  // Starts from the saved entries and the stored signer, so the extra package joins the existing
  // 20 under the same identity.
  ks.replace_all(blob.entries);
  auto signer = ks.signature_key_pair(blob.signature_key).value();
  e2ee::mls::Identity id{e2ee::mls::Credential::basic(blob.identity), signer};
  // With the 84-day lifetime checked in the first test, a package made 90 days ago ran out about
  // six days ago.
  const std::uint64_t ninety_days_ago = e2ee::mls::unix_now() - 90 * 86400;
  ASSERT_TRUE(e2ee::mls::generate_key_package(ks, id, e2ee::mls::kSuiteX25519Aes128Sha256Ed25519, ninety_days_ago));
  store_blob(encode_device_blob("7", blob.signature_key, ks.entries()));
  // Confirms that 21 entries are saved; otherwise the 20 found after the restart would prove
  // nothing.
  ASSERT_EQ(key_package_entries(decode_device_blob(stored().mls)->entries), kKeyPackagesPerBatch + 1);

  auto state = ensure();
  ASSERT_TRUE(state.has_value()) << state.error().text();
  // The expired entry must be gone from memory as well as from the saved blob. The server still
  // lists 20 packages, so no refill distorts the count.
  EXPECT_EQ(key_package_entries(state->key_store.entries()), kKeyPackagesPerBatch);
  EXPECT_EQ(key_package_entries(decode_device_blob(stored().mls)->entries), kKeyPackagesPerBatch);
}

}  // namespace
}  // namespace orvanta::client
