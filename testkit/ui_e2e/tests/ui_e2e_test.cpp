// The whole program in its real window against orvanta-testserver: the
// first login (with a refused password), the main layout, two clients that
// exchange messages, markup, emoji and reactions, the page's own title-bar
// buttons, signing out, and a remembered login restored on the next start.
// Each client is the remote-controlled driver (driver_main.cpp) with a home,
// XDG folders and runtime folder of its own; the test drives the page through
// its DOM and keeps screenshots of the window in
// <build>/test-results/shell/. Needs an X display and a D-Bus session (the
// test command runs under Xvfb with a private session bus); skipped without.
#include "testkit/ui_e2e/tests/ui_e2e_support.hpp"

namespace {

// Wall-clock milliseconds since the Unix epoch, for the timestamp_ms of pushed events. The steady
// Clock of the support header would not do here, because its zero point is arbitrary and has no
// relation to calendar time.
std::int64_t sent_at_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The refused attempt comes first because both attempts use the same form: submit_login writes all
// three fields again, so the second one does not depend on what the first left behind. The client
// gets a fresh home, so there is no remembered login that could skip the form.
TEST_F(UiEndToEnd, FirstLoginRefusesAWrongPasswordThenLogsInAndShowsTheMainLayout) {
  Client alice("login-alice");
  // started() reports only that the fork gave a process. Whether the driver runs and has loaded
  // its page is found out by wait_for_page, which asks the page repeatedly until its limit.
  ASSERT_TRUE(alice.started());
  ASSERT_TRUE(alice.wait_for_page()) << alice.log();

  // No login yet: the first-login screen with its form and no bars.
  json first = alice.eval(R"(
    const { waitFor } = window.__e2e;
    const form = await waitFor(() => document.querySelector('form.login-form input[name=address]'), 60000, 'the login form');
    return { title: document.title, address: form.value, workbench: !!document.querySelector('[data-testid=workbench-body]') };
  )");
  EXPECT_EQ(first.value("title", ""), "Orvanta");
  // The fallback is the opposite of the expected value, so a key missing from the answer fails the
  // check instead of passing it by accident. The other value() calls with true or false in these
  // tests follow the same rule.
  EXPECT_EQ(first.value("workbench", true), false);
  // Looks for the prefilled address as a part of the field's text, so a prefix or suffix around it
  // is accepted. submit_login later overwrites the field with the seeded server's own port.
  EXPECT_NE(first.value("address", "").find("127.0.0.1:8640"), std::string::npos) << first.dump();
  EXPECT_TRUE(alice.screenshot("login.png"));

  // A wrong password: the form shows the error and empties the password.
  submit_login(alice, "alice", "falsch");
  // The script answers with the trimmed error text and both fields as they stand once the error is
  // shown. Reading them before that could still find the typed password in place.
  json refused = alice.eval(R"(
    const { waitFor } = window.__e2e;
    const error = await waitFor(() => document.querySelector('[data-testid=form-error]')?.textContent.trim(), 30000, 'the error line');
    return { error, password: document.querySelector('form.login-form input[name=password]').value,
             username: document.querySelector('form.login-form input[name=username]').value };
  )");
  // The exact English wording can be compared because the client starts the driver with
  // LANG=C.UTF-8 and with LANGUAGE, LC_ALL and LC_MESSAGES unset. Under the system's own language
  // this text could differ.
  EXPECT_EQ(refused.value("error", ""), "The password is incorrect.") << refused.dump();
  EXPECT_EQ(refused.value("password", "x"), "");
  EXPECT_EQ(refused.value("username", ""), "alice");
  EXPECT_TRUE(alice.screenshot("login-wrong-password.png"));

  // log_in goes through the whole form again and then opens the channel, so the layout checks
  // below can rely on a composer being present.
  log_in(alice, "alice");
  json layout = alice.eval(R"(
    const { waitFor } = window.__e2e;
    const connection = await waitFor(() => document.querySelector('[data-testid=connection]')?.textContent.trim(), 30000, 'the connection status');
    const channel = window.__e2e.channelButton('allgemein');
    return {
      connection,
      server: document.body.innerText.includes('Testserver'),
      selected: channel && (channel.getAttribute('aria-current') === 'page' || channel.getAttribute('aria-selected') === 'true'),
      placeholder: document.querySelector('[data-testid=stage] textarea')?.placeholder,
      quiet: !!document.querySelector('[data-testid=stage] .quiet'),
      loginForm: !!document.querySelector('form.login-form')
    };
  )");
  EXPECT_EQ(layout.value("server", false), true);
  EXPECT_EQ(layout.value("selected", false), true);
  EXPECT_EQ(layout.value("placeholder", ""), "Message allgemein");
  EXPECT_EQ(layout.value("quiet", false), true);
  EXPECT_EQ(layout.value("loginForm", true), false);
  EXPECT_EQ(layout.value("connection", ""), "Connected") << layout.dump();
  EXPECT_TRUE(alice.screenshot("main-layout.png"));

  // The server saw one failed and one good login, and the gateway session.
  json gateway = server_->control("GET", "/gateway");
  // Only a lower bound is checked, so a second open session, after a reconnect for instance, would
  // still pass.
  EXPECT_GE(gateway.value("sessions", 0), 1) << gateway.dump();
}

// Clicks the chip of `emoji` under the message `id`: joins the reaction, or
// takes one's own back.
void click_reaction_chip(Client& client, const std::string& id, const std::string& emoji) {
  // The emoji is quoted twice: js_string makes it a JavaScript literal, then CSS.escape makes it
  // valid as an unquoted attribute value. A missing chip makes the script throw, which fails the
  // test through eval. The click returns at once, so callers follow it with wait_reaction on the
  // new count.
  client.eval(R"(
    document.querySelector('article.message[data-message=")" + id + R"("] .reactions button.chip[data-emoji=' + CSS.escape()" + js_string(emoji) + R"() + ']').click();
    return true;
  )");
}

// One message of alice's carries the whole reaction part: its id is taken from her page and used
// in both. The count goes from 1 (bob) to 2 (alice joins) and back to 1 (bob leaves), and each
// step is awaited in a page before the next click. The two clients have different names, which
// gives them separate homes and log files.
TEST_F(UiEndToEnd, TwoClientsExchangeMessagesAndReactions) {
  Client alice("alice");
  Client bob("bob");
  ASSERT_TRUE(alice.started() && bob.started());
  log_in(alice, "alice");
  log_in(bob, "bob");
  // An ASSERT inside log_in leaves only log_in itself, so the test has to look for the fatal
  // failure and stop here. Otherwise it would go on with a page that has no composer.
  if (HasFatalFailure()) return;

  // alice writes with markup and a mention of bob; bob sees it rendered.
  const std::string text = "Hallo @bob, das ist **fett** und `code`";
  send(alice, text);
  // The needle is the rendered text without its asterisks. A message shown as raw markup would
  // read "das ist **fett**" and not match, so finding it already proves that the bold part was
  // rendered.
  json sent = message_facts(alice, "das ist fett");
  EXPECT_EQ(sent.value("author", ""), "alice");
  EXPECT_TRUE(alice.screenshot("alice-sent.png"));

  json got = message_facts(bob, "das ist fett");
  // eval gives null when its script threw, for example after the wait for the message ran out.
  // Stopping here shows bob's log instead of a row of comparisons against nothing.
  ASSERT_TRUE(got.is_object()) << bob.log();
  EXPECT_EQ(got["id"], sent["id"]);
  EXPECT_EQ(got.value("author", ""), "alice");
  EXPECT_EQ(got.value("text", ""), "Hallo @bob, das ist fett und code");
  EXPECT_EQ(got["strong"], json::array({"fett"}));
  EXPECT_EQ(got["code"], json::array({"code"}));
  // The same mention is marked as own for bob and not for alice, because the mark depends on who
  // is looking. The user is the string "2" and not a number, since it is read from a data
  // attribute.
  EXPECT_EQ(got["mentions"], json::parse(R"([{"user": "2", "text": "@bob", "own": true}])"));
  EXPECT_EQ(sent["mentions"], json::parse(R"([{"user": "2", "text": "@bob", "own": false}])"));
  EXPECT_TRUE(bob.screenshot("bob-received.png"));

  // The server stored the mention as its token.
  bool token_sent = false;
  // Each matching POST overwrites token_sent, so the last one decides. The loop therefore has to
  // run before bob answers: his message goes to the same path and would turn the result to false.
  for (const auto& r : server_->requests()) {
    if (r.value("method", "") == "POST" && r.value("path", "") == "/api/v1/channels/10/messages") {
      // Parsing with exceptions switched off turns a malformed body into a discarded value. That
      // is not an object, so the request simply counts as no match.
      json body = json::parse(r.value("body", ""), nullptr, false);
      token_sent = body.is_object() && body.value("content", "") == "Hallo <@2>, das ist **fett** und `code`";
    }
  }
  EXPECT_TRUE(token_sent) << server_->requests().dump(1);

  // bob answers; alice receives it.
  send(bob, "Hallo Alice!");
  json answer = message_facts(alice, "Hallo Alice!");
  EXPECT_EQ(answer.value("author", ""), "bob");

  // bob reacts through the emoji picker of alice's message.
  const std::string id = sent.value("id", "");
  // Takes whichever emoji the picker lists first and reads its key, so the test does not depend on
  // the picker's order. The cell is clicked in a later script, which leaves the picker open for
  // the screenshot in between.
  json picked = bob.eval(R"(
    const { waitFor } = window.__e2e;
    const m = document.querySelector('article.message[data-message=")" + id + R"("]');
    m.querySelector('button.chip.add').click();
    const picker = await waitFor(() => document.querySelector('[data-testid=emoji-picker]'), 10000, 'the emoji picker');
    const cell = await waitFor(() => picker.querySelector('button.cell[data-key]'), 10000, 'an emoji cell');
    return { key: cell.dataset.key, label: cell.getAttribute('aria-label') };
  )");
  EXPECT_TRUE(bob.screenshot("bob-emoji-picker.png"));
  const std::string emoji = picked.value("key", "");
  // Everything after this looks for a chip by this key. With an empty key the waits would run to
  // their time limit and hide the real cause.
  ASSERT_FALSE(emoji.empty()) << picked.dump();
  bob.eval(R"(
    document.querySelector('[data-testid=emoji-picker] button.cell[data-key=' + CSS.escape()" + js_string(emoji) + R"() + ']').click();
    return true;
  )");

  // The count is the same in both pages while the pressed state differs: bob sees 1 and pressed,
  // alice sees 1 and not pressed, with bob named in the label.
  json at_bob = wait_reaction(bob, id, emoji, 1);
  EXPECT_EQ(at_bob.value("pressed", false), true);
  json at_alice = wait_reaction(alice, id, emoji, 1);
  EXPECT_EQ(at_alice.value("pressed", true), false);
  EXPECT_EQ(at_alice.value("label", ""), "bob reacted with " + emoji);
  EXPECT_TRUE(bob.screenshot("bob-reacted.png"));
  EXPECT_TRUE(alice.screenshot("alice-received-reaction.png"));

  // alice joins the reaction by its chip; both see two users.
  click_reaction_chip(alice, id, emoji);
  // Waiting for exactly 2 in both pages also prepares the later step back to 1, because that 1 can
  // then not be a leftover of the first reaction.
  json both_alice = wait_reaction(alice, id, emoji, 2);
  EXPECT_EQ(both_alice.value("pressed", false), true);
  json both_bob = wait_reaction(bob, id, emoji, 2);
  EXPECT_EQ(both_bob.value("pressed", false), true);
  EXPECT_TRUE(bob.screenshot("bob-received-reaction.png"));
  EXPECT_TRUE(alice.screenshot("alice-reacted.png"));

  // alice picks an emoji for her text by searching in the composer's picker;
  // Enter takes the first match, which lands at the caret.
  json inserted = alice.eval(R"(
    const { waitFor, fill, sleep } = window.__e2e;
    const input = document.querySelector('[data-testid=stage] textarea');
    input.focus();
    fill(input, 'Prost ');
    input.setSelectionRange(input.value.length, input.value.length);
    document.querySelector('[data-testid=stage] button[aria-label="Insert emoji"]').click();
    const picker = await waitFor(() => document.querySelector('[data-testid=emoji-picker]'), 10000, 'the emoji picker');
    const search = picker.querySelector('input[type=search]');
    await waitFor(() => document.activeElement === search, 5000, 'the focused search field');
    fill(search, 'party popper');
    await waitFor(() => picker.querySelector('button.cell[data-key]')?.dataset.key === '\u{1F389}', 15000, 'the party popper as first match');
    search.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
    await waitFor(() => !document.querySelector('[data-testid=emoji-picker]'), 5000, 'the picker to close');
    await sleep(50);
    return { value: input.value, focused: document.activeElement === input, caret: input.selectionStart,
             recent: JSON.parse(localStorage.getItem('orvanta.emoji.recent') || '[]') };
  )");
  const std::string party_popper = "\U0001F389";
  EXPECT_EQ(inserted.value("value", ""), "Prost " + party_popper);
  EXPECT_EQ(inserted.value("focused", false), true);
  EXPECT_EQ(inserted.value("caret", 0), 8);  // behind the emoji (two UTF-16 units)
  // The first entry is read next, so the list must not be empty. The emoji just picked is expected
  // at its front.
  ASSERT_TRUE(inserted["recent"].is_array() && !inserted["recent"].empty()) << inserted.dump();
  EXPECT_EQ(inserted["recent"][0], party_popper);
  // send() cannot be used here because it fills the composer with a text of its own. This step has
  // to send what the picker put there.
  alice.eval(R"(
    const { waitFor } = window.__e2e;
    const button = await waitFor(() => {
      const b = document.querySelector('[data-testid=stage] button.send');
      return b && !b.disabled ? b : null;
    }, 10000, 'an enabled send button');
    button.click();
    return true;
  )");
  json party = message_facts(bob, "Prost");
  EXPECT_EQ(party.value("text", ""), "Prost " + party_popper);
  EXPECT_EQ(party.value("author", ""), "alice");

  // bob takes his back; alice sees one user left, her own.
  click_reaction_chip(bob, id, emoji);
  // alice stays pressed because her own reaction remains, and the label now speaks of her as "you"
  // instead of naming bob.
  json after = wait_reaction(alice, id, emoji, 1);
  EXPECT_EQ(after.value("pressed", false), true);
  EXPECT_EQ(after.value("label", ""), "you reacted with " + emoji);

  // Messages whose server-side mention lists name bob, or everyone, are
  // highlighted for bob and not for their author. (The test server leaves
  // those lists empty for posted messages, so these come as gateway pushes.)
  auto push = [&](int message, const std::string& content, json mentions, bool everyone) {
    // Built as a message by user 1, alice, in channel 10, so both pages receive it as hers. The
    // mention list and the everyone flag are passed separately from the content, because the
    // highlight is to follow them and not the text.
    json event{{"type", "message_created"}, {"message", message}, {"channel", 10}, {"author", 1},
               {"body", {{"kind", "plaintext"}, {"data", content}}}, {"attachments", json::array()},
               {"timestamp_ms", sent_at_ms()}, {"mentions", std::move(mentions)}, {"mention_everyone", everyone}};
    // The sequence number is derived from the message id, so it rises with each push: 90001 gives
    // 190001 and 90002 gives 190002.
    server_->control("POST", "/gateway/push",
                     json{{"text", json{{"op", "dispatch"}, {"d", {{"seq", 100000 + message}, {"event", event}}}}}});
  };
  // The ids 90001 and 90002 are repeated in the selectors of the highlight script and have to be
  // changed together with them. The list names user 2, bob.
  push(90001, "<@2> schau mal", json::array({2}), false);
  push(90002, "@everyone Treffen um acht", json::array(), true);
  // One script serves both pages, so the two answers differ only by who is looking. It waits for
  // both messages before reading their classes, since the pushes arrive on their own time.
  const char* highlight = R"(
    const { waitFor } = window.__e2e;
    const m1 = await waitFor(() => document.querySelector('article.message[data-message="90001"]'), 30000, 'the mention');
    const m2 = await waitFor(() => document.querySelector('article.message[data-message="90002"]'), 30000, 'the @everyone message');
    return { mention: m1.classList.contains('mentioned'), everyone: m2.classList.contains('mentioned'),
             everyoneOwn: m2.querySelector('.md-mention')?.classList.contains('own') ?? null };
  )";
  json at_bob_h = bob.eval(highlight);
  EXPECT_EQ(at_bob_h, json::parse(R"({"mention": true, "everyone": true, "everyoneOwn": true})"));
  json at_alice_h = alice.eval(highlight);
  // For the author neither message is highlighted, yet the @everyone mark inside the text counts
  // as own for her too, because she belongs to everyone.
  EXPECT_EQ(at_alice_h, json::parse(R"({"mention": false, "everyone": false, "everyoneOwn": true})"));
  EXPECT_TRUE(bob.screenshot("bob-mentioned.png"));
}

