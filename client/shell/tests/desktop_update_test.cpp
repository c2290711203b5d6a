// The page's update flow on a desktop: an update is installed only when it
// is signed for the version the server announced, and an endpoint over plain
// HTTP is refused. Runs the probe like the other desktop tests
// (desktop_fixture.hpp).
#include "client/shell/tests/desktop_fixture.hpp"

namespace {

// A small HTTPS server for the update tests: serves a folder on loopback with
// a certificate made for the test; its certificate is the extra trusted root
// the probe's updater gets.
class UpdateServer {
 public:
  explicit UpdateServer(const fs::path& dir) : www(dir / "www"), cert(dir / "cert.pem") {
    fs::create_directories(www);
    const fs::path key = dir / "key.pem";
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1"
                      " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                      key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return;
    const fs::path script = dir / "serve.py";
    write_file(script,
               "import http.server, ssl, sys, os\n"
               "os.chdir(sys.argv[1])\n"
               "class Quiet(http.server.SimpleHTTPRequestHandler):\n"
               "    def log_message(self, *a): pass\n"
               "srv = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Quiet)\n"
               "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
               "ctx.load_cert_chain(sys.argv[2], sys.argv[3])\n"
               "srv.socket = ctx.wrap_socket(srv.socket, server_side=True)\n"
               "print(srv.server_address[1], flush=True)\n"
               "srv.serve_forever()\n");
    const fs::path port_file = dir / "port";
    server_ = std::make_unique<Child>(
        std::vector<std::string>{kPython, script.string(), www.string(), cert.string(), key.string()},
        std::vector<std::pair<std::string, std::string>>{}, port_file);
    eventually([&] { return read_file(port_file).find('\n') != std::string::npos; }, 10s);
    port = std::atoi(read_file(port_file).c_str());
  }
  std::string url(const std::string& file) const {
    return "https://127.0.0.1:" + std::to_string(port) + "/" + file;
  }
  // latest.json announcing `version` with the package `file` and `signature`.
  void announce(const std::string& version, const std::string& package_url, const std::string& signature) {
    namespace up = orvanta::client::updater;
    json m{{"version", version}, {"notes", "Neu"}, {"pub_date", "2026-12-01T00:00:00Z"},
           {"platforms", {{up::current_target(), {{"url", package_url}, {"signature", signature}}}}}};
    write_file(www / "latest.json", m.dump());
  }

  fs::path www, cert;
  int port = 0;

 private:
  std::unique_ptr<Child> server_;
};

// Checks from the page, then downloads and installs with progress on a
// channel; answers {check, install, events}.
const char* kUpdateScript = R"JS(
  const checked = await shell.invoke('plugin:updater|check', '{}');
  const check = checked.ok ? JSON.parse(checked.json) : { error: JSON.parse(checked.json) };
  if (!checked.ok || check === null) { report({ check }); return; }
  const events = [];
  const channel = shell.createChannel((index, message) => events.push(JSON.parse(message)));
  const done = await shell.invoke('plugin:updater|download_and_install',
    JSON.stringify({ rid: check.rid, onEvent: '__CHANNEL__:' + channel.id }));
  const install = done.ok ? JSON.parse(done.json) : { error: JSON.parse(done.json) };
  for (let i = 0; i < 50 && done.ok && !events.some((e) => e.event === 'Finished'); i++) {
    await new Promise((r) => setTimeout(r, 100));
  }
  const closed = await shell.invoke('plugin:resources|close', JSON.stringify({ rid: check.rid }));
  const again = await shell.invoke('plugin:resources|close', JSON.stringify({ rid: check.rid }));
  report({ check, install, events, closed: closed.ok, closedAgain: again.ok });
)JS";

