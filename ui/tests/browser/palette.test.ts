// The command palette, the window's keys, the inspector and the keymap page in
// Chromium: against the demo backend by keyboard (opening the palette from
// anywhere, filtering, running and refusing commands, switching channels) and
// with the fake shell (exact arguments of role changes and shortcut calls,
// their failure texts, push-to-talk holds and system-wide shortcuts).
import { readFileSync } from 'node:fs';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { CommandName, PageEventName, PageEvents, ServerView } from '../../src/lib/bridge/commands.gen';
import { category, channel, member, role as viewRole, OTHER_OWNER, serverView } from '../unit/view-fixtures';
import { eventText, launch, openShell, signInToDemo, visit, type FakeReply, type Session } from './support';
import { voiceStatus } from './voice-fixtures';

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

const palette = '[data-testid="palette"]';
/** The shown palette: headings and entries in order, an entry as label, hint or reason, and whether it is disabled. */
const paletteRows = (page: Page) =>
	page.locator(`${palette} ul`).evaluate((ul) =>
		[...ul.children].map((li) =>
			li.classList.contains('heading')
				? `# ${li.textContent?.trim()}`
				: `${li.querySelector('.label')?.textContent ?? li.textContent?.trim()}${li.querySelector('.hint') ? ` | ${li.querySelector('.hint')!.textContent}` : ''}${li.getAttribute('aria-disabled') ? ' (disabled)' : ''}`
		)
	);
const selectedChannel = (page: Page) => page.locator('nav.navigator [aria-current="page"]').getAttribute('data-channel');