// The page draws the title bar itself; its middle button maximises the
// frameless window and restores it, and its label follows the state.
TEST_F(UiEndToEnd, TitleBarButtonsMaximiseAndRestoreTheWindow) {
  Client alice("window-alice");
  ASSERT_TRUE(alice.started());
  log_in(alice, "alice");
  if (HasFatalFailure()) return;
  // The starting size of 1200 by 760 is the baseline for the rest of the test: maximising has to
  // exceed it and restoring has to return to it exactly.
  json before = alice.eval(R"(
    const buttons = [...document.querySelectorAll('.window-controls button')];
    return { labels: buttons.map((b) => b.getAttribute('aria-label')), width: window.innerWidth, height: window.innerHeight };
  )");
  EXPECT_EQ(before["labels"], json::parse(R"(["Minimize", "Maximize", "Close"])"));
  EXPECT_EQ(before.value("width", 0), 1200);
  EXPECT_EQ(before.value("height", 0), 760);

  // Size and label are awaited separately, as they need not change at the same moment. The button
  // is found by its label, so the later click on Restore depends on this label having changed.
  json maximised = alice.eval(R"(
    const { waitFor } = window.__e2e;
    document.querySelector('.window-controls button[aria-label=Maximize]').click();
    await waitFor(() => window.innerWidth > 1200, 15000, 'a wider window');
    await waitFor(() => document.querySelector('.window-controls button[aria-label=Restore]'), 15000, 'the restore button');
    return { width: window.innerWidth, height: window.innerHeight };
  )");
  // The display has to be larger than 1200 by 760, otherwise a maximised window could not pass
  // these two checks.
  EXPECT_GT(maximised.value("width", 0), 1200);
  EXPECT_GT(maximised.value("height", 0), 760);
  EXPECT_TRUE(alice.screenshot("main-layout-maximised.png"));

  json restored = alice.eval(R"(
    const { waitFor } = window.__e2e;
    document.querySelector('.window-controls button[aria-label=Restore]').click();
    await waitFor(() => window.innerWidth === 1200, 15000, 'the old width');
    await waitFor(() => document.querySelector('.window-controls button[aria-label=Maximize]'), 15000, 'the maximise button');
    return { width: window.innerWidth, height: window.innerHeight };
  )");
  EXPECT_EQ(restored.value("width", 0), 1200);
  EXPECT_EQ(restored.value("height", 0), 760);
}

