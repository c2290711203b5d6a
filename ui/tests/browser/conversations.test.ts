// Direct conversations and the keyboard commands of the window's bars in
// Chromium: against the demo backend by keyboard only (key hints, the
// administration entry, starting, reopening and leaving a conversation) and
// with the fake shell (exact arguments, the title of a group, failure texts,
// the notice above the list about the conversation device).
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { eventText, launch, openShell, signInToDemo, visit, type Session } from './support';
import type { ServerView } from '../../src/lib/bridge/commands.gen';
import { category, channel, member, OTHER_OWNER, serverView } from '../unit/view-fixtures';

let session: Session;
beforeAll(async () => {
	session = await launch();
});
afterAll(async () => {
	await session?.close();
});

async function signIn(page: Page) {
	await signInToDemo(page, '[data-testid="stage"]');
}

const focused = (page: Page) => page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? null);
const focusedName = (page: Page) => page.evaluate(() => document.activeElement?.getAttribute('name') ?? null);
const caps = (page: Page, selector: string) =>
	page.locator(selector).first().evaluate((el) => [...el.querySelectorAll('kbd')].map((k) => k.textContent));

describe('keyboard commands of the bars with the demo backend', () => {
	it('key hints from the default keys, the administration entry, and the keys switching instances', async () => {
		const { page, errors } = await visit(session, 'plain', '/', { languages: ['de-DE'] });
		await page.setViewportSize({ width: 1100, height: 700 });
		await signIn(page);

		expect(await caps(page, '.top-bar .search')).toEqual(['Strg', 'K']);
		await page.click('.top-bar .switcher');
		const menu = page.getByRole('menu');
		// the demo's own user owns the server: every administration page is allowed
		const admin = menu.getByRole('menuitem', { name: /Servereinstellungen …/ });
		expect(await admin.evaluate((el) => [...el.querySelectorAll('kbd')].map((k) => k.textContent))).toEqual(['Strg', 'Umschalt', ',']);
		const first = menu.getByRole('menuitem').first();
		expect(await first.evaluate((el) => [...el.querySelectorAll('kbd')].map((k) => k.textContent))).toEqual(['Strg', '1']);
		expect(await menu.getByRole('menuitem', { name: /Instanz hinzufügen …/ }).count()).toBe(1);
		await page.keyboard.press('Escape');

		// Mod+0 opens the overview, Mod+1 the first instance, also from the message field
		await page.locator('[data-testid="stage"] textarea').focus();
		await page.keyboard.press('Control+0');
		await page.waitForSelector('[data-testid="overview"]');
		expect(await caps(page, '[data-testid="overview"] .card .tools')).toEqual(['Strg', '1']);
		await page.keyboard.press('Control+1');
		await page.waitForSelector('[data-testid="stage"]');
		// the page's one tooltip shows a button's text with its key caps
		await page.hover('.top-bar .corner button');
		await page.waitForSelector('.orvanta-tip:not([hidden])');
		expect(await page.locator('.orvanta-tip').textContent()).toBe('Alle InstanzenStrg0');
		await page.locator('[data-testid="stage"] textarea').fill('x');
		await page.hover('[data-testid="stage"] button[aria-label="Senden"]');
		await page.waitForFunction(() => document.querySelector('.orvanta-tip')?.textContent === 'SendenEnter');
		expect(await caps(page, '[data-testid="stage"] .foot .hint')).toEqual(['Enter', 'Umschalt', 'Enter']);

		// with one instance the next-instance keys do nothing
		await page.keyboard.press('Control+PageDown');
		expect(await page.locator('[data-testid="stage"]').count()).toBe(1);
		expect(errors).toEqual([]);
	});
});

