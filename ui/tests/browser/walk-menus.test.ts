// Every menu of the page and the voice controls in Chromium with the fake
// shell, in each walked state: the menus behind the menu buttons and the
// right clicks on rows, messages and members. Each item is either disabled
// with the reason it shows, or running it changes something observable; the
// items are read from the open menu, so new ones are walked without editing
// this file.
import type { Page } from 'playwright-core';
import { limit } from '../machine';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launch, type Session } from './support';
import { STATES, Walker } from './walk-support';

let session: Session;
beforeAll(async () => {
	session = await launch();
});
afterAll(async () => {
	await session?.close();
});

/** Rows whose right click opens a menu. */
const RIGHT_CLICKED = [
	'nav.navigator [data-channel-row="20"]',
	'nav.navigator [data-channel-row="22"]',
	'nav.navigator .section-head',
	'nav.navigator button.member[data-member="2"]',
	'nav.navigator button.member[data-member="1"]',
	'[data-testid="inspector-members"] button.member[data-user="2"]',
	'[data-testid="inspector-members"] button.member[data-user="1"]',
	'[data-testid="stage"] [data-message="100"]',
	'[data-testid="stage"] [data-message="101"]',
	'[data-testid="overview"] button'
];

/** Items whose effect is by design invisible, as "<menu> › <label>", with why. */
const QUIET: Record<string, string> = {
	'nav.navigator [data-channel-row="20"] › Öffnen': 'the channel is already open',
	'nav.navigator [data-channel-row="20"] › Im Inspector zeigen': 'the inspector already shows the open channel',
	'menu button "Aktionen für „allgemein“" › Öffnen': 'the channel is already open',
	'menu button "Aktionen für „allgemein“" › Im Inspector zeigen': 'the inspector already shows the open channel',
	'menu button "Alle Instanzen" › Alle Instanzen': 'the overview is already shown',
	'menu button "M Mosaik" › Mosaik geöffnet': 'the instance is already open',
	'[data-testid="stage"] [data-message="100"] › Text kopieren': 'writes the clipboard, which the page does not show',
	'[data-testid="stage"] [data-message="101"] › Text kopieren': 'writes the clipboard, which the page does not show',
	'menu button "Aktionen für „Lobby“" › Öffnen': 'the voice room is already open',
	'menu button "Aktionen für „Lobby“" › Im Inspector zeigen': 'the inspector already shows the open voice room',
	'voice control "Lobby"': 'the voice room is already shown'
};
/** Disabled items that need no reason text, by label, with why. */
const SELF_EXPLAINED: Record<string, string> = {
	'Nach oben': 'first in its list: the position is the reason',
	'Nach unten': 'last in its list: the position is the reason',
	'Raum betreten Doppelklick': 'the own voice room: the voice dock shows that you are in it'
};

interface Opener {
	what: string;
	open(page: Page): Promise<void>;
}

/** Everything on the page that may open a menu. */
async function openers(page: Page): Promise<Opener[]> {
	const buttons = await page.locator('button[aria-haspopup="menu"]').evaluateAll((all) => all.map((b) => b.getAttribute('aria-label') ?? b.textContent?.trim() ?? ''));
	const found: Opener[] = buttons.map((label, i) => ({
		what: `menu button "${label}"`,
		open: (p) => p.locator('button[aria-haspopup="menu"]').nth(i).click()
	}));
	// the navigator's creation buttons open the creation menu
	const create = 'nav.navigator .section-head button.icon-btn:not([aria-haspopup])';
	if ((await page.locator(create).count()) > 0) found.push({ what: 'creation button', open: (p) => p.locator(create).first().click() });
	for (const selector of RIGHT_CLICKED) {
		if ((await page.locator(selector).count()) > 0) found.push({ what: selector, open: (p) => p.locator(selector).first().click({ button: 'right' }) });
	}
	return found;
}

describe.each(STATES)('menus: $name', (state) => {

	it('every menu item has a reason or an effect', { timeout: limit(900_000) }, async () => {
		const walker = await new Walker(session, state).start();
		const menu = () => walker.page.locator('[role="menu"]');
		let menus = 0;
		for (const opener of await openers(walker.page)) {
			await opener.open(walker.page);
			if ((await menu().count()) === 0) {
				// a press that opens no menu, for example on a row that has none
				await walker.changes(async () => {});
				continue;
			}
			menus++;
			const items = await menu()
				.locator('button.item')
				.evaluateAll((all) =>
					all.map((b) => {
						const reason = b.querySelector('.reason')?.textContent?.trim() ?? '';
						// the label as the exception lists name it: without the key hint and the reason
						const copy = b.cloneNode(true) as HTMLElement;
						copy.querySelectorAll('.keycaps, .reason').forEach((n) => n.remove());
						const text = (copy.textContent ?? '').replace(/\s+/g, ' ').trim();
						return { label: text, disabled: (b as HTMLButtonElement).disabled, reason };
					})
				);
			await walker.page.keyboard.press('Escape');
			for (const [i, item] of items.entries()) {
				const name = `${opener.what} › ${item.label}`;
				if (item.disabled) {
					if (!item.reason && !SELF_EXPLAINED[item.label]) walker.dead.push(`${name} is disabled without a reason`);
					continue;
				}
				const changed = await walker.changes(async (page) => {
					await opener.open(page);
					await page.locator('[role="menu"] button.item').nth(i).click();
				});
				if (!changed && !QUIET[name]) walker.dead.push(`${name} did nothing`);
			}
		}
		expect(menus).toBeGreaterThan(0);
		expect(walker.dead).toEqual([]);
	});

	it.skipIf(!state.voice)('every voice control has a reason or an effect', { timeout: limit(120_000) }, async () => {
		const walker = await new Walker(session, state).start();
		const controls = '[data-testid="voice-dock"] button, [data-testid="voice-controls"] button';
		const buttons = await walker.page.locator(controls).evaluateAll((all) =>
			all.map((b) => ({
				label: b.getAttribute('aria-label') ?? b.textContent?.trim() ?? '',
				disabled: (b as HTMLButtonElement).disabled,
				reason: b.getAttribute('title') ?? b.getAttribute('aria-description') ?? b.parentElement?.getAttribute('title') ?? ''
			}))
		);
		expect(buttons.length).toBeGreaterThan(3);
		for (const [i, button] of buttons.entries()) {
			if (button.disabled) {
				if (!button.reason) walker.dead.push(`voice control "${button.label}" is disabled without a reason`);
				continue;
			}
			const changed = await walker.changes(async (page) => {
				// a press and a release: the hold-to-talk button acts while it is held
				await page.locator(controls).nth(i).hover();
				await page.mouse.down();
				await page.mouse.up();
			});
			if (!changed && !QUIET[`voice control "${button.label}"`]) walker.dead.push(`voice control "${button.label}" did nothing`);
		}
		expect(walker.dead).toEqual([]);
	});
});
