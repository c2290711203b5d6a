// The rest of a user's session in the real window against orvanta-testserver:
// an encrypted direct conversation between two clients, a setting that
// outlives a restart, voice preferences the web view kept in the folder of
// the program's earlier name, an owner creating a channel and kicking a member, and a
// photo whose location data never reaches the server nor the downloaded copy,
// a large dropped file that reaches the server whole, and text pasted from
// another program's clipboard.
// Screenshots of every screen passed go to <build>/test-results/shell/.
// Needs an X display and a D-Bus session (skipped without), and exiftool to
// read the photo's tags.
#include "testkit/ui_e2e/tests/ui_e2e_support.hpp"

#include <cstring>
#include <regex>
#include <set>
#include <sstream>

#include "sdk/wire/base64.hpp"
#include "testkit/command_output.hpp"
#include "testkit/photo/photo.hpp"

namespace {

// The bodies the server received for `method` `path`.
std::vector<std::string> bodies_to(orvanta::testkit::TestServer& server, const std::string& method,
                                   const std::string& path) {
  std::vector<std::string> out;
  for (const auto& r : server.requests())
    if (r.value("method", "") == method && r.value("path", "") == path) out.push_back(r.value("body", ""));
  return out;
}

// Another program holding `text` on the clipboard (xclip in the foreground,
// serving it until it is ended); not started without xclip.
class ClipboardOwner {
 public:
  explicit ClipboardOwner(const std::string& text) {
    if (std::system("command -v xclip >/dev/null 2>&1") != 0) return;
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::execlp("xclip", "xclip", "-selection", "clipboard", "-quiet", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    if (::write(in[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) pid_ = -1;
    ::close(in[1]);
  }
  ~ClipboardOwner() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool holding() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// The bodies of the files uploaded to the server, in order.
std::vector<std::string> uploaded_files(orvanta::testkit::TestServer& server) {
  std::vector<std::string> out;
  for (const auto& r : server.requests())
    if (r.value("method", "") == "POST" && r.value("path", "") == "/api/v1/files") {
      auto bytes = orvanta::wire::base64_decode(r.value("body_base64", ""));
      if (bytes) out.emplace_back(bytes->begin(), bytes->end());
    }
  return out;
}

using orvanta::testkit::read_file;

// The tags exiftool reads from a file's bytes that tell where or by what it
// was taken (EXIF, GPS, XMP), as "group:name".
std::set<std::string> identifying_tags(const std::string& bytes, const fs::path& scratch) {
  std::ofstream(scratch, std::ios::binary) << bytes;
  json tags = orvanta::testkit::photo_tags(scratch);
  if (tags.empty()) return {"<unreadable>"};
  auto keys = orvanta::testkit::identifying_tags(tags);
  return {keys.begin(), keys.end()};
}

// A channel message or conversation message sent to the server: the
// conversation's id when `path` is a message post to another channel than 10.
std::optional<std::string> conversation_of(const std::string& path) {
  static const std::regex kPost("/api/v1/channels/([0-9]+)/messages");
  std::smatch m;
  if (!std::regex_match(path, m, kPost) || m[1] == "10") return std::nullopt;
  return m[1].str();
}

// Opens the administration view on `page` (its label) and gives nothing;
// the page's element is found by the caller.
const char* kOpenAdmin = R"(
  const { waitFor, click, byText } = window.__e2e;
  window.dispatchEvent(new KeyboardEvent('keydown', { key: ',', code: 'Comma', ctrlKey: true, shiftKey: true, bubbles: true }));
  const view = await waitFor(() => document.querySelector('[data-testid=admin-view]'), 30000, 'the administration view');
)";

TEST_F(UiEndToEnd, TwoClientsTalkInAnEncryptedDirectConversationTheServerCannotRead) {
  Client alice("dm-alice");
  Client bob("dm-bob");
  ASSERT_TRUE(alice.started() && bob.started());
  log_in(alice, "alice");
  log_in(bob, "bob");
  if (HasFatalFailure()) return;

  // alice starts the conversation from the navigator's section.
  json dialog = alice.eval(R"(
    const { waitFor, fill, click, byText } = window.__e2e;
    click(await waitFor(() => document.querySelector('[data-testid=conversation-section] button[aria-label="New direct message…"]'), 10000, 'the new-conversation button'));
    const box = await waitFor(() => document.querySelector('[data-testid=new-conversation]'), 10000, 'the dialog');
    const search = box.querySelector('input[name=member-search]');
    fill(search, 'bo');
    const option = await waitFor(() => [...box.querySelectorAll('[role=option]')].find((o) => o.textContent.includes('@bob')), 10000, 'bob among the matches');
    const offered = [...box.querySelectorAll('[role=option]')].map((o) => o.textContent.trim());
    click(option);
    await waitFor(() => box.querySelector('ul.chosen li'), 10000, 'bob chosen');
    const chosen = [...box.querySelectorAll('ul.chosen li')];
    return { offered: offered.length, chosen: chosen.length, bob: chosen[0]?.textContent.includes('bob') ?? false };
  )");
  EXPECT_EQ(dialog, json::parse(R"({"offered": 1, "chosen": 1, "bob": true})")) << "only bob is offered to alice";
  EXPECT_TRUE(alice.screenshot("dm-new-conversation.png"));

  json opened = alice.eval(R"(
    const { waitFor, click, byText } = window.__e2e;
    click(byText('[role=dialog] button', 'Start'));
    await waitFor(() => !document.querySelector('[data-testid=new-conversation]'), 30000, 'the dialog to close');
    const entry = await waitFor(() => [...document.querySelectorAll('[data-testid=conversations] li')].find((li) => li.textContent.includes('bob')), 30000, 'the conversation in the navigator');
    await waitFor(() => document.querySelector('[data-testid=stage] textarea'), 30000, 'the conversation composer');
    return { entry: entry.textContent.trim(), heading: document.querySelector('[data-testid=stage] header h1')?.textContent.trim() ?? null };
  )");
  EXPECT_NE(opened.value("heading", "").find("bob"), std::string::npos) << opened.dump();

  send(alice, "Geheimnis von Alice: der Schlüssel liegt unter der Matte");
  EXPECT_EQ(message_facts(alice, "Geheimnis von Alice").value("author", ""), "alice");
  EXPECT_TRUE(alice.screenshot("dm-alice-sent.png"));

  // bob finds the conversation in his navigator and reads it.
  bob.eval(R"(
    const { waitFor, click } = window.__e2e;
    const entry = await waitFor(() => [...document.querySelectorAll('[data-testid=conversations] li')].find((li) => li.textContent.includes('alice')), 60000, 'the conversation at bob');
    click(entry.querySelector('button, a') ?? entry);
    await waitFor(() => document.querySelector('[data-testid=stage] textarea'), 30000, 'the conversation composer');
    return true;
  )");
  json read = message_facts(bob, "Geheimnis von Alice", 60000);
  EXPECT_EQ(read.value("text", ""), "Geheimnis von Alice: der Schlüssel liegt unter der Matte");
  EXPECT_EQ(read.value("author", ""), "alice");
  send(bob, "Antwort von Bob: verstanden");
  EXPECT_TRUE(bob.screenshot("dm-bob-received-and-answered.png"));
  json answer = message_facts(alice, "Antwort von Bob", 60000);
  EXPECT_EQ(answer.value("author", ""), "bob");
  EXPECT_TRUE(alice.screenshot("dm-alice-received-answer.png"));

  // The server saw both messages as ciphertext only, in a conversation of
  // the two, and never in the public channel.
  ASSERT_EQ(bodies_to(*server_, "POST", "/api/v1/conversations").size(), 1u);
  std::set<std::string> conversations;
  int posts = 0;
  for (const auto& r : server_->requests()) {
    if (r.value("method", "") != "POST") continue;
    auto conversation = conversation_of(r.value("path", ""));
    const std::string body = r.value("body", "");
    if (r.value("path", "") == "/api/v1/channels/10/messages") {
      EXPECT_EQ(body.find("Geheimnis"), std::string::npos) << body;
      continue;
    }
    if (!conversation) continue;
    conversations.insert(*conversation);
    ++posts;
    json parsed = json::parse(body, nullptr, false);
    EXPECT_TRUE(parsed.is_object()) << body;
    EXPECT_EQ(body.find("Geheimnis"), std::string::npos) << body;
    EXPECT_EQ(body.find("Antwort"), std::string::npos) << body;
    EXPECT_EQ(body.find("Matte"), std::string::npos) << body;
    if (parsed.is_object() && parsed.contains("body")) {
      EXPECT_NE(parsed["body"].value("kind", ""), "plaintext") << body;
    }
  }
  EXPECT_EQ(conversations.size(), 1u);
  EXPECT_EQ(posts, 2);
}

TEST_F(UiEndToEnd, AnAppearanceSettingIsAppliedAgainAfterARestart) {
  fs::path home = fs::temp_directory_path() / ("orvanta-ui-e2e-" + std::to_string(::getpid()) + "-settings");
  fs::remove_all(home);
  std::string theme;
  {
    Client first("settings-alice-1", home);
    ASSERT_TRUE(first.started());
    log_in(first, "alice");
    if (HasFatalFailure()) return;
    // The theme opposite to the one in effect, whatever the system's scheme.
    json in_effect = first.eval("return document.documentElement.dataset.theme ?? null;");
    const std::string shown = in_effect.is_string() ? in_effect.get<std::string>() : "";
    ASSERT_TRUE(shown == "dark" || shown == "light") << shown;
    theme = shown == "dark" ? "light" : "dark";
    json changed = first.eval(R"(
      const { waitFor, click, byText } = window.__e2e;
      const theme = )" + js_string(theme) + R"(;
      window.dispatchEvent(new KeyboardEvent('keydown', { key: ',', code: 'Comma', ctrlKey: true, bubbles: true }));
      const dialog = await waitFor(() => document.querySelector('[data-testid=settings]'), 30000, 'the settings dialog');
      click(await waitFor(() => byText('nav button', 'Appearance', dialog), 10000, 'the appearance page'));
      const page = await waitFor(() => dialog.querySelector('[data-testid=settings-appearance]'), 10000, 'the appearance page');
      click(page.querySelector('[role=radio][data-value=' + theme + ']'));
      click(page.querySelector('[role=radio][data-value=spacious]'));
      await waitFor(() => document.documentElement.dataset.theme === theme && document.documentElement.dataset.density === 'spacious', 10000, 'the changed window');
      return { ...document.documentElement.dataset };
    )");
    EXPECT_EQ(changed.value("theme", ""), theme);
    EXPECT_EQ(changed.value("density", ""), "spacious");
    EXPECT_TRUE(first.screenshot("settings-appearance-changed.png"));
  }
  // The choice is kept in the settings file, not only in the page.
  json file = json::parse(read_file(home / "config" / "net.orvanta.client" / "settings.json"), nullptr, false);
  ASSERT_TRUE(file.is_object()) << "no readable settings file";
  const json appearance = file.value("appearance", json::object());
  EXPECT_EQ(appearance.value("theme", ""), theme) << file.dump();
  EXPECT_EQ(appearance.value("density", ""), "spacious") << file.dump();
  {
    Client again("settings-alice-2", home);
    ASSERT_TRUE(again.started());
    ASSERT_TRUE(again.wait_for_page()) << again.log();
    json restored = again.eval(R"(
      const { waitFor, click, byText } = window.__e2e;
      const channel = await waitFor(() => window.__e2e.channelButton('allgemein'), 60000, 'the restored login');
      channel.click();
      await waitFor(() => document.querySelector('[data-testid=stage] textarea'), 30000, 'the composer');
      const shown = { ...document.documentElement.dataset };
      window.dispatchEvent(new KeyboardEvent('keydown', { key: ',', code: 'Comma', ctrlKey: true, bubbles: true }));
      const dialog = await waitFor(() => document.querySelector('[data-testid=settings]'), 30000, 'the settings dialog');
      click(await waitFor(() => byText('nav button', 'Appearance', dialog), 10000, 'the appearance page'));
      const page = await waitFor(() => dialog.querySelector('[data-testid=settings-appearance]'), 10000, 'the appearance page');
      const checked = [...page.querySelectorAll('[role=radio][aria-checked=true]')].map((r) => r.dataset.value);
      return { shown, checked };
    )");
    EXPECT_EQ(restored["shown"].value("theme", ""), theme) << restored.dump();
    EXPECT_EQ(restored["shown"].value("density", ""), "spacious") << restored.dump();
    EXPECT_EQ(restored["checked"], json::array({theme, "spacious"}));
    EXPECT_TRUE(again.screenshot("settings-after-restart.png"));
  }
  std::error_code ec;
  fs::remove_all(home, ec);
}

// The names in a folder; empty when it does not exist.
std::set<std::string> folder_names(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.insert(it->path().filename().string());
  return out;
}

// Opens the settings at the voice page; gives the mode chosen there, the
// noise suppression switch and what the page keeps in its local storage.
json voice_settings_shown(Client& c) {
  return c.eval(R"(
    const { waitFor, click, byText } = window.__e2e;
    window.dispatchEvent(new KeyboardEvent('keydown', { key: ',', code: 'Comma', ctrlKey: true, bubbles: true }));
    const dialog = await waitFor(() => document.querySelector('[data-testid=settings]'), 30000, 'the settings dialog');
    click(await waitFor(() => byText('nav button', 'Voice and video', dialog), 10000, 'the voice page'));
    const page = await waitFor(() => dialog.querySelector('[data-testid=settings-voice]'), 10000, 'the voice page');
    const noise = [...page.querySelectorAll('[role=switch]')].find((s) => s.textContent.includes('Noise suppression'));
    return {
      mode: page.querySelector('[role=radio][aria-checked=true]')?.dataset.value ?? null,
      noiseSuppression: noise ? noise.getAttribute('aria-checked') === 'true' : null,
      stored: localStorage.getItem('orvanta.voice')
    };
  )");
}

// Earlier versions of the program ran under the name "orvanta" and their
// web view kept its data in $XDG_DATA_HOME/orvanta; the page's local storage
// there (its voice preferences among it) is the page's after the upgrade.
// The earlier folder is made the way such a version left it: the web view's
// entries of a run, moved there from the folder it uses now.
TEST_F(UiEndToEnd, VoicePreferencesTheWebViewKeptUnderTheEarlierProgramNameAreThereAfterTheUpgrade) {
  const fs::path home = fs::temp_directory_path() / ("orvanta-ui-e2e-" + std::to_string(::getpid()) + "-earlier");
  fs::remove_all(home);
  const fs::path current = home / "data" / "net.orvanta.client";
  const fs::path earlier = home / "data" / "orvanta";
  json chosen;
  {
    Client first("earlier-alice-1", home);
    ASSERT_TRUE(first.started());
    log_in(first, "alice");
    if (HasFatalFailure()) return;
    first.eval(R"(
      const { waitFor, click, byText } = window.__e2e;
      window.dispatchEvent(new KeyboardEvent('keydown', { key: ',', code: 'Comma', ctrlKey: true, bubbles: true }));
      const dialog = await waitFor(() => document.querySelector('[data-testid=settings]'), 30000, 'the settings dialog');
      click(await waitFor(() => byText('nav button', 'Voice and video', dialog), 10000, 'the voice page'));
      const page = await waitFor(() => dialog.querySelector('[data-testid=settings-voice]'), 10000, 'the voice page');
      click(page.querySelector('[role=radio][data-value=push_to_talk]'));
      click([...page.querySelectorAll('[role=switch]')].find((s) => s.textContent.includes('Noise suppression')));
      await waitFor(() => JSON.parse(localStorage.getItem('orvanta.voice') || '{}').mode === 'push_to_talk', 10000, 'the stored mode');
      return true;
    )");
    chosen = voice_settings_shown(first);
    ASSERT_EQ(chosen.value("mode", ""), "push_to_talk") << chosen.dump();
    ASSERT_EQ(chosen["noiseSuppression"], false) << chosen.dump();
    std::this_thread::sleep_for(2s);  // the storage reaches its file
  }
  ASSERT_TRUE(fs::is_directory(current / "localstorage") || fs::is_directory(current / "storage"))
      << "no web view data in " << current;
  // What is the program's own stays; the rest of the folder is the web view's.
  fs::create_directories(earlier);
  std::set<std::string> web_view;
  for (const std::string& name : folder_names(current)) {
    if (name == "logs" || name == "profiles") continue;
    fs::rename(current / name, earlier / name);
    web_view.insert(name);
  }
  std::ofstream(earlier / "notes.txt") << "not the web view's";
  {
    Client again("earlier-alice-2", home);
    ASSERT_TRUE(again.started());
    ASSERT_TRUE(again.wait_for_page()) << again.log();
    again.eval(R"(
      const { waitFor } = window.__e2e;
      await waitFor(() => window.__e2e.channelButton('allgemein'), 60000, 'the restored login');
      return true;
    )");
    json shown = voice_settings_shown(again);
    EXPECT_EQ(shown.value("mode", ""), "push_to_talk") << shown.dump();
    EXPECT_EQ(shown["noiseSuppression"], false) << shown.dump();
    EXPECT_EQ(shown["stored"], chosen["stored"]);
  }
  // Every entry of the web view moved; what is not its own stayed.
  EXPECT_EQ(folder_names(earlier), std::set<std::string>{"notes.txt"});
  for (const std::string& name : web_view) EXPECT_TRUE(fs::exists(current / name)) << name;
  std::error_code ec;
  fs::remove_all(home, ec);
}

TEST_F(UiEndToEnd, AnOwnerCreatesAChannelAndKicksAMemberWhoSeesWhyAndMayReconnect) {
  Client alice("owner-alice");
  Client bob("kicked-bob");
  ASSERT_TRUE(alice.started() && bob.started());
  log_in(alice, "alice");
  log_in(bob, "bob");
  if (HasFatalFailure()) return;

  // A text channel through the navigator's creation menu.
  alice.eval(R"(
    const { waitFor, click, byText } = window.__e2e;
    click(await waitFor(() => document.querySelector('nav.navigator button[aria-label="Create channel in “No category”"]'), 10000, 'the creation button'));
    const menu = await waitFor(() => document.querySelector('[role=menu]'), 10000, 'the creation menu');
    click(await waitFor(() => [...menu.querySelectorAll('button.item')].find((b) => b.textContent.includes('Create text channel')), 10000, 'the text channel item'));
    const input = await waitFor(() => document.querySelector('[data-testid=channel-form] input'), 10000, 'the name field');
    window.__e2e.fill(input, 'neuigkeiten');
    return true;
  )");
  EXPECT_TRUE(alice.screenshot("owner-channel-form.png"));
  json created = alice.eval(R"(
    const { waitFor } = window.__e2e;
    const input = document.querySelector('[data-testid=channel-form] input');
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
    await waitFor(() => window.__e2e.channelButton('neuigkeiten'), 30000, 'the new channel in the navigator');
    const heading = await waitFor(() => {
      const h = document.querySelector('[data-testid=stage] header h1')?.textContent.trim();
      return h === 'neuigkeiten' ? h : null;
    }, 30000, 'the new channel opened');
    return { heading, form: !!document.querySelector('[data-testid=channel-form]') };
  )");
  EXPECT_EQ(created, json::parse(R"({"heading": "neuigkeiten", "form": false})"));
  std::vector<std::string> made = bodies_to(*server_, "POST", "/api/v1/channels");
  ASSERT_EQ(made.size(), 1u);
  json made_body = json::parse(made[0], nullptr, false);
  EXPECT_EQ(made_body.value("name", ""), "neuigkeiten") << made[0];
  EXPECT_EQ(made_body.value("kind", ""), "text") << made[0];
  // The other member sees it through the server's state event.
  bob.eval(R"(
    await window.__e2e.waitFor(() => window.__e2e.channelButton('neuigkeiten'), 30000, 'the new channel at bob');
    return true;
  )");
  EXPECT_TRUE(alice.screenshot("owner-channel-created.png"));

  // The kick from the members page, with a reason.
  json asked = alice.eval(std::string(kOpenAdmin) + R"(
    click(await waitFor(() => byText('nav button', 'Members', view), 10000, 'the members page'));
    const page = await waitFor(() => view.querySelector('[data-testid=admin-members]'), 10000, 'the members page');
    const row = await waitFor(() => [...page.querySelectorAll('li[data-member]')].find((li) => li.textContent.includes('@bob')), 10000, 'bob');
    click(await waitFor(() => byText('button', 'Kick…', row), 10000, 'the kick button'));
    const prompt = await waitFor(() => [...document.querySelectorAll('[role=dialog][aria-modal=true]')].find((d) => d.textContent.includes('Kick “bob”?')), 10000, 'the kick prompt');
    window.__e2e.fill(prompt.querySelector('input, textarea'), '  Bitte beim Thema bleiben  ');
    return { text: prompt.innerText };
  )");
  EXPECT_NE(asked.value("text", "").find("can reconnect right away"), std::string::npos) << asked.dump();
  EXPECT_TRUE(alice.screenshot("owner-kick-prompt.png"));
  json kicked = alice.eval(R"(
    const { waitFor, click, byText } = window.__e2e;
    const prompt = [...document.querySelectorAll('[role=dialog][aria-modal=true]')].find((d) => d.textContent.includes('Kick “bob”?'));
    click(byText('button', 'Kick', prompt));
    const note = await waitFor(() => document.body.innerText.includes('“bob” was kicked.'), 30000, 'the success notice');
    return { note };
  )");
  EXPECT_EQ(kicked.value("note", false), true);
  EXPECT_TRUE(alice.screenshot("owner-kicked.png"));
  std::vector<std::string> kicks = bodies_to(*server_, "POST", "/api/v1/members/2/kick");
  ASSERT_EQ(kicks.size(), 1u);
  EXPECT_EQ(json::parse(kicks[0], nullptr, false).value("reason", ""), "Bitte beim Thema bleiben") << kicks[0];

  // bob's window says he was kicked and why, that his login stays, and
  // offers to reconnect.
  json at_bob = bob.eval(R"(
    const { waitFor } = window.__e2e;
    const box = await waitFor(() => document.querySelector('[data-testid=pending].offline'), 30000, 'the kicked screen');
    return { text: box.innerText, buttons: [...box.querySelectorAll('button')].map((b) => b.textContent.trim()) };
  )");
  const std::string text = at_bob.value("text", "");
  EXPECT_NE(text.find("You were kicked from the server: Bitte beim Thema bleiben"), std::string::npos) << text;
  EXPECT_NE(text.find("You are still signed in and keep your account and roles. You can reconnect right away."),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Signed out"), std::string::npos) << text;
  EXPECT_EQ(at_bob["buttons"], json::parse(R"(["Back to overview", "Remove …", "Reconnect"])"));
  EXPECT_TRUE(bob.screenshot("member-kicked.png"));

  json back = bob.eval(R"(
    const { waitFor, byText, click } = window.__e2e;
    click(byText('[data-testid=pending] button', 'Reconnect'));
    await waitFor(() => !document.querySelector('[data-testid=pending]'), 30000, 'the kicked screen to go');
    await waitFor(() => window.__e2e.channelButton('neuigkeiten'), 30000, 'the channels again');
    window.__e2e.channelButton('allgemein').click();
    await waitFor(() => document.querySelector('[data-testid=stage] textarea'), 30000, 'the composer');
    return await waitFor(() => document.querySelector('[data-testid=connection]')?.textContent.trim() === 'Connected' && 'Connected', 30000, 'the connection');
  )");
  EXPECT_EQ(back, "Connected");
  send(bob, "Wieder da");
  EXPECT_EQ(message_facts(bob, "Wieder da").value("author", ""), "bob");
  EXPECT_TRUE(bob.screenshot("member-reconnected.png"));
}

TEST_F(UiEndToEnd, APhotosLocationNeverReachesTheServerNorTheDownloadedCopy) {
  // A photo with a GPS position, camera make and author as a camera writes them.
  const fs::path scratch = results_dir() / "photo-scratch";
  fs::create_directories(scratch);
  const fs::path original = scratch / "urlaub.jpg";
  std::ofstream(original, std::ios::binary) << orvanta::testkit::small_jpeg();
  orvanta::testkit::tag_as_camera_photo(original);
  const std::string photo = read_file(original);
  const std::set<std::string> before = identifying_tags(photo, scratch / "before.jpg");
  ASSERT_TRUE(before.count("GPS:GPSLatitude") && before.count("IFD0:Make")) << "exiftool wrote no tags";

  Client alice("photo-alice");
  Client bob("photo-bob");
  ASSERT_TRUE(alice.started() && bob.started());
  log_in(alice, "alice");
  log_in(bob, "bob");
  if (HasFatalFailure()) return;

  // Dropped onto the stage as a file from the desktop would be.
  json queued = alice.eval(R"(
    const { waitFor } = window.__e2e;
    const bytes = Uint8Array.from(atob()" + js_string(orvanta::wire::base64_encode(std::vector<std::uint8_t>(photo.begin(), photo.end()))) + R"(), (c) => c.charCodeAt(0));
    const file = new File([bytes], 'urlaub.jpg', { type: 'image/jpeg' });
    const transfer = new DataTransfer();
    transfer.items.add(file);
    const stage = document.querySelector('[data-testid=stage]');
    stage.dispatchEvent(new DragEvent('dragover', { dataTransfer: transfer, bubbles: true, cancelable: true }));
    stage.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
    const item = await waitFor(() => stage.querySelector('ul.pending li'), 10000, 'the queued photo');
    await waitFor(() => !item.textContent.includes('uploading'), 30000, 'the upload to finish');
    return { item: item.textContent.trim(), preview: !!item.querySelector('img') };
  )");
  EXPECT_NE(queued.value("item", "").find("urlaub.jpg"), std::string::npos) << queued.dump();
  EXPECT_EQ(queued.value("preview", false), true);
  EXPECT_TRUE(alice.screenshot("photo-queued.png"));
  send(alice, "Bild vom Urlaub");
  EXPECT_TRUE(alice.screenshot("photo-sent.png"));

  // What the server stored carries none of the identifying tags, and is
  // still a picture.
  std::vector<std::string> stored = uploaded_files(*server_);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(identifying_tags(stored[0], scratch / "stored.jpg"), std::set<std::string>{});
  EXPECT_EQ(stored[0].substr(0, 3), std::string("\xFF\xD8\xFF"));
  EXPECT_LT(stored[0].size(), photo.size());

  // bob sees the picture and saves it; the saved copy is the stored one.
  json shown = bob.eval(R"(
    const { waitFor, click } = window.__e2e;
    const m = await waitFor(() => [...document.querySelectorAll('[data-testid=stage] article.message')].find((a) => a.textContent.includes('Bild vom Urlaub')), 30000, 'the message');
    const img = await waitFor(() => m.querySelector('figure.picture img'), 30000, 'the picture');
    await waitFor(() => img.complete && img.naturalWidth > 0, 30000, 'the picture to load');
    return { width: img.naturalWidth, height: img.naturalHeight, caption: m.querySelector('figcaption')?.textContent.trim() ?? '' };
  )");
  EXPECT_EQ(shown.value("width", 0), 16);
  EXPECT_EQ(shown.value("height", 0), 16);
  EXPECT_NE(shown.value("caption", "").find("urlaub.jpg"), std::string::npos) << shown.dump();
  EXPECT_TRUE(bob.screenshot("photo-received.png"));
  json saved = bob.eval(R"(
    const { waitFor, click } = window.__e2e;
    const m = [...document.querySelectorAll('[data-testid=stage] article.message')].find((a) => a.textContent.includes('Bild vom Urlaub'));
    click(m.querySelector('button[aria-label="Save urlaub.jpg"]'));
    return await waitFor(() => document.body.innerText.match(/Saved to (\S+)/)?.[1], 30000, 'the saved notice');
  )");
  const fs::path downloaded = bob.home() / "Downloads" / "urlaub.jpg";
  EXPECT_EQ(saved, downloaded.string());
  EXPECT_TRUE(bob.screenshot("photo-saved.png"));
  ASSERT_TRUE(fs::exists(downloaded)) << bob.log();
  const std::string copy = read_file(downloaded);
  EXPECT_EQ(copy, stored[0]);
  EXPECT_EQ(identifying_tags(copy, scratch / "downloaded.jpg"), std::set<std::string>{});
  std::error_code ec;
  fs::remove_all(scratch, ec);
}

// A "picture" far larger than a page shows is never fetched: the message
// offers it as a file to save, in place of a picture that never loads.
TEST_F(UiEndToEnd, APictureTooLargeToShowAppearsAsAFileToSave) {
  const std::uint64_t size = std::uint64_t{300} << 20;
  json large = seed();
  large["snapshot"]["files"] = json::array({{{"id", 90}, {"uploader", 2}, {"name", "riesig.png"},
                                             {"content_type", "image/png"}, {"size", size}, {"sha256", ""},
                                             {"created_ms", 0}}});
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  large["messages"]["10"] = json::array(
      {{{"id", 500}, {"channel", 10}, {"author", 2}, {"body", {{"kind", "plaintext"}, {"data", "Ein sehr großes Bild"}}},
        {"attachments", json::array({{{"id", 90}, {"name", "riesig.png"}, {"content_type", "image/png"}, {"size", size}}})},
        {"timestamp_ms", now}, {"mentions", json::array()}, {"mention_everyone", false}, {"reactions", json::array()}}});
  server_.emplace(orvanta::testkit::TestServerOptions{.seed = large});
  server_->script({{"method", "GET"}, {"path", "/api/v1/files/90"}, {"stream", {{"bytes", size}, {"declare", size}}}});
  Client alice("large-picture-alice");
  ASSERT_TRUE(alice.started());
  log_in(alice, "alice");
  if (HasFatalFailure()) return;
  json shown = alice.eval(R"(
    const { waitFor } = window.__e2e;
    const m = await waitFor(() => [...document.querySelectorAll('[data-testid=stage] article.message')].find((a) => a.textContent.includes('Ein sehr großes Bild')), 30000, 'the message');
    const card = await waitFor(() => m.querySelector('.file-card'), 30000, 'the file card');
    card.scrollIntoView({ block: 'center' });
    const box = card.getBoundingClientRect();
    const name = card.querySelector('.name').getBoundingClientRect();
    const top = document.elementFromPoint(name.left + name.width / 2, name.top + name.height / 2);
    return {
      name: card.querySelector('.name').textContent,
      size: card.querySelector('.size').textContent,
      width: box.width, height: box.height,
      nameOnTop: card.querySelector('.name').contains(top),
      pictures: m.querySelectorAll('figure.picture, img').length,
      save: !!card.querySelector('button[aria-label="Save riesig.png"]')
    };
  )");
  EXPECT_TRUE(alice.screenshot("large-picture-as-file.png"));
  EXPECT_EQ(shown.value("name", ""), "riesig.png") << shown.dump() << alice.log();
  EXPECT_EQ(shown.value("size", ""), "315 MB") << shown.dump();
  EXPECT_GT(shown.value("width", 0.0), 0.0);
  EXPECT_GT(shown.value("height", 0.0), 0.0);
  EXPECT_TRUE(shown.value("nameOnTop", false)) << shown.dump();
  EXPECT_EQ(shown.value("pictures", -1), 0) << shown.dump();
  EXPECT_TRUE(shown.value("save", false)) << shown.dump();
  EXPECT_EQ(bodies_to(*server_, "GET", "/api/v1/files/90").size(), 0u);
}

// A file dropped onto the stage goes to the shell as it is and reaches the
// backend as a stream; WebKitGTK's request body for a Blob took the program
// down when it was read.
TEST_F(UiEndToEnd, ALargeDroppedFileReachesTheServerWhole) {
  constexpr std::size_t kSize = 16u << 20;
  Client alice("stream-alice");
  ASSERT_TRUE(alice.started());
  log_in(alice, "alice");
  if (HasFatalFailure()) return;
  json queued = alice.eval(R"(
    const { waitFor } = window.__e2e;
    const bytes = new Uint8Array()" + std::to_string(kSize) + R"();
    for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 31) % 251;
    const transfer = new DataTransfer();
    transfer.items.add(new File([bytes], 'archiv.bin', { type: 'application/octet-stream' }));
    const stage = document.querySelector('[data-testid=stage]');
    stage.dispatchEvent(new DragEvent('dragover', { dataTransfer: transfer, bubbles: true, cancelable: true }));
    stage.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
    const item = await waitFor(() => stage.querySelector('ul.pending li'), 10000, 'the queued file');
    await waitFor(() => !item.textContent.includes('uploading'), 60000, 'the upload to finish');
    return { item: item.textContent.trim(), failed: item.classList.contains('failed') };
  )", 90s);
  EXPECT_EQ(queued.value("failed", true), false) << queued.dump() << alice.log();

  std::vector<std::string> stored = uploaded_files(*server_);
  ASSERT_EQ(stored.size(), 1u);
  ASSERT_EQ(stored[0].size(), kSize);
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < kSize; ++i)
    if (static_cast<unsigned char>(stored[0][i]) != (i * 31) % 251) ++wrong;
  EXPECT_EQ(wrong, 0u);
  // The program is still there and answers.
  send(alice, "Datei hochgeladen");
  EXPECT_EQ(message_facts(alice, "Datei hochgeladen").value("author", ""), "alice");
}

// What the user does with real keys and the real pointer in the window, text
// put on the clipboard by another program: Ctrl+V, and "Paste" from the
// message field's own menu.
TEST_F(UiEndToEnd, TextFromAnotherProgramsClipboardIsPastedIntoTheMessageField) {
  if (capture("command -v xdotool").empty()) GTEST_SKIP() << "xdotool missing";
  const std::string text = "Grüße aus der Zwischenablage ✓";
  ClipboardOwner owner(text);
  if (!owner.holding()) GTEST_SKIP() << "xclip missing (Debian package xclip)";
  Client alice("paste-alice");
  const std::string win = signed_in_window(alice, "alice");
  if (HasFatalFailure()) return;
  const std::string origin = capture("xdotool getwindowgeometry --shell " + win);
  auto at = [&origin](const char* key) {
    auto p = origin.find(std::string(key) + "=");
    return p == std::string::npos ? 0 : std::atoi(origin.c_str() + p + std::strlen(key) + 1);
  };
  const int left = at("X");
  const int top = at("Y");

  // The field emptied and focused; its centre on the screen.
  const char* kEmptyField = R"(
    const { fill } = window.__e2e;
    const input = document.querySelector('[data-testid=stage] textarea');
    fill(input, '');
    input.focus();
    const r = input.getBoundingClientRect();
    return { x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2) };
  )";
  const char* kPasted = R"(
    const { waitFor } = window.__e2e;
    const input = document.querySelector('[data-testid=stage] textarea');
    return await waitFor(() => input.value || null, 10000, 'text in the message field');
  )";