describe('direct conversations with the demo backend', () => {
	it('reopens the two-person conversation, leaves it after asking, and starts a new one, by keyboard only', async () => {
		const { page, errors } = await visit(session, 'plain', '/', { languages: ['de-DE'] });
		await page.setViewportSize({ width: 1100, height: 700 });
		await signIn(page);
		const rows = page.locator('[data-testid="conversations"] li');
		expect((await rows.allTextContents()).map((t) => t.trim())).toEqual(['Wenke']);

		// the plus button opens the dialog; the member search has the focus
		await page.getByRole('button', { name: 'Neue Direktnachricht …' }).focus();
		await page.keyboard.press('Enter');
		const dialog = page.getByRole('dialog', { name: 'Neue Direktnachricht' });
		await dialog.waitFor();
		expect(await focusedName(page)).toBe('member-search');
		expect(await page.evaluate(() => (document.activeElement as HTMLInputElement).placeholder)).toBe('Mitglied suchen …');
		expect(await dialog.getByRole('button', { name: 'Starten' }).isDisabled()).toBe(true);
		// the bot and the own account are never offered
		await page.keyboard.type('u');
		expect(await dialog.locator('.matches button').count()).toBe(0);
		await page.keyboard.press('Backspace');
		await page.keyboard.type('wen');
		await page.keyboard.press('Tab');
		expect(await page.evaluate(() => document.activeElement?.closest('.matches')?.textContent)).toContain('@wenke');
		await page.keyboard.press('Enter');
		await dialog.getByRole('button', { name: 'Wenke entfernen' }).waitFor();
		expect(await page.evaluate(() => (document.activeElement as HTMLInputElement).value)).toBe('');
		// one member: no title field; the existing conversation opens instead of a new one
		expect(await dialog.locator('input[name="conversation-title"]').count()).toBe(0);
		await dialog.getByRole('button', { name: 'Starten' }).focus();
		await page.keyboard.press('Enter');
		await dialog.waitFor({ state: 'detached' });
		expect(await page.locator('[data-testid="conversations"] button[aria-current="page"]').textContent()).toContain('Wenke');
		expect(await page.locator('[data-testid="stage"] header').textContent()).toContain('Direktnachricht');

		// leaving: the row's actions button, the menu by arrow keys, the dangerous confirmation
		await page.getByRole('button', { name: 'Aktionen für „Wenke“' }).focus();
		await page.keyboard.press('Enter');
		const menu = page.getByRole('menu');
		await menu.waitFor();
		expect(await menu.getByRole('menuitem').count()).toBe(3);
		expect(await menu.getByRole('menuitem').first().textContent()).toContain('Öffnen');
		expect(await menu.getByRole('menuitem', { name: /Im Inspector zeigen/ }).evaluate((el) => [...el.querySelectorAll('kbd')].map((k) => k.textContent))).toEqual(['Strg', 'I']);
		await page.keyboard.press('ArrowUp');
		await page.keyboard.press('Enter');
		const confirm = page.getByRole('dialog', { name: '„Wenke“ verlassen?' });
		await confirm.waitFor();
		expect(await confirm.textContent()).toContain('Zurück kommst du nur in einer neuen Unterhaltung.');
		await page.keyboard.press('Enter');
		await page.waitForFunction(() => document.querySelectorAll('[data-testid="conversations"] li').length === 0);

		// without a two-person conversation the same choice starts a new one, which opens when it arrives
		await page.getByRole('button', { name: 'Neue Direktnachricht …' }).click();
		await dialog.waitFor();
		await page.keyboard.type('wenke');
		await page.keyboard.press('Tab');
		await page.keyboard.press('Enter');
		await dialog.getByRole('button', { name: 'Starten' }).click();
		await dialog.waitFor({ state: 'detached' });
		await page.waitForSelector('[data-testid="conversations"] button[aria-current="page"]');
		expect((await rows.allTextContents()).map((t) => t.trim())).toEqual(['Wenke']);

		// Escape closes the dialog and the focus returns to the plus button
		await page.getByRole('button', { name: 'Neue Direktnachricht …' }).focus();
		await page.keyboard.press('Enter');
		await dialog.waitFor();
		await page.keyboard.press('Escape');
		await dialog.waitFor({ state: 'detached' });
		expect(await focused(page)).toBe('Neue Direktnachricht …');
		expect(errors).toEqual([]);
	});
});