// Signing out asks first; once confirmed the login is gone on the server and
// in the page, which shows the first-login screen again.
TEST_F(UiEndToEnd, SigningOutAfterConfirmationEndsTheLoginAndShowsTheFirstLoginScreen) {
  Client alice("signout-alice");
  ASSERT_TRUE(alice.started());
  log_in(alice, "alice");
  if (HasFatalFailure()) return;
  // The button's label is matched by its beginning, so the selector does not depend on what
  // follows "Sign out of".
  json asked = alice.eval(R"(
    const { waitFor } = window.__e2e;
    document.querySelector('button[aria-label^="Sign out of"]').click();
    const dialog = await waitFor(() => document.querySelector('[role=dialog][aria-modal=true]'), 10000, 'the confirmation');
    return { text: dialog.innerText, buttons: [...dialog.querySelectorAll('button')].map((b) => b.textContent.trim()).filter((t) => t) };
  )");
  EXPECT_NE(asked.value("text", "").find("Sign out of “Testserver”?"), std::string::npos) << asked.dump();
  EXPECT_NE(asked.value("text", "").find("@alice"), std::string::npos) << asked.dump();
  EXPECT_TRUE(alice.screenshot("sign-out-confirmation.png"));

  // Cancel keeps the login.
  json kept = alice.eval(R"(
    const { waitFor, byText, sleep } = window.__e2e;
    byText('[role=dialog][aria-modal=true] button', 'Cancel').click();
    await waitFor(() => !document.querySelector('[role=dialog][aria-modal=true]'), 10000, 'the dialog to close');
    await sleep(300);
    return { workbench: !!document.querySelector('[data-testid=workbench-body]') };
  )");
  // The script waits another 300 ms after the dialog has closed, which gives a sign-out started by
  // mistake time to take the workbench away before it is looked for.
  EXPECT_EQ(kept.value("workbench", false), true);

  json out = alice.eval(R"(
    const { waitFor, byText } = window.__e2e;
    document.querySelector('button[aria-label^="Sign out of"]').click();
    const dialog = await waitFor(() => document.querySelector('[role=dialog][aria-modal=true]'), 10000, 'the confirmation');
    byText('[role=dialog][aria-modal=true] button', 'Sign out').click();
    await waitFor(() => document.querySelector('form.login-form input[name=address]'), 30000, 'the first-login screen');
    return { title: document.title, workbench: !!document.querySelector('[data-testid=workbench-body]'), text: document.body.innerText };
  )");
  EXPECT_EQ(out.value("title", ""), "Orvanta");
  EXPECT_EQ(out.value("workbench", true), false);
  EXPECT_NE(out.value("text", "").find("Signed out of “Testserver”."), std::string::npos) << out.value("text", "");
  EXPECT_TRUE(alice.screenshot("signed-out.png"));

  // Counts over the whole test: the cancelled dialog must have sent nothing and the confirmed one
  // a single request, so 0 + 1 = 1.
  int logouts = 0;
  for (const auto& r : server_->requests()) {
    if (r.value("method", "") == "POST" && r.value("path", "") == "/api/v1/auth/logout") ++logouts;
  }
  EXPECT_EQ(logouts, 1);
}

