// The page's steps of BM_BigServer (window_bench.cpp): scripts run in the
// page of the remote-controlled build after the tour helpers, with SOUGHT
// ({id, name}: the member the palette looks for) declared before each.
#pragma once

namespace orvanta::bench {

// The steps on the big server, each answering its times in milliseconds:
// from the key press or click until what it opens is in the document, and
// the frame after it.
constexpr const char* kBigHelpers = R"JS(
  const until = async (done, what) => {
    const end = performance.now() + 600000;
    while (!done()) {
      if (performance.now() > end) throw new Error('timed out waiting for ' + what);
      await new Promise((resolve) => setTimeout(resolve, 5));
    }
  };
  const timed = async (act, done, what) => {
    const start = performance.now();
    act();
    await until(done, what);
    await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve)));
    return performance.now() - start;
  };
  const admin = '[data-testid="admin-view"]';
  const inspected = () => document.querySelector('[data-testid="inspector-members"] button.member');
)JS";
constexpr const char* kBigSteps[] = {
    R"JS(
  press(',', 'Comma', { ctrlKey: true, shiftKey: true });
  await until(() => document.querySelector(admin + ' nav button'), 'the administration');
  const page = [...document.querySelectorAll(admin + ' nav button')].find((b) => /^(Members|Mitglieder)/.test(b.textContent.trim()));
  const member_list_ms = await timed(() => click(page), () => document.querySelector(admin + ' li[data-member]'), 'the member list');
  press('Escape', 'Escape', {});
  await until(() => !document.querySelector(admin), 'the administration closed');
  return { member_list_ms };
)JS",
    R"JS(
  if (document.querySelector('[data-testid="inspector"]')) {
    press('i', 'KeyI', { ctrlKey: true });
    await until(() => !document.querySelector('[data-testid="inspector"]'), 'the inspector closed');
  }
  const inspector_ms = await timed(() => press('i', 'KeyI', { ctrlKey: true }), inspected, 'the inspector');
  const profile_ms = await timed(() => click(inspected()), () => document.querySelector('[data-testid="inspector-member"]'), 'a profile');
  press('Escape', 'Escape', {});
  await until(inspected, 'the member list again');
  return { inspector_ms, profile_ms };
)JS",
    R"JS(
  press('k', 'KeyK', { ctrlKey: true });
  const input = await waitFor(() => document.querySelector('[data-testid="palette"] input'), 60000, 'the palette');
  const found = () => document.querySelector(`[data-testid="palette"] [data-entry="member:${SOUGHT.id}"]`);
  const palette_search_ms = await timed(() => window.__e2e.fill(input, SOUGHT.name), found, 'the member in the palette');
  press('Escape', 'Escape', {});
  return { palette_search_ms };
)JS",
    R"JS(
  let channel_switches_ms = 0;
  for (let i = 1; i <= 10; i++) {
    const id = channels()[i % channels().length].dataset.channel;
    const button = () => document.querySelector(`nav.navigator [data-channel="${id}"]`);
    channel_switches_ms += await timed(() => click(button()), () => button().getAttribute('aria-current') === 'page', 'channel ' + id);
  }
  return { channel_switches_ms };
)JS",
};

// The steps of BM_MemberLists (window_bench.cpp), on a server of 25, 2 500
// and 100 000 members, the script engine as shipped: the administration's
// member list and the inspector open side by side (`kListsOpen`); a search
// typed into the member list one character at a time, SOUGHT's user name
// (`kListsSearch`: each keystroke from the input to the frame after it, its
// median and slowest; the manual time is the slowest); then both lists
// scrolled through to their ends a screen at a time, at most 400 steps each
// (`kListsScroll`). The document's elements are counted after the search and
// after the scrolling, the web process's PSS ("web_mib_before", "_after",
// "_rise") 5 s later each.
constexpr const char* kListsOpen = R"JS(
  await waitFor(() => channels().length > 0, 300000, 'channels');
  // the inspector may still be loading when shown at the start: a press then would hide it
  for (let attempt = 0; attempt < 4 && !inspected(); attempt++) {
    for (let i = 0; i < 100 && !inspected(); i++) await new Promise((resolve) => setTimeout(resolve, 50));
    if (!inspected() && !document.querySelector('[data-testid="inspector"]')) press('i', 'KeyI', { ctrlKey: true });
  }
  await until(inspected, 'the inspector');
  press(',', 'Comma', { ctrlKey: true, shiftKey: true });
  await until(() => document.querySelector(admin + ' nav button'), 'the administration');
  click([...document.querySelectorAll(admin + ' nav button')].find((b) => /^(Members|Mitglieder)/.test(b.textContent.trim())));
  await until(() => document.querySelector(admin + ' li[data-member]'), 'the member list');
  return { rows: document.querySelectorAll(admin + ' li[data-member]').length };
)JS";
// Each character goes in through the editing command a key press runs: with
// the field focused, setting its value from the script makes the engine draw
// the whole window again, which typing does not.
constexpr const char* kListsSearch = R"JS(
  const input = document.querySelector(admin + ' input[type="search"]');
  const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve)));
  // as a user does, the field is given the focus before the first character
  input.focus();
  await frame();
  const times = [];
  for (const character of SOUGHT.name) {
    await frame();
    const start = performance.now();
    document.execCommand('insertText', false, character);
    await frame();
    times.push(performance.now() - start);
  }
  if (input.value !== SOUGHT.name) throw new Error('the search field holds ' + input.value);
  if (!document.querySelector(`${admin} li[data-member="${SOUGHT.id}"]`)) throw new Error('the search did not find ' + SOUGHT.name);
  window.__e2e.fill(input, '');
  await until(() => document.querySelectorAll(admin + ' li[data-member]').length > 1, 'the whole list again');
  const sorted = [...times].sort((a, b) => a - b);
  return {
    keystroke_median_ms: sorted[sorted.length >> 1],
    keystroke_max_ms: sorted[sorted.length - 1],
    elements_before: document.getElementsByTagName('*').length
  };
)JS";
constexpr const char* kListsScroll = R"JS(
  const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve)));
  const through = async (box) => {
    let steps = 0;
    for (; steps < 400 && box.scrollTop + box.clientHeight < box.scrollHeight - 1; steps++) {
      box.scrollTop += Math.max(box.clientHeight, (box.scrollHeight - box.clientHeight) / 400);
      await frame();
    }
    return steps;
  };
  const members_steps = await through(document.querySelector(admin + ' .page'));
  const inspector_steps = await through(document.querySelector('[data-testid="inspector"]'));
  return {
    members_steps,
    inspector_steps,
    rows_after: document.querySelectorAll(`${admin} li[data-member], [data-testid="inspector-members"] button.member`).length,
    elements_after: document.getElementsByTagName('*').length
  };
)JS";

}  // namespace orvanta::bench