const VIEW: ServerView = serverView({
	owner: OTHER_OWNER,
	permissions: 4,
	categories: [category(10, 'Text', [channel(20, 'allgemein', { permissions: 4, category: 10 })])],
	conversations: [channel(30, 'Bert', { permissions: 7, members: [1, 2] })],
	members: [
		member(1, 'anna'),
		member(2, 'bert', { display_name: 'Bert' }),
		member(3, 'carla', { display_name: 'Carla' }),
		member(4, 'helper', { bot: true }),
		...Array.from({ length: 8 }, (_, i) => member(50 + i, `gast${i}`))
	]
});
const stateText = (view: ServerView) => JSON.stringify(eventText('orvanta://state', { instance: 1, view }));

describe('direct conversations with the shell', () => {
	it('chooses members from the results with the arrow keys and Enter, and tells assistive technology which one is active', async () => {
		const { page, errors } = await openShell(session, { view: VIEW });
		await page.waitForSelector('[data-testid="stage"]');
		await page.getByRole('button', { name: 'New direct message…' }).click();
		const dialog = page.getByRole('dialog', { name: 'New direct message' });
		await dialog.waitFor();
		const search = dialog.getByRole('combobox');
		const active = () =>
			page.evaluate(() => {
				const input = document.querySelector('input[name="member-search"]')!;
				const id = input.getAttribute('aria-activedescendant');
				const option = id ? document.getElementById(id) : null;
				const selected = [...document.querySelectorAll('[role="option"][aria-selected="true"]')].map((o) => o.textContent?.trim());
				return { focused: document.activeElement === input, option: option?.textContent?.trim() ?? null, selected };
			});
		const chips = () => dialog.locator('.chosen li').allTextContents();

		await page.keyboard.type('gast');
		expect(await search.getAttribute('aria-expanded')).toBe('true');
		expect(await dialog.getByRole('listbox').getByRole('option').count()).toBe(6);
		// Enter with no result chosen by key does nothing
		await page.keyboard.press('Enter');
		expect(await chips()).toEqual([]);
		expect(await active()).toEqual({ focused: true, option: null, selected: [] });

		// [keys, the active result afterwards]: down from none is the first, both ends wrap
		const steps: [string[], string][] = [
			[['ArrowDown'], 'G gast0 @gast0'],
			[['ArrowDown', 'ArrowDown'], 'G gast2 @gast2'],
			[['ArrowUp'], 'G gast1 @gast1'],
			[['ArrowUp', 'ArrowUp'], 'G gast5 @gast5'],
			[['ArrowDown'], 'G gast0 @gast0'],
			[['ArrowUp'], 'G gast5 @gast5']
		];
		for (const [keys, expected] of steps) {
			for (const key of keys) await page.keyboard.press(key);
			expect(await active(), keys.join(' ')).toEqual({ focused: true, option: expected, selected: [expected] });
		}
		await page.keyboard.press('Enter');
		await dialog.getByRole('button', { name: 'Remove gast5' }).waitFor();
		expect(await search.inputValue()).toBe('');
		expect(await active()).toEqual({ focused: true, option: null, selected: [] });

		// typing starts the choice again: a narrower query, Up from none is its last result
		await page.keyboard.type('ber');
		await page.keyboard.press('ArrowDown');
		await page.keyboard.type('t');
		expect(await active()).toEqual({ focused: true, option: null, selected: [] });
		await page.keyboard.press('ArrowUp');
		await page.keyboard.press('Enter');
		await dialog.getByRole('button', { name: 'Remove Bert' }).waitFor();
		expect((await chips()).map((c) => c.trim())).toEqual(['G gast5', 'B Bert']);
		await dialog.getByRole('button', { name: 'Cancel' }).click();
		await dialog.waitFor({ state: 'detached' });
		expect(errors).toEqual([]);
	});

	it('sends the chosen members and the title, shows failure texts, and has no administration entry without permission', async () => {
		const { page, errors } = await openShell(session, { view: VIEW });
		const fake = (run: string) => page.evaluate(`(window.__fakeShell.${run})`);
		const bodies = (command: string) =>
			page.evaluate((c) => window.__fakeShell.commands().filter((x: any) => x.command === c).map((x: any) => x.body), command);
		await page.waitForSelector('[data-testid="stage"]');

		await page.click('.top-bar .switcher');
		expect(await page.getByRole('menu').getByRole('menuitem', { name: /Server settings/ }).count()).toBe(0);
		await page.keyboard.press('Escape');

		await page.getByRole('button', { name: 'New direct message…' }).click();
		const dialog = page.getByRole('dialog', { name: 'New direct message' });
		await dialog.waitFor();
		for (const name of ['bert', 'carla']) {
			await page.keyboard.type(name);
			await dialog.locator('.matches button').first().click();
		}
		await dialog.getByLabel('Title (optional)').fill('  Plan  ');
		await fake(`setReply('conversation_create', { ok: false, json: '{"code":"conversation_not_ready","detail":"Gerät fehlt"}' }, { ok: true, json: '31' })`);
		await dialog.getByRole('button', { name: 'Start' }).click();
		await dialog.getByRole('alert').waitFor();
		expect(await dialog.getByRole('alert').textContent()).toBe(
			"This device hasn't been added to the conversation yet. That happens as soon as another participant is online."
		);
		await dialog.getByRole('button', { name: 'Start' }).click();
		await dialog.waitFor({ state: 'detached' });
		expect(await bodies('conversation_create')).toEqual([
			'{"instance":1,"members":[2,3],"title":"Plan"}',
			'{"instance":1,"members":[2,3],"title":"Plan"}'
		]);
		// the new conversation opens when the next view brings it
		const next = structuredClone(VIEW);
		next.conversations.push(channel(31, 'Plan', { permissions: 7, members: [1, 2, 3] }));
		await fake(`emit('orvanta://state', ${stateText(next)})`);
		await page.waitForFunction(() => document.querySelector('[data-testid="conversations"] button[aria-current="page"]')?.textContent?.includes('Plan'));

		// ten people at most: with nine chosen the search is closed; a title holds at most 64 characters
		await page.getByRole('button', { name: 'New direct message…' }).click();
		await dialog.waitFor();
		await page.keyboard.type('bert');
		await dialog.locator('.matches button').first().click();
		for (let i = 0; i < 8; i++) {
			await page.keyboard.type('gast');
			await dialog.locator('.matches button').first().click();
		}
		const search = dialog.locator('input[name="member-search"]');
		expect(await search.isDisabled()).toBe(true);
		expect(await search.getAttribute('placeholder')).toBe('Ten people is the limit.');
		expect(await dialog.getByLabel('Title (optional)').getAttribute('maxlength')).toBe('64');
		await dialog.getByRole('button', { name: 'Remove gast5' }).click();
		expect(await search.isDisabled()).toBe(false);
		await dialog.getByRole('button', { name: 'Cancel' }).click();
		await dialog.waitFor({ state: 'detached' });

		// a failed leave is one danger notice; the conversation stays
		await fake(`setReply('conversation_leave', { ok: false, json: '{"code":"encryption","detail":null}' })`);
		await page.locator('[data-testid="conversations"] li').first().click({ button: 'right' });
		await page.getByRole('menuitem', { name: 'Leave…' }).click();
		await page.getByRole('dialog', { name: 'Leave “Bert”?' }).getByRole('button', { name: 'Leave' }).click();
		await page.getByRole('alert').filter({ hasText: 'Encrypting or decrypting failed.' }).waitFor();
		expect(await bodies('conversation_leave')).toEqual(['{"instance":1,"conversation":30}']);
		expect(await page.locator('[data-testid="conversations"] li').count()).toBe(2);
		expect(errors).toEqual([]);
	});

	it('says above the list when the conversation data was set aside or direct messages are not available, and asks again with each new list', async () => {
		const { page, errors } = await openShell(session, { view: VIEW });
		const fake = (run: string) => page.evaluate(`(window.__fakeShell.${run})`);
		const notice = page.locator('[data-testid="conversation-problem"]');
		const emitList = async (extra: number) => {
			const next = structuredClone(VIEW);
			next.conversations.push(channel(40 + extra, `Neu ${extra}`, { permissions: 7, members: [1, 2] }));
			await fake(`emit('orvanta://state', ${stateText(next)})`);
		};
		await page.waitForSelector('[data-testid="stage"]');
		expect(await notice.count()).toBe(0);

		// [reply of conversation_problem, the text shown (null: none), whether it can be dismissed]
		const cases: [string, string | null, boolean][] = [
			[
				'{"kind":"store_set_aside","detail":"state.db war nicht lesbar"}',
				"The conversation data saved on this computer couldn't be read. It was kept aside, and this device was set up again for direct messages: earlier conversations become readable again once another participant adds this device, new ones work right away.",
				true
			],
			[
				'{"kind":"store_set_aside_not_ready","detail":"state.db war nicht lesbar; ein neues Gerät ließ sich nicht anmelden"}',
				"The conversation data saved on this computer couldn't be read and was kept aside. This device couldn't be set up again for direct messages yet; that's tried again at the next connection.",
				true
			],
			['{"kind":"not_ready","detail":"Gerät für Unterhaltungen nicht bereit"}', "Direct messages aren't available on this server right now.", false],
			['null', null, false]
		];
		const dismiss = page.getByRole('button', { name: "Don't show again" });
		for (const [i, [json, text, dismissable]] of cases.entries()) {
			await fake(`setReply('conversation_problem', { ok: true, json: ${JSON.stringify(json)} })`);
			await emitList(i);
			await page.waitForFunction((n) => document.querySelector(`[data-testid="conversations"] [data-channel="${40 + n}"]`), i);
			if (text === null) await notice.waitFor({ state: 'detached' });
			else await page.waitForFunction((t) => document.querySelector('[data-testid="conversation-problem"]')?.textContent?.trim() === t, text);
			expect(await dismiss.count()).toBe(dismissable ? 1 : 0);
		}
		expect(errors).toEqual([]);
	});
});