describe('palette and keys with the demo backend', () => {
	it('opens from the message field, groups without a query, filters, refuses disabled commands and runs entries', async () => {
		const { page, errors } = await visit(session, 'plain', '/', { languages: ['de-DE'] });
		await page.setViewportSize({ width: 1200, height: 800 });
		await signIn(page);

		await page.locator('[data-testid="stage"] textarea').focus();
		await page.keyboard.press('Control+K');
		await page.waitForSelector(palette);
		expect(await page.evaluate(() => document.activeElement?.getAttribute('placeholder'))).toBe('Kanal, Mitglied oder Befehl');
		const all = await paletteRows(page);
		const headings = all.filter((r) => r.startsWith('# '));
		expect(headings).toEqual(['# Kanäle', '# Instanzen', '# Befehle', '# Mitglieder']);
		expect(all.slice(0, 3)).toEqual(['# Kanäle', 'Wenke | Textkanal', 'allgemein | Textkanal']);
		// members come last, after the commands
		expect(all.slice(-4)).toEqual(['# Mitglieder', 'Wenke | @wenke', 'ada | @ada', 'Musik | @musikbot']);

		await page.keyboard.type('nächste inst');
		expect(await paletteRows(page)).toEqual(['Nächste Instanz | Es gibt nur eine Instanz. (disabled)']);
		await page.keyboard.press('Enter');
		expect(await page.locator(palette).count()).toBe(1);

		// voice commands without a voice session
		await page.fill(`${palette} input`, 'stummsch');
		expect(await paletteRows(page)).toEqual(['Stummschalten | Du bist in keinem Sprachraum. (disabled)']);

		await page.fill(`${palette} input`, 'zzqx');
		expect(await paletteRows(page)).toEqual(['Nichts gefunden für „zzqx“.']);

		// a channel found in one piece, run with Enter
		await page.fill(`${palette} input`, 'offtop');
		await page.keyboard.press('Enter');
		await page.waitForSelector(palette, { state: 'detached' });
		expect(await selectedChannel(page)).toBe('21');

		// channel keys, also from the message field
		await page.locator('[data-testid="stage"] textarea').focus();
		await page.keyboard.press('Alt+ArrowDown');
		expect(await selectedChannel(page)).toBe('22');
		await page.keyboard.press('Alt+ArrowUp');
		await page.keyboard.press('Alt+ArrowUp');
		expect(await selectedChannel(page)).toBe('20');

		// a member found through the user name ranks below the same label as a channel;
		// the highlight moves with the arrows and wraps around
		await page.keyboard.press('Control+K');
		await page.keyboard.type('wenke');
		expect(await paletteRows(page)).toEqual(['Wenke | Textkanal', 'Wenke | @wenke']);
		await page.keyboard.press('ArrowUp');
		expect(await page.locator(`${palette} [aria-selected="true"] .hint`).textContent()).toBe('@wenke');
		await page.keyboard.press('Enter');
		await page.waitForSelector('[data-testid="inspector-member"]');
		expect(await page.locator('[data-testid="inspector-member"] .username').textContent()).toBe('@wenke');
		// Escape takes the inspector back to the channel
		await page.keyboard.press('Escape');
		await page.waitForSelector('[data-testid="inspector-members"]');

		// a click outside closes the palette without running anything
		await page.keyboard.press('Control+K');
		await page.mouse.click(5, 700);
		await page.waitForSelector(palette, { state: 'detached' });
		expect(await selectedChannel(page)).toBe('20');

		// typed V stays text
		await page.locator('[data-testid="stage"] textarea').fill('');
		await page.locator('[data-testid="stage"] textarea').type('Vv');
		expect(await page.locator('[data-testid="stage"] textarea').inputValue()).toBe('Vv');
		expect(errors).toEqual([]);
	});

	it('the keymap page in the browser: global cells disabled, recording refuses keys that get in the way, conflicts move', async () => {
		const { page, errors } = await visit(session, 'plain', '/', { languages: ['de-DE'] });
		await page.setViewportSize({ width: 1200, height: 900 });
		await signIn(page);
		await page.keyboard.press('Control+,');
		await page.locator('[data-testid="settings"] nav').getByRole('button', { name: 'Tastenkürzel' }).click();
		await page.waitForSelector('[data-testid="keymap"]');
		expect(await page.locator('[data-testid="keymap"] .foot').textContent()).toBe('Globale Tastenkürzel gibt es nur in der Desktop-App.');
		expect(await page.locator('tr[data-action="voice-mute"] td[data-slot="global"] button').first().isDisabled()).toBe(true);
		expect(await page.locator('tbody').evaluateAll((groups) => groups.map((g) => g.getAttribute('data-group')))).toEqual([
			'general',
			'navigation',
			'voice',
			'manage'
		]);
		const resetAll = page.getByRole('button', { name: 'Alle zurücksetzen' });
		expect(await resetAll.isDisabled()).toBe(true);

		const cell = (action: string, slot: string) => page.locator(`tr[data-action="${action}"] td[data-slot="${slot}"] .recorder`);
		const note = (action: string) => page.locator(`tr[data-note-for="${action}"] .note`);
		await cell('profile', '0').click();
		expect(await cell('profile', '0').textContent()).toContain('Tasten drücken …');
		await page.keyboard.press('ArrowUp');
		expect(await note('profile').textContent()).toBe('Diese Taste braucht Strg, Alt oder Umschalt, sonst stört sie die Bedienung.');
		await page.keyboard.press('Shift+P');
		expect(await note('profile').textContent()).toContain('Umschalt allein reicht hier nicht');
		// a plain Escape ends the recording and closes nothing else
		await page.keyboard.press('Escape');
		expect(await page.locator('[data-testid="keymap"]').count()).toBe(1);
		expect(await cell('profile', '0').textContent()).toContain('Nicht belegt');

		// Mod+K onto the profile: taken from the palette, noted on the profile's row
		await cell('profile', '0').click();
		await page.keyboard.press('Control+K');
		await page.waitForSelector('tr[data-note-for="profile"]');
		expect(await note('profile').textContent()).toBe('Bei „Befehle und Kanäle durchsuchen“ entfernt, weil sie jetzt hier liegt.');
		expect(await cell('palette', '0').textContent()).toContain('Nicht belegt');
		expect(await resetAll.isDisabled()).toBe(false);
		// the search filters by the shown name
		await page.fill('[data-testid="keymap"] input[type="search"]', 'thema');
		expect(await page.locator('tbody tr[data-action]').evaluateAll((rows) => rows.map((r) => r.getAttribute('data-action')))).toEqual(['theme']);
		expect(errors).toEqual([]);
	});
});

// ---- with the fake shell ----

