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

}  // namespace orvanta::bench