describe('dismissing the report of set-aside conversation data', () => {
	it('the painted button sends the dismissal and the report goes; a failed one keeps it and says why; a device that is not ready has no button', async () => {
		const SET_ASIDE = '{"kind":"store_set_aside","detail":"state.db war nicht lesbar"}';
		const { page, errors } = await openShell(session, { view: VIEW, replies: { conversation_problem: SET_ASIDE } });
		const fake = (run: string) => page.evaluate(`(window.__fakeShell.${run})`);
		const dismissals = () =>
			page.evaluate(() => window.__fakeShell.commands().filter((x: any) => x.command === 'conversation_problem_dismiss').map((x: any) => x.body));
		const notice = page.locator('[data-testid="conversation-problem"]');
		const button = page.getByRole('button', { name: "Don't show again" });
		await notice.waitFor();
		// the button is drawn below the report, inside the navigator, and nothing covers it
		const painted = await button.evaluate((el) => {
			const box = el.getBoundingClientRect();
			const report = document.querySelector('[data-testid="conversation-problem"]')!.getBoundingClientRect();
			const nav = el.closest('nav')!.getBoundingClientRect();
			const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
			return {
				onTop: hit === el || el.contains(hit),
				below: box.top >= report.bottom - 1,
				inside: box.left >= nav.left && box.right <= nav.right && box.height > 0
			};
		});
		expect(painted).toEqual({ onTop: true, below: true, inside: true });

		// a dismissal the backend refuses: a danger notice, and the report stays
		await fake(`setReply('conversation_problem_dismiss', { ok: false, json: '{"code":"not_connected","detail":null}' })`);
		await button.click();
		await page.getByRole('alert').filter({ hasText: 'Instance not connected' }).waitFor();
		expect(await notice.count()).toBe(1);

		// the backend answers the dismissal, and from then on reports nothing
		await fake(`setReply('conversation_problem_dismiss', { ok: true, json: 'null' })`);
		await fake(`hold('conversation_problem_dismiss')`);
		await button.click();
		await fake(`setReply('conversation_problem', { ok: true, json: 'null' })`);
		await fake(`release('conversation_problem_dismiss')`);
		await notice.waitFor({ state: 'detached' });
		expect(await button.count()).toBe(0);
		expect(await dismissals()).toEqual(['{"instance":1}', '{"instance":1}']);

		// a device that is not ready is the current state, not a report: nothing to dismiss
		await fake(`setReply('conversation_problem', { ok: true, json: '{"kind":"not_ready","detail":"nicht bereit"}' })`);
		const next = structuredClone(VIEW);
		next.conversations.push(channel(49, 'Neu', { permissions: 7, members: [1, 2] }));
		await fake(`emit('orvanta://state', ${stateText(next)})`);
		await notice.waitFor();
		expect(await button.count()).toBe(0);
		expect(errors).toEqual([]);
	});
});