// A remembered login comes back by itself when the program starts again,
// with the channel's history from the server.
TEST_F(UiEndToEnd, ARememberedLoginIsRestoredOnTheNextStartWithItsHistory) {
  // Passing a home to Client makes it leave the folder in place when it ends, which lets the
  // second client find the saved login. Creating the path, clearing it beforehand and removing it
  // afterwards are therefore up to this test.
  fs::path home = fs::temp_directory_path() / ("orvanta-ui-e2e-" + std::to_string(::getpid()) + "-restore");
  fs::remove_all(home);
  {
    // The block ends the first client before the second starts: its destructor closes the driver's
    // input and waits for the process to exit, so two drivers do not use the same home at once.
    Client first("restore-alice-1", home);
    ASSERT_TRUE(first.started());
    log_in(first, "alice");
    if (HasFatalFailure()) return;
    send(first, "Vor dem Neustart geschrieben");
    message_facts(first, "Vor dem Neustart");
  }
  {
    // A different name from the first client's, because the log file is named after it and the
    // second run would overwrite the first one's log.
    Client again("restore-alice-2", home);
    ASSERT_TRUE(again.started());
    ASSERT_TRUE(again.wait_for_page()) << again.log();
    // log_in is not used here, since it would fill in a form that must not appear. The channel
    // button has to turn up without any credentials being entered.
    json restored = again.eval(R"(
      const { waitFor } = window.__e2e;
      const channel = await waitFor(() => window.__e2e.channelButton('allgemein'), 60000, 'the restored login');
      channel.click();
      await waitFor(() => document.querySelector('[data-testid=stage] textarea'), 30000, 'the composer');
      return { loginForm: !!document.querySelector('form.login-form'), title: document.title };
    )");
    EXPECT_EQ(restored.value("loginForm", true), false);
    EXPECT_EQ(restored.value("title", ""), "allgemein · Testserver · Orvanta");
    json history = message_facts(again, "Vor dem Neustart");
    EXPECT_EQ(history.value("text", ""), "Vor dem Neustart geschrieben");
    EXPECT_EQ(history.value("author", ""), "alice");
    EXPECT_TRUE(again.screenshot("restored-login.png"));
  }
  // One password login only: the second start used the saved session.
  int logins = 0;
  // The server belongs to the fixture and outlives both clients, so its record covers both runs:
  // one login from the first and none from the second.
  for (const auto& r : server_->requests()) {
    if (r.value("method", "") == "POST" && r.value("path", "") == "/api/v1/auth/login") ++logins;
  }
  EXPECT_EQ(logins, 1);
  // With the error code a failed removal is ignored instead of throwing and failing a test whose
  // checks are done.
  std::error_code ec;
  fs::remove_all(home, ec);
}