const role = (id: number, name: string, color: string | null) => viewRole(id, name, { color, position: id });
const MANAGE_ROLES = 1 << 11;
const viewWith = (permissions: number): ServerView =>
	serverView({
		owner: OTHER_OWNER,
		permissions,
		roles: [role(31, 'Admin', '#ec5f67'), role(32, 'Moderator', '#6f9cf0'), role(30, 'Mitglied', null)],
		default_role: 30,
		manageable_roles: [32, 30],
		categories: [
			category(10, 'Projekte', [
				// view, history and send
				channel(20, 'allgemein', { permissions: 7, category: 10 }),
				// join voice, but not speak
				channel(22, 'Lobby', { kind: 'voice', permissions: 1 | 16, category: 10 })
			])
		],
		members: [
			member(1, 'anna', { roles: [31, 30], hoist: 31, color: '#ec5f67', owner: true }),
			member(2, 'bert', { display_name: 'Bert', roles: [32, 30], hoist: 32, color: '#6f9cf0', about: 'Baut Mosaike.' }),
			member(3, 'cleo', { roles: [30], hoist: 99, bot: true })
		]
	});

const open = (view: ServerView, languages = ['de-DE'], replies: Record<string, string> = {}) =>
	openShell(session, { view, languages, replies, size: { width: 1200, height: 900 } });

const calls = (page: Page, command: string) =>
	page.evaluate((command) => window.__fakeShell.commands().filter((c: any) => c.command === command).map((c: any) => c.body), command);
const setReply = (page: Page, command: CommandName, reply: FakeReply) =>
	page.evaluate(({ command, reply }) => window.__fakeShell.setReply(command, reply), { command, reply });
const emit = <E extends PageEventName>(page: Page, event: E, payload: PageEvents[E]) =>
	page.evaluate(({ event, payload }) => window.__fakeShell.emit(event, payload), { event, payload: eventText(event, payload) });

describe('inspector with the shell', () => {
	it('rights lines per channel kind and members grouped by hoisted role', async () => {
		const { page, errors } = await open(viewWith(MANAGE_ROLES));
		const rights = () =>
			page.locator('[data-testid="inspector-rights"] li').evaluateAll((lines) => lines.map((l) => `${l.textContent?.trim()} ${l.getAttribute('data-granted')}`));
		expect(await rights()).toEqual(['Lesen true', 'Verlauf laden true', 'Schreiben true']);
		await page.click('[data-channel="22"]');
		await page.waitForFunction(() => document.querySelector('[data-testid="inspector"] h2')?.textContent === 'Lobby');
		expect(await rights()).toEqual(['Betreten true', 'Sprechen false']);
		const groups = await page
			.locator('[data-testid="inspector-members"] .group h4')
			.evaluateAll((hs) => hs.map((h) => [...h.querySelectorAll('span')].map((s) => s.textContent).join('/')));
		// the bot's hoisted role no longer exists
		expect(groups).toEqual(['/Admin/1', '/Moderator/1', '/Ohne Rolle/1']);
		expect(errors).toEqual([]);
	});

	it('role switches send the exact change; locked roles give their reason; a refusal leaves the switch as the view says', async () => {
		const { page, errors } = await open(viewWith(MANAGE_ROLES));
		await page.click('[data-testid="inspector-members"] [data-user="2"]');
		await page.waitForSelector('[data-testid="role-switches"]');
		const switches = () =>
			page
				.locator('[data-testid="role-switches"] button[role="switch"]')
				.evaluateAll((bs) => bs.map((b) => `${b.textContent?.replace(/\s+/g, ' ').trim()}:${b.getAttribute('aria-checked')}:${(b as HTMLButtonElement).disabled}`));
		expect(await switches()).toEqual([
			'Admin Steht nicht unter deiner höchsten Rolle.:false:true',
			'Moderator:true:false',
			'Mitglied Standardrolle, gilt für alle Mitglieder.:true:true'
		]);
		await page.click('[data-role="32"]');
		await page.waitForFunction(() => window.__fakeShell.commands().some((c: any) => c.command === 'set_member_role'));
		expect((await calls(page, 'set_member_role')).map((b: string) => JSON.parse(b))).toEqual([
			{ instance: 1, user: 2, role: 32, assigned: false, scope: null }
		]);
		// the switch follows the view, not the click
		expect(await switches()).toContain('Moderator:true:false');

		await setReply(page, 'set_member_role', { ok: false, json: '{"code":"forbidden","detail":null}' });
		await page.click('[data-role="32"]');
		await page.waitForSelector('.notice:has-text("Dafür fehlt dir ein Recht")');
		expect(await switches()).toContain('Moderator:true:false');
		expect(errors).toEqual([]);
	});

	it('without the right to manage roles: chips, and the member menu offers role assignment disabled with its reason', async () => {
		const { page, errors } = await open(viewWith(0));
		await page.click('[data-testid="inspector-members"] [data-user="3"]', { button: 'right' });
		const assign = page.getByRole('menuitem', { name: /Rollen vergeben/ });
		expect(await assign.isDisabled()).toBe(true);
		await page.keyboard.press('Escape');
		// the palette gives the same reasons
		await page.keyboard.press('Control+K');
		await page.keyboard.type('anlegen');
		expect(await paletteRows(page)).toEqual([
			'Textkanal anlegen | Erfordert das Recht „Kanäle verwalten“. (disabled)',
			'Sprachraum anlegen | Erfordert das Recht „Kanäle verwalten“. (disabled)'
		]);
		await page.keyboard.press('Escape');
		await page.click('[data-testid="inspector-members"] [data-user="2"]');
		expect(await page.locator('[data-testid="role-chips"] li').allTextContents()).toEqual(['Moderator', 'Mitglied']);
		expect(await page.locator('[data-testid="role-switches"]').count()).toBe(0);
		expect(errors).toEqual([]);
	});
});