describe('after creating, the message field is ready to type in', () => {
	it('Enter takes the only match, or starts once the search is empty; a started conversation and a created channel leave the focus in the message field', async () => {
		const { page, errors } = await visit(session, 'plain', '/', { languages: ['de-DE'] });
		await page.setViewportSize({ width: 1100, height: 700 });
		await signIn(page);
		const composer = () => page.evaluate(() => document.activeElement?.getAttribute('data-testid'));

		// a name that leaves one match: Enter chooses it without the arrow keys
		await page.getByRole('button', { name: 'Neue Direktnachricht …' }).click();
		const dialog = page.getByRole('dialog', { name: 'Neue Direktnachricht' });
		await dialog.waitFor();
		await page.keyboard.type('wen');
		await page.keyboard.press('Enter');
		await dialog.getByRole('button', { name: 'Wenke entfernen' }).waitFor();
		// Enter on a name that matches nobody chooses nothing
		await page.keyboard.type('zzz');
		await page.keyboard.press('Enter');
		expect(await dialog.locator('.chosen li').count()).toBe(1);
		expect(await dialog.count()).toBe(1);
		// with the search emptied, Enter starts the conversation
		await page.keyboard.press('Control+A');
		await page.keyboard.press('Backspace');
		await page.keyboard.press('Enter');
		await dialog.waitFor({ state: 'detached' });
		await page.waitForFunction(() => document.querySelector('[data-testid="stage"] h1')?.textContent === 'Wenke');
		await page.waitForTimeout(200);
		await page.waitForFunction(() => document.activeElement?.getAttribute('data-testid') === 'composer-input');

		// a text channel created in the navigator opens with the focus in its message field
		await page.locator('nav.navigator').getByRole('button', { name: /^Kanal in „.*“ anlegen$/ }).first().click();
		await page.getByRole('menuitem', { name: 'Textkanal anlegen', exact: true }).click();
		await page.keyboard.type('neuigkeiten');
		await page.keyboard.press('Enter');
		await page.waitForFunction(() => document.querySelector('[data-testid="stage"] h1')?.textContent === 'neuigkeiten');
		await page.waitForTimeout(200);
		expect(await composer()).toBe('composer-input');
		expect(errors).toEqual([]);
	});
});