TEST_F(DesktopTest, UpdatesFromThePageAreInstalledOnlyWhenSignedForTheAnnouncedVersion) {
  namespace ut = orvanta::client::updater::testing;
  if (!ut::have_minisign()) GTEST_SKIP() << "minisign missing";
  if (capture("command -v openssl").empty()) GTEST_SKIP() << "openssl missing";
  ut::KeyPair keys;
  ASSERT_TRUE(keys.ok);
  UpdateServer server(home_.root);
  ASSERT_GT(server.port, 0) << "no update server";

  std::string package(300 * 1024, '\0');
  for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>((i * 131) >> 3);
  write_file(server.www / "good.bin", package);
  std::string tampered = package;
  tampered[1000] ^= 1;
  write_file(server.www / "tampered.bin", tampered);
  const std::string signature = ut::base64(keys.sign(package, "version:0.5.0", false));
  const std::string legacy = keys.sign(package, "version:0.5.1", true);
  const std::string other_version = ut::base64(keys.sign(package, "version:0.6.0", false));

  const fs::path installed = home_.root / "installed/orvanta";
  fs::create_directories(installed.parent_path());
  const json config{{"endpoints", {server.url("latest.json")}}, {"pubkey", keys.build_key()}};
  Program app(home_, bus_->address(), {},
              {{"ORVANTA_PROBE_UPDATER_CONFIG", config.dump()},
               {"ORVANTA_PROBE_UPDATER_ROOT", server.cert.string()},
               {"ORVANTA_PROBE_UPDATER_INSTALL", installed.string()}});
  ASSERT_TRUE(app.ready()) << app.output();
  ASSERT_TRUE(app.page_loaded()) << app.output();
  EXPECT_EQ(app.call("updates_configured")["value"], true);

  // Nothing newer: the check answers null.
  server.announce("0.4.0", server.url("good.bin"), signature);
  EXPECT_EQ(app.page("report(JSON.parse((await shell.invoke('plugin:updater|check', '{}')).json));"), nullptr);

  // A package signed for the announced version is installed, with progress.
  server.announce("0.5.0", server.url("good.bin"), signature);
  json r = app.page(kUpdateScript);
  ASSERT_TRUE(r.is_object()) << app.output();
  EXPECT_EQ(r["check"]["version"], "0.5.0") << r.dump();
  EXPECT_EQ(r["check"]["currentVersion"], "0.4.0");
  EXPECT_TRUE(r["check"]["rid"].is_number_unsigned());
  EXPECT_EQ(r["install"], nullptr) << r.dump();
  ASSERT_GE(r["events"].size(), 3u) << r.dump();
  EXPECT_EQ(r["events"].front(), (json{{"event", "Started"}, {"data", {{"contentLength", package.size()}}}}));
  EXPECT_EQ(r["events"].back(), (json{{"event", "Finished"}}));
  std::size_t received = 0;
  for (const auto& e : r["events"])
    if (e["event"] == "Progress") received += e["data"]["chunkLength"].get<std::size_t>();
  EXPECT_EQ(received, package.size());
  EXPECT_EQ(r["closed"], true);
  EXPECT_EQ(r["closedAgain"], false);
  EXPECT_EQ(read_file(installed), package);
  EXPECT_TRUE((fs::status(installed).permissions() & fs::perms::owner_exec) != fs::perms::none);

  // The other kind of signature (legacy, over the data itself) is accepted too.
  fs::remove(installed);
  server.announce("0.5.1", server.url("good.bin"), legacy);
  r = app.page(kUpdateScript);
  EXPECT_EQ(r["install"], nullptr) << r.dump();
  EXPECT_EQ(read_file(installed), package);

  // Refused, and nothing installed: a tampered package, a signature made for
  // another version than the announced one, a package address over http.
  struct Refusal {
    const char* what;
    std::string url, signature, error_part;
  };
  const std::vector<Refusal> refusals = {
      {"tampered package", server.url("tampered.bin"), signature, ""},
      {"signature for another version", server.url("good.bin"), other_version, "0.6.0"},
      {"package over http", "http://127.0.0.1:" + std::to_string(server.port) + "/good.bin", signature,
       "HTTPS"},
  };
  for (const auto& refusal : refusals) {
    fs::remove(installed);
    server.announce("0.5.0", refusal.url, refusal.signature);
    r = app.page(kUpdateScript);
    const json& error = r["check"].contains("error") ? r["check"]["error"] : r["install"]["error"];
    EXPECT_TRUE(error.is_string()) << refusal.what << ": " << r.dump();
    if (error.is_string()) {
      EXPECT_NE(error.get<std::string>().find(refusal.error_part), std::string::npos) << refusal.what << ": " << error;
    }
    EXPECT_FALSE(fs::exists(installed)) << refusal.what;
  }
}

TEST_F(DesktopTest, AnUpdateEndpointOverHttpIsRefused) {
  namespace ut = orvanta::client::updater::testing;
  if (!ut::have_minisign()) GTEST_SKIP() << "minisign missing";
  ut::KeyPair keys;
  ASSERT_TRUE(keys.ok);
  const json config{{"endpoints", {"http://127.0.0.1:1/latest.json"}}, {"pubkey", keys.build_key()}};
  Program app(home_, bus_->address(), {}, {{"ORVANTA_PROBE_UPDATER_CONFIG", config.dump()}});
  ASSERT_TRUE(app.ready()) << app.output();
  ASSERT_TRUE(app.page_loaded()) << app.output();
  json r = app.page("const c = await shell.invoke('plugin:updater|check', '{}'); report({ok: c.ok, value: JSON.parse(c.json)});");
  EXPECT_EQ(r["ok"], false) << r.dump();
  EXPECT_NE(r["value"].get<std::string>().find("nicht HTTPS"), std::string::npos) << r.dump();
}

// A display of its own with an XEmbed system tray (trayer) and no
// StatusNotifierWatcher: the tray icon stands in as a GtkStatusIcon.

}  // namespace