describe('voice keys and system-wide shortcuts with the shell', () => {
	it('push-to-talk: one press per hold, nothing while typing, released with the key or the focus', async () => {
		const { page, errors } = await open(viewWith(0));
		const ptt = async () => (await calls(page, 'voice_ptt')).map((b: string) => JSON.parse(b).pressed);
		await page.locator('[data-testid="stage"] textarea').blur();
		// not in voice: V does nothing
		await page.keyboard.press('v');
		await emit(page, 'orvanta://voice', { instance: 1, status: voiceStatus({ mode: 'push_to_talk' }), error: null });
		await page.locator('[data-testid="stage"] textarea').focus();
		await page.keyboard.press('v');
		expect(await ptt()).toEqual([]);
		await page.locator('[data-testid="stage"] textarea').blur();
		await page.keyboard.down('v');
		await page.keyboard.down('v');
		await page.keyboard.down('v');
		await page.keyboard.up('v');
		await page.waitForFunction(() => window.__fakeShell.commands().filter((c: any) => c.command === 'voice_ptt').length >= 2);
		expect(await ptt()).toEqual([true, false]);
		await page.keyboard.down('v');
		await page.evaluate(() => window.dispatchEvent(new Event('blur')));
		await page.waitForFunction(() => window.__fakeShell.commands().filter((c: any) => c.command === 'voice_ptt').length >= 4);
		expect(await ptt()).toEqual([true, false, true, false]);
		await page.keyboard.up('v');
		expect(await ptt()).toEqual([true, false, true, false]);
		expect(errors).toEqual([]);
	});

	it('a global palette press brings the window forward and opens the palette; a command with a reason is ignored', async () => {
		const { page, errors } = await open(viewWith(0));
		await emit(page, 'orvanta://global_shortcut', { id: 'voice-mute', pressed: true });
		await emit(page, 'orvanta://global_shortcut', { id: 'palette', pressed: true });
		await page.waitForSelector(palette);
		const commands = await page.evaluate(() => window.__fakeShell.commands().map((c: any) => c.command));
		expect(commands.filter((c: string) => c.startsWith('system_show') || c.startsWith('voice_'))).toEqual(['system_show']);
		// the tray menu got the page's language at start
		expect(await calls(page, 'system_set_labels')).toEqual(['{"show":"Orvanta öffnen","quit":"Beenden"}']);
		expect(errors).toEqual([]);
	});
});