// A session the server ends for good leaves the login on its waiting
// screen; "Sign in again" opens the dialog with address and user name filled
// in, and the renewed login replaces the old one.
TEST_F(UiEndToEnd, AnEndedSessionWaitsOnItsScreenAndSignsInAgainFromThere) {
  Client alice("ended-alice");
  ASSERT_TRUE(alice.started());
  log_in(alice, "alice");
  if (HasFatalFailure()) return;
  // The close comes from the server's side and needs a session to end, so it has to follow log_in.
  server_->control("POST", "/gateway/close", json{{"code", 4001}, {"reason", "Token ungültig"}});

  json waiting = alice.eval(R"(
    const { waitFor } = window.__e2e;
    const box = await waitFor(() => document.querySelector('[data-testid=pending].offline'), 30000, 'the waiting screen');
    return { text: box.innerText, buttons: [...box.querySelectorAll('button')].map((b) => b.textContent.trim()),
             connection: document.querySelector('[data-testid=connection]')?.textContent.trim() ?? null };
  )");
  std::string text = waiting.value("text", "");
  EXPECT_NE(text.find("Testserver"), std::string::npos) << text;
  EXPECT_NE(text.find("@alice"), std::string::npos) << text;
  EXPECT_NE(text.find("Signed out"), std::string::npos) << text;
  // The comparison covers the order of the buttons as well as their texts.
  EXPECT_EQ(waiting["buttons"], json::parse(R"(["Back to overview", "Remove …", "Sign in again"])"));
  EXPECT_TRUE(alice.screenshot("waiting-signed-out.png"));

  // Waits for the password field to have the focus, because it is the one field left for the user
  // to fill in. The address and user name are read as the dialog offers them, before the test
  // types anything.
  json dialog = alice.eval(R"(
    const { waitFor, byText } = window.__e2e;
    byText('[data-testid=pending] button', 'Sign in again').click();
    const dialog = await waitFor(() => document.querySelector('[role=dialog][aria-modal=true]'), 10000, 'the dialog');
    const form = await waitFor(() => dialog.querySelector('form.login-form'), 10000, 'the form in the dialog');
    const password = await waitFor(() => form.querySelector('input[name=password]'), 10000, 'the password field');
    await waitFor(() => document.activeElement === password, 5000, 'the focused password field');
    return { title: dialog.querySelector('h2, h1, [id$=title]')?.textContent.trim() ?? dialog.innerText.split('\n')[0],
             address: form.querySelector('input[name=address]')?.value ?? null,
             username: form.querySelector('input[name=username]').value,
             replaces: form.querySelector('[data-testid=replaces]')?.textContent.trim() ?? null };
  )");
  EXPECT_EQ(dialog.value("title", ""), "Sign in again");
  EXPECT_EQ(dialog.value("username", ""), "alice");
  // Only the port is looked for, which is enough to tell that the address is that of this test's
  // server, however the host part is written.
  EXPECT_NE(dialog.value("address", "").find(std::to_string(server_->port())), std::string::npos) << dialog.dump();
  EXPECT_NE(dialog.value("replaces", "").find("@alice"), std::string::npos) << dialog.dump();
  EXPECT_TRUE(alice.screenshot("sign-in-again.png"));

  // Only the password is filled in, so a successful login also proves that the prefilled address
  // and user name were usable. The last wait compares with 'Connected' and then yields that word,
  // so the answer holds the text instead of true, and a passing status such as one shown while
  // connecting is not taken.
  json back = alice.eval(R"(
    const { waitFor, fill } = window.__e2e;
    const form = document.querySelector('[role=dialog][aria-modal=true] form.login-form');
    fill(form.querySelector('input[name=password]'), 'pw');
    await window.__e2e.sleep(50);
    form.querySelector('button[type=submit]').click();
    await waitFor(() => !document.querySelector('[role=dialog][aria-modal=true]'), 30000, 'the dialog to close');
    const channel = await waitFor(() => window.__e2e.channelButton('allgemein'), 30000, 'the workbench again');
    channel.click();
    await waitFor(() => document.querySelector('[data-testid=stage] textarea'), 30000, 'the composer');
    const connection = await waitFor(() => document.querySelector('[data-testid=connection]')?.textContent.trim() === 'Connected' && 'Connected', 30000, 'the connection');
    return { connection, pending: !!document.querySelector('[data-testid=pending]') };
  )");
  EXPECT_EQ(back.value("connection", ""), "Connected");
  EXPECT_EQ(back.value("pending", true), false);
  EXPECT_TRUE(alice.screenshot("signed-in-again.png"));
}

}  // namespace