  alice.eval(kEmptyField);
  capture("xdotool windowactivate --sync " + win + " key --clearmodifiers ctrl+v");
  EXPECT_EQ(alice.eval(kPasted), text) << "Ctrl+V";

  json field = alice.eval(kEmptyField);
  capture("xdotool mousemove --sync " + std::to_string(left + field.value("x", 0)) + " " +
          std::to_string(top + field.value("y", 0)) + " click 3");
  json item = alice.eval(R"(
    const { waitFor } = window.__e2e;
    const paste = await waitFor(() => [...document.querySelectorAll('[role=menuitem]')].find((b) => b.textContent.includes('Paste') && !b.disabled), 10000, 'the menu item Paste');
    const r = paste.getBoundingClientRect();
    return { x: Math.round(r.x + r.width / 2), y: Math.round(r.y + r.height / 2) };
  )");
  EXPECT_TRUE(alice.screenshot("paste-menu.png"));
  capture("xdotool mousemove --sync " + std::to_string(left + item.value("x", 0)) + " " +
          std::to_string(top + item.value("y", 0)) + " click 1");
  EXPECT_EQ(alice.eval(kPasted), text) << "the menu's Paste";
}

// A dock matches a running window to its desktop entry by the window's
// class: the program's window carries the application identifier as both
// names of WM_CLASS, and the entry the program wrote at start names the same
// class.
TEST_F(UiEndToEnd, TheWindowsClassIsTheOneItsDesktopEntryNames) {
  if (capture("command -v xdotool").empty() || capture("command -v xprop").empty())
    GTEST_SKIP() << "xdotool or xprop missing";
  Client alice("identity-alice");
  const std::string win = signed_in_window(alice, "alice");
  if (HasFatalFailure()) return;
  EXPECT_EQ(capture("xprop -id " + win + " WM_CLASS"),
            "WM_CLASS(STRING) = \"net.orvanta.client\", \"net.orvanta.client\"\n");
  std::ifstream entry(alice.home() / "data" / "applications" / "net.orvanta.client.desktop");
  std::string line, wm_class;
  while (std::getline(entry, line))
    if (line.rfind("StartupWMClass=", 0) == 0) wm_class = line.substr(15);
  EXPECT_EQ(wm_class, "net.orvanta.client");
}

}  // namespace