describe('keymap page with the shell', () => {
	it('global shortcuts: error texts of refused calls, the answered section, the inactive note; in-window writes, reset and reset all', async () => {
		const { page, errors } = await open(viewWith(0), ['de-DE'], {
			system_status: '{"autostart":false,"hardwareAccelerationSupported":true,"hardwareAccelerationActive":true,"failedShortcuts":["voice-leave"],"failedShortcutsReason":null}'
		});
		await page.keyboard.press('Control+,');
		await page.locator('[data-testid="settings"] nav').getByRole('button', { name: 'Tastenkürzel' }).click();
		await page.waitForSelector('[data-testid="keymap"]');
		const note = (action: string) => page.locator(`tr[data-note-for="${action}"] .note`);
		await page.waitForSelector('tr[data-note-for="voice-leave"]');
		expect(await note('voice-leave').textContent()).toBe('Wirkt gerade nicht, ein anderes Programm belegt die Tasten.');
		expect(await page.locator('[data-testid="keymap"] .foot').textContent()).toBe('Globale Tastenkürzel wirken auch, wenn Orvanta im Hintergrund ist.');
		expect(await page.locator('tr[data-action="theme"] td').nth(2).textContent()).toBe('–');

		const global = (action: string) => page.locator(`tr[data-action="${action}"] td[data-slot="global"] .recorder`);
		const cases: [object, string][] = [
			[{ ok: false, json: '{"code":"conflict","detail":"voice-deafen"}' }, 'Schon global belegt für „Taubschalten an/aus“.'],
			[{ ok: false, json: '{"code":"conflict","detail":null}' }, 'Ein anderes Programm belegt diese Tasten.'],
			[{ ok: false, json: '{"code":"invalid_input","detail":"Taste"}' }, 'Diese Tastenkombination geht nicht.'],
			[
				{ ok: false, json: '{"code":"shortcuts_need_x11","detail":"globale Tastenkürzel brauchen eine X11-Sitzung"}' },
				'Unter Wayland gibt es keine globalen Tastenkürzel, dafür braucht es eine X11-Sitzung. Im Orvanta-Fenster wirken die Tasten weiter.'
			],
			[{ ok: false, json: '{"code":"internal","detail":"x"}' }, '']
		];
		for (const [reply, text] of cases) {
			await setReply(page, 'system_set_shortcut', reply);
			await global('voice-mute').click();
			// a letter alone is refused before any call
			await page.keyboard.press('m');
			expect(await note('voice-mute').textContent()).toContain('Globale Tastenkürzel brauchen');
			await page.keyboard.press('Control+Alt+M');
			await page.waitForFunction(() => !document.querySelector('tr[data-note-for="voice-mute"] .note')?.textContent?.startsWith('Globale'));
			if (text) expect(await note('voice-mute').textContent()).toBe(text);
			else expect(await note('voice-mute').textContent()).not.toBe('');
		}
		expect(new Set(await calls(page, 'system_set_shortcut'))).toEqual(new Set(['{"id":"voice-mute","keys":"Ctrl+Alt+KeyM"}']));

		await setReply(page, 'system_set_shortcut', { ok: true, json: '{"shortcuts":{"voice-leave":"Ctrl+Shift+KeyL"}}' });
		await global('voice-leave').click();
		await page.keyboard.press('Control+Shift+L');
		await page.waitForSelector('tr[data-note-for="voice-leave"]', { state: 'detached' });
		expect(await global('voice-leave').locator('kbd').allTextContents()).toEqual(['Strg', 'Umschalt', 'L']);
		await page.locator('tr[data-action="voice-leave"] td[data-slot="global"]').getByRole('button', { name: 'Entfernen' }).click();
		await page.waitForFunction(() => window.__fakeShell.commands().filter((c: any) => c.command === 'system_set_shortcut').length === 7);
		expect((await calls(page, 'system_set_shortcut')).slice(-2)).toEqual([
			'{"id":"voice-leave","keys":"Ctrl+Shift+KeyL"}',
			'{"id":"voice-leave","keys":null}'
		]);

		// in-window: a secondary binding, then back to nothing removes the stored entry
		const settingsWrites = async () => (await calls(page, 'settings_set')).map((b: string) => JSON.parse(b));
		const cell = (action: string, slot: string) => page.locator(`tr[data-action="${action}"] td[data-slot="${slot}"]`);
		await cell('inspector', '1').locator('.recorder').click();
		await page.keyboard.press('Alt+I');
		await page.waitForSelector('tr[data-action="inspector"] button[aria-label="Zurücksetzen"]');
		await cell('inspector', '1').getByRole('button', { name: 'Entfernen' }).click();
		await page.waitForSelector('tr[data-action="inspector"] button[aria-label="Zurücksetzen"]', { state: 'detached' });
		expect(await settingsWrites()).toEqual([
			{ section: 'keymap', values: { bindings: { inspector: ['Mod+I', 'Alt+I'] } } },
			{ section: 'keymap', values: { bindings: {} } }
		]);

		// Mod+K moves to voice-mute; resetting the palette brings it back there too; reset all asks first
		await cell('voice-mute', '0').locator('.recorder').click();
		await page.keyboard.press('Control+K');
		await page.waitForSelector('tr[data-action="palette"] button[aria-label="Zurücksetzen"]');
		await page.click('tr[data-action="palette"] button[aria-label="Zurücksetzen"]');
		await page.waitForSelector('tr[data-action="palette"] button[aria-label="Zurücksetzen"]', { state: 'detached' });
		expect(await cell('palette', '0').locator('kbd').allTextContents()).toEqual(['Strg', 'K']);
		expect(await cell('voice-mute', '0').locator('kbd').allTextContents()).toEqual(['Strg', 'K']);
		await page.getByRole('button', { name: 'Alle zurücksetzen' }).click();
		await page.getByRole('dialog', { name: 'Alle Tastenkürzel zurücksetzen?' }).getByRole('button', { name: 'Alle zurücksetzen' }).click();
		await page.waitForFunction(() => window.__fakeShell.commands().filter((c: any) => c.command === 'settings_set').length === 5);
		expect((await settingsWrites()).slice(2)).toEqual([
			{ section: 'keymap', values: { bindings: { palette: [null, null], 'voice-mute': ['Mod+K', null] } } },
			{ section: 'keymap', values: { bindings: { 'voice-mute': ['Mod+K', null] } } },
			{ section: 'keymap', values: { bindings: {} } }
		]);
		// global shortcuts stay untouched by the reset
		expect(await calls(page, 'system_set_shortcut')).toHaveLength(7);
		expect(errors).toEqual([]);
	});
});