// The owner creates a role in the administration view and gives it to bob;
// the members page shows it once the server's state event has arrived.
TEST_F(UiEndToEnd, AnOwnerCreatesARoleAndGivesItToAMember) {
  // alice is user 1, the owner in the seed, so she can administer the server although it starts
  // without any roles.
  Client alice("admin-alice");
  ASSERT_TRUE(alice.started());
  log_in(alice, "alice");

  // The view is opened by a made-up Ctrl+Shift+comma key event sent to the window. The new role's
  // id is read from the list, and the next script needs it to find the right switch.
  json created = alice.eval(R"(
    const { waitFor, click, byText } = window.__e2e;
    window.dispatchEvent(new KeyboardEvent('keydown', { key: ',', code: 'Comma', ctrlKey: true, shiftKey: true, bubbles: true }));
    const view = await waitFor(() => document.querySelector('[data-testid=admin-view]'), 30000, 'the administration view');
    click(await waitFor(() => byText('nav button', 'Roles', view), 10000, 'the roles page'));
    const page = await waitFor(() => view.querySelector('[data-testid=admin-roles]'), 10000, 'the roles page');
    click(await waitFor(() => byText('button', 'New role', page), 10000, 'the new-role button'));
    // the role is listed once the server's state event has arrived
    const role = await waitFor(() => [...page.querySelectorAll('button[data-role]')].find((b) => b.textContent.includes('New role')), 30000, 'the new role');
    return { role: role.dataset.role };
  )");
  // contains() is false for the null that a failed script leaves, so the test stops here with the
  // log before value() could throw on it.
  ASSERT_TRUE(created.contains("role")) << created.dump() << alice.log();
  const std::string role = created.value("role", "");

  // The row and its switch are looked up afresh on each check, because an element kept from before
  // a redraw could be stale. The switch has to read true before the chips are collected.
  json assigned = alice.eval(R"(
    const { waitFor, click, byText } = window.__e2e;
    const view = document.querySelector('[data-testid=admin-view]');
    click(byText('nav button', 'Members', view));
    const page = await waitFor(() => view.querySelector('[data-testid=admin-members]'), 10000, 'the members page');
    // bob's row wherever the list draws it: the list's rows belong to places, not members
    const bob = () => [...page.querySelectorAll('li[data-member]')].find((li) => li.textContent.includes('@bob'));
    click(byText('button', 'Roles', await waitFor(bob, 10000, 'bob')));
    const toggle = () => bob()?.querySelector('[role=switch][data-role=")" + role + R"("]');
    click(await waitFor(toggle, 10000, 'the role switch'));
    await waitFor(() => toggle()?.getAttribute('aria-checked') === 'true', 30000, 'the switch to follow the state event');
    const chips = await waitFor(() => {
      const list = [...(bob()?.querySelectorAll('.chip') ?? [])].map((c) => c.textContent.trim());
      return list.includes('New role') ? list : null;
    }, 30000, 'the role chip');
    return { chips };
  )");
  // The seed gives bob no assignments, so the new role must be his only chip.
  EXPECT_EQ(assigned.value("chips", json::array()), json::array({"New role"})) << assigned.dump() << alice.log();
  EXPECT_TRUE(alice.screenshot("admin-members.png"));

  // The server received exactly these two role requests.
  json log = server_->control("GET", "/requests");
  std::vector<std::string> role_calls;
  for (const auto& r : log) {
    const std::string target = r.value("target", "");
    // The part "/roles" occurs in both targets, the creation of a role and its assignment to
    // member 2, so one test collects both.
    if (target.find("/roles") != std::string::npos) role_calls.push_back(r.value("method", "") + " " + target);
  }
  // Comparing the whole list checks number and order too: a repeated request, or an assignment
  // sent before the creation, would fail here.
  EXPECT_EQ(role_calls, (std::vector<std::string>{"POST /api/v1/roles", "POST /api/v1/members/2/roles"})) << log.dump();
}