describe('keymap page in a session without global shortcuts', () => {
	it('names the session as the reason a saved global shortcut does not work, in both languages', async () => {
		const cases: [string, string][] = [
			['de-DE', 'Unter Wayland gibt es keine globalen Tastenkürzel, dafür braucht es eine X11-Sitzung. Im Orvanta-Fenster wirken die Tasten weiter.'],
			['en-US', 'Wayland has no global shortcuts: they need an X11 session. Keys still work inside the Orvanta window.']
		];
		for (const [language, text] of cases) {
			const { page, errors } = await open(viewWith(0), [language], {
				// the program's own answer, captured by its command test
				system_status: readFileSync(new URL('../captured/system_status.json', import.meta.url), 'utf8')
			});
			await page.keyboard.press('Control+,');
			await page.locator('[data-testid="settings"] nav').getByRole('button', { name: language === 'de-DE' ? 'Tastenkürzel' : 'Keyboard shortcuts' }).click();
			await page.waitForSelector('tr[data-note-for="voice-leave"]');
			expect(await page.locator('tr[data-note-for="voice-leave"] .note').textContent()).toBe(text);
			expect(errors).toEqual([]);
		}
	});
});

describe('palette entries of direct conversations', () => {
	it('lists a conversation among the channels under its name, and running it opens the conversation ready to type', async () => {
		const view = { ...viewWith(0), conversations: [channel(30, 'Bert', { permissions: 7, members: [1, 2] })] };
		const { page, errors } = await open(view);
		await page.keyboard.press('Control+K');
		await page.waitForSelector('[data-testid="palette"]');
		await page.keyboard.type('bert');
		const entry = page.locator('[data-testid="palette"] [data-entry="channel:30"]');
		// a conversation is a text channel of the view: its entry carries the text channel's hint
		expect(await entry.locator('.label').textContent()).toBe('Bert');
		expect(await entry.locator('.hint').textContent()).toBe('Textkanal');
		// the member of the same name is a separate entry that shows the profile
		expect(await page.locator('[data-testid="palette"] [data-entry="member:2"]').count()).toBe(1);
		await entry.click();
		await page.waitForSelector('[data-testid="palette"]', { state: 'detached' });
		await page.waitForFunction(() => document.querySelector('[data-testid="stage"] h1')?.textContent === 'Bert');
		expect(await page.locator('[data-testid="stage"] .head .kind').textContent()).toContain('Direktnachricht');
		await page.waitForFunction(() => document.activeElement?.getAttribute('data-testid') === 'composer-input');
		expect(errors).toEqual([]);
	});
});
