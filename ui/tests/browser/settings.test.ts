// The settings dialog in Chromium with the fake shell: the exact section and
// key each control writes, the texts that follow the system's preferences,
// refused writes, and the pages that talk to the backend directly.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { AccountInfo, CommandName, PageEventName, PageEvents, ServerView } from '../../src/lib/bridge/commands.gen';
import { channel, member, role, OTHER_OWNER, serverView } from '../unit/view-fixtures';
import { launch, openShell, signInToDemo, visit, type FakeReply, type Session } from './support';

let session: Session;
beforeAll(async () => {
	session = await launch();
});
afterAll(async () => {
	await session?.close();
});

const ANNA: AccountInfo = { id: 1, server_url: 'https://a.example.org', username: 'anna', name: null, remembered: true };
const viewOf = (name: string, extra: Partial<ServerView> = {}): ServerView =>
	serverView({
		owner: OTHER_OWNER,
		name,
		permissions: 0,
		roles: [role(30, 'Mitglied', { color: null, position: 30, permissions: 0 })],
		default_role: 30,
		uncategorized: [channel(20, 'allgemein', { permissions: 7 })],
		members: [
			member(1, 'anna', { display_name: 'Anna', about: 'Legt Mosaike.', roles: [30], hoist: 99 }),
			member(2, 'bert', { roles: [30], hoist: 99 })
		],
		...extra
	});

/** Opens the page inside the fake shell with the given logins and replies, signed in on the first login. */
const openWith = (replies: Record<string, string> = {}, logins: AccountInfo[] = [ANNA], views: ServerView[] = [viewOf('Mosaik')]) =>
	openShell(session, {
		languages: ['de-DE'],
		replies: { restore: JSON.stringify(logins), get_state: views.map((v) => ({ ok: true, json: JSON.stringify(v) })), ...replies },
		size: { width: 1200, height: 900 }
	});

const calls = (page: Page, command: string): Promise<any[]> =>
	page.evaluate(
		(command) =>
			window.__fakeShell
				.commands()
				.filter((c: any) => c.command === command)
				.map((c: any) => (c.body === null ? null : JSON.parse(c.body))),
		command
	);
const setReply = (page: Page, command: CommandName, ...replies: FakeReply[]) =>
	page.evaluate(({ command, replies }) => window.__fakeShell.setReply(command, ...replies), { command, replies });
/** Waits until `command` has been called `count` times and returns the calls' arguments. */
async function callsWhen(page: Page, command: string, count: number): Promise<any[]> {
	await page.waitForFunction(
		({ command, count }) => window.__fakeShell.commands().filter((c: any) => c.command === command).length >= count,
		{ command, count }
	);
	return calls(page, command);
}
const writes = (page: Page, count: number) => callsWhen(page, 'settings_set', count);

async function openPage(page: Page, label: string) {
	if ((await page.locator('[data-testid="settings"]').count()) === 0) {
		await page.keyboard.press('Control+,');
		await page.waitForSelector('[data-testid="settings"]');
	}
	await page.locator('[data-testid="settings"] nav').getByRole('button', { name: label, exact: true }).click();
}
const pageList = async (page: Page) =>
	(await page.locator('[data-testid="settings"] nav button').allTextContents()).map((t) => t.trim());
const hintOf = (page: Page, label: string) => page.getByRole('switch', { name: label }).locator('.description');

describe('device settings pages', () => {
	it('the page list, and appearance, accessibility and notification controls writing their one key', async () => {
		const { page, errors } = await openWith();
		await page.emulateMedia({ colorScheme: 'dark', reducedMotion: 'reduce' });
		await page.keyboard.press('Control+,');
		await page.waitForSelector('[data-testid="settings-account"]');
		expect(await pageList(page)).toEqual(['Konto', 'Darstellung', 'Benachrichtigungen', 'Sprache und Region', 'Sprache und Video', 'Tastenkürzel', 'Töne', 'Barrierefreiheit', 'System']);

		await openPage(page, 'Darstellung');
		await page.getByRole('radio', { name: 'Kalk (hell)' }).click();
		await page.getByRole('radio', { name: 'Kompakt' }).click();
		const scale = page.locator('#settings-font-scale');
		expect((await scale.locator('option').allTextContents()).map((t) => t.trim().replace(/\s/g, ' '))).toEqual(['100 % (Standard)', '110 %', '125 %', '150 %']);
		await scale.selectOption({ label: '125 %' });
		await page.getByRole('switch', { name: 'Namen in Rollenfarbe' }).click();
		expect(await writes(page, 4)).toEqual([
			{ section: 'appearance', values: { theme: 'light' } },
			{ section: 'appearance', values: { density: 'compact' } },
			{ section: 'appearance', values: { fontScale: 1.25 } },
			{ section: 'appearance', values: { memberColors: false } }
		]);
		expect(await page.evaluate(() => ({ ...document.documentElement.dataset }))).toMatchObject({ theme: 'light', density: 'compact', memberColors: 'off' });

		await openPage(page, 'Barrierefreiheit');
		const bySystem = 'Ist durch die Systemeinstellung schon an.';
		const motion = 'Weniger Bewegung';
		expect(await hintOf(page, motion).textContent()).toBe(bySystem);
		expect(await hintOf(page, 'Hoher Kontrast').textContent()).not.toBe(bySystem);
		await page.getByRole('switch', { name: motion }).click();
		expect(await hintOf(page, motion).textContent()).not.toBe(bySystem);
		await page.getByRole('switch', { name: 'Ansagen für Screenreader' }).click();
		expect(await page.getByRole('switch', { name: 'Untertitel im Sprachraum' }).isDisabled()).toBe(true);
		expect((await writes(page, 6)).slice(4)).toEqual([
			{ section: 'accessibility', values: { reduceMotion: true } },
			{ section: 'accessibility', values: { announcements: false } }
		]);

		await openPage(page, 'Benachrichtigungen');
		const everyone = page.getByRole('switch', { name: 'Mosaik' });
		expect(await everyone.locator('.description').textContent()).toBe('als @anna auf https://a.example.org');
		await everyone.click();
		await everyone.click();
		await page.getByRole('switch', { name: 'Desktop-Benachrichtigungen' }).click();
		expect((await writes(page, 9)).slice(6)).toEqual([
			{ section: 'notifications', values: { mutedEveryone: ['https://a.example.org|anna'] } },
			{ section: 'notifications', values: { mutedEveryone: [] } },
			{ section: 'notifications', values: { desktop: false } }
		]);

		// a refused write is reported with its error text
		await setReply(page, 'settings_set', { ok: false, json: '{"code":"io","detail":"Datenträger voll"}' });
		await page.getByRole('switch', { name: 'Desktop-Benachrichtigungen' }).click();
		await page.waitForSelector('.notice.danger');
		expect(await page.locator('.notice.danger .text').textContent()).not.toBe('');
		expect(errors).toEqual([]);
	});

	it('the region page: each choice writes its key, the first option writes null, examples follow the choice', async () => {
		const { page, errors } = await openWith();
		await openPage(page, 'Sprache und Region');
		const timeExample = page.locator('[data-testid="time-example"]');
		expect(await timeExample.textContent()).toBe('Beispiel: 21:05');
		await page.getByRole('radio', { name: '12 Stunden' }).click();
		await page.waitForFunction(() => document.querySelector('[data-testid="time-example"]')?.textContent !== 'Beispiel: 21:05');
		expect(await timeExample.textContent()).toMatch(/9:05/);
		await page.getByRole('radio', { name: /^Üblich/ }).click();
		expect(await page.locator('#settings-first-day option').allTextContents()).toEqual(['Üblich (Montag)', 'Montag', 'Samstag', 'Sonntag']);
		await page.locator('#settings-first-day').selectOption('7');
		await page.locator('#settings-date-style').selectOption('long');
		expect(await page.locator('#settings-date-style option').nth(3).textContent()).toBe('13. Oktober 2026');
		await page.locator('#settings-language').selectOption('en');
		await page.waitForSelector('text=Language and region');
		await page.locator('#settings-language').selectOption('');
		expect(await writes(page, 6)).toEqual([
			{ section: 'region', values: { hourCycle: 'h12' } },
			{ section: 'region', values: { hourCycle: null } },
			{ section: 'region', values: { firstDay: 7 } },
			{ section: 'region', values: { dateStyle: 'long' } },
			{ section: 'region', values: { language: 'en' } },
			{ section: 'region', values: { language: null } }
		]);
		expect(errors).toEqual([]);
	});
});

describe('system page', () => {
	const LOG = '/home/anna/.local/state/orvanta/debug.log';
	const switchOf = (page: Page, label: string) => page.getByRole('switch', { name: label });
	const disabled = async (page: Page, labels: string[]) =>
		Object.fromEntries(await Promise.all(labels.map(async (l) => [l, await switchOf(page, l).isDisabled()])));

	it("autostart takes the system's answer, tray and start-hidden write the section, the restart notice follows the switch, the log buttons", async () => {
		const { page, errors } = await openWith({
			system_status: '{"autostart":false,"hardwareAccelerationSupported":true,"hardwareAccelerationActive":true,"failedShortcuts":[],"failedShortcutsReason":null}',
			debug_log_status: `{"enabled":false,"path":${JSON.stringify(LOG)},"exists":false}`,
			system_set_autostart: 'true'
		});
		await openPage(page, 'System');
		await page.waitForSelector('text=Protokoll: ' + LOG);
		expect(await page.locator('[data-testid="settings-system"] > .hint').first().textContent()).toBe('Gilt nur für dieses Gerät.');
		const open = page.getByRole('button', { name: 'Protokoll öffnen' });
		const reveal = page.getByRole('button', { name: 'Im Ordner zeigen' });
		expect([await open.isDisabled(), await reveal.isDisabled()]).toEqual([true, true]);

		expect(await switchOf(page, 'Im Infobereich starten').isDisabled()).toBe(true);
		await switchOf(page, 'Mit dem System starten').click();
		await page.waitForFunction(() => document.querySelector('[role="switch"][aria-checked="true"]') !== null);
		expect(await callsWhen(page, 'system_set_autostart', 1)).toEqual([{ enabled: true }]);
		await switchOf(page, 'Im Infobereich starten').click();
		await switchOf(page, 'Im Infobereich bleiben').click();

		const notice = page.locator('[data-testid="restart-needed"]');
		expect(await notice.count()).toBe(0);
		await switchOf(page, 'Hardwarebeschleunigung').click();
		await notice.getByRole('button', { name: 'Jetzt neu starten' }).click();
		expect(await callsWhen(page, 'system_restart', 1)).toEqual([{}]);
		await switchOf(page, 'Hardwarebeschleunigung').click();
		await notice.waitFor({ state: 'detached' });

		// turning the log on reads its status again, which enables the buttons
		await setReply(page, 'debug_log_status', { ok: true, json: `{"enabled":true,"path":${JSON.stringify(LOG)},"exists":true}` });
		await switchOf(page, 'Fehlerprotokoll schreiben').click();
		expect(await callsWhen(page, 'debug_log_status', 2)).toHaveLength(2);
		await page.waitForFunction(() => !(document.querySelector('[data-testid="settings-system"] .buttons button') as HTMLButtonElement).disabled);
		await open.click();
		await reveal.click();
		expect(await callsWhen(page, 'debug_log_open', 2)).toEqual([{ reveal: false }, { reveal: true }]);
		expect(await writes(page, 5)).toEqual([
			{ section: 'system', values: { startHidden: true } },
			{ section: 'system', values: { tray: true } },
			{ section: 'system', values: { hardwareAcceleration: false } },
			{ section: 'system', values: { hardwareAcceleration: true } },
			{ section: 'system', values: { debugLog: true } }
		]);

		// refusals of the system commands become error notices
		await setReply(page, 'debug_log_open', { ok: false, json: '{"code":"not_found","detail":null}' });
		await open.click();
		await page.waitForSelector('.notice.danger');
		await setReply(page, 'system_set_autostart', { ok: false, json: '{"code":"internal","detail":"kein Autostart-Ordner"}' });
		await switchOf(page, 'Mit dem System starten').click();
		await page.waitForFunction(() => document.querySelectorAll('.notice.danger').length === 2);
		expect(await switchOf(page, 'Mit dem System starten').getAttribute('aria-checked')).toBe('true');
		// no program took the log: said as such, not as an internal error
		await setReply(page, 'debug_log_open', { ok: false, json: '{"code":"internal","detail":"xdg-open: kein Programm für diese Datei gefunden"}' });
		await reveal.click();
		await page.getByText('Kein Programm hat das Protokoll geöffnet.').waitFor();
		expect(errors).toEqual([]);
	});

	it('unknown autostart and missing hardware acceleration disable their switches; a failed status load is shown', async () => {
		const { page } = await openWith({
			system_status: '{"autostart":null,"hardwareAccelerationSupported":false,"hardwareAccelerationActive":false,"failedShortcuts":[],"failedShortcutsReason":null}',
			debug_log_status: '{"enabled":false,"path":null,"exists":false}'
		});
		await openPage(page, 'System');
		await page.waitForFunction(() => window.__fakeShell.commands().some((c: any) => c.command === 'debug_log_status'));
		expect(await disabled(page, ['Mit dem System starten', 'Im Infobereich starten', 'Hardwarebeschleunigung', 'Im Infobereich bleiben'])).toEqual({
			'Mit dem System starten': true,
			'Im Infobereich starten': true,
			Hardwarebeschleunigung: true,
			'Im Infobereich bleiben': false
		});
		// the setting (on) differs from the inactive acceleration, but a restart would not change that
		expect(await page.locator('[data-testid="restart-needed"]').count()).toBe(0);

		await setReply(page, 'system_status', { ok: false, json: '{"code":"internal","detail":"dbus"}' });
		await openPage(page, 'Darstellung');
		await openPage(page, 'System');
		await page.waitForSelector('[data-testid="settings-system"] .error');
	});

	it('in the browser demo every control is off and nothing is asked of a backend that is not there', async () => {
		const { page, errors } = await visit(session, 'plain', '/', { languages: ['de-DE'] });
		await signInToDemo(page, '[data-testid="stage"]');
		await openPage(page, 'System');
		expect(await page.locator('[data-testid="settings-system"] > .hint').first().textContent()).toBe(
			'Diese Einstellungen gibt es nur in der Desktop-App.'
		);
		const states = await page
			.locator('[data-testid="settings-system"] [role="switch"], [data-testid="settings-system"] .buttons button')
			.evaluateAll((els) => els.map((e) => (e as HTMLButtonElement).disabled));
		expect(states.length).toBeGreaterThan(5);
		expect(states.every(Boolean)).toBe(true);
		expect(errors).toEqual([]);
	});
});

describe('sounds page', () => {
	const rawCalls = (page: Page, command: string) =>
		page.evaluate(
			(command) =>
				window.__fakeShell
					.commands()
					.filter((c: any) => c.command === command)
					.map((c: any) => [c.headers, c.bytes?.length ?? null]),
			command
		);

	it('switch, volume, source, per-server choice and event checkboxes write the section', async () => {
		const { page, errors } = await openWith();
		await openPage(page, 'Töne');
		const volume = page.locator('#settings-sound-volume');
		await page.getByRole('switch', { name: 'Töne abspielen' }).click();
		await page.waitForFunction(() => (document.querySelector('#settings-sound-volume') as HTMLInputElement).disabled);
		await page.getByRole('switch', { name: 'Töne abspielen' }).click();
		await volume.fill('35');
		expect(await volume.getAttribute('aria-valuetext')).toBe('35 %');
		await page.getByRole('radio', { name: 'Eigene' }).click();
		const server = page.getByRole('combobox', { name: 'Mosaik' });
		expect((await server.locator('option').allTextContents()).map((t) => t.trim())).toEqual(['Wie oben', 'Vom Server', 'Eigene', 'Keine']);
		await server.selectOption('off');
		await server.selectOption('');
		await page.getByRole('checkbox', { name: 'Ton für „Du wirst erwähnt“' }).uncheck();
		await page.getByRole('checkbox', { name: 'Ton für „Mitglied gekickt“' }).uncheck();
		await page.getByRole('checkbox', { name: 'Ton für „Du wirst erwähnt“' }).check();
		const key = 'https://a.example.org|anna';
		expect(await writes(page, 9)).toEqual([
			{ section: 'sounds', values: { enabled: false } },
			{ section: 'sounds', values: { enabled: true } },
			{ section: 'sounds', values: { volume: 35 } },
			{ section: 'sounds', values: { source: 'own' } },
			{ section: 'sounds', values: { perServer: { [key]: 'off' } } },
			{ section: 'sounds', values: { perServer: {} } },
			{ section: 'sounds', values: { off: ['mention'] } },
			{ section: 'sounds', values: { off: ['mention', 'kick'] } },
			{ section: 'sounds', values: { off: ['kick'] } }
		]);
		expect(errors).toEqual([]);
	});

	it('own sounds: size limit, upload with the event header, busy rows, failure text, replace and remove', async () => {
		const { page, errors } = await openWith();
		await openPage(page, 'Töne');
		const sounds = page.locator('[data-testid="settings-sounds"]');
		const spaced = (text: string | null) => text?.replace(/\s/g, ' ');
		expect(spaced(await sounds.locator('p.hint', { hasText: 'Abgehakte' }).textContent())).toContain('bis 1 MB;');
		const row = (event: string) => sounds.locator(`li[data-event="${event}"]`);
		const choose = async (event: string, files: { size: number; name: string }[]) => {
			const chooser = page.waitForEvent('filechooser');
			await row(event).getByRole('button', { name: /^(Eigener Ton…|Ersetzen…)$/ }).click();
			await (await chooser).setFiles(files.map(({ name, size }) => ({ name, mimeType: 'audio/ogg', buffer: Buffer.alloc(size, 3) })));
		};

		await choose('kick', [{ name: 'gross.ogg', size: 1048577 }]);
		expect(spaced(await sounds.getByRole('alert').textContent())).toBe('Töne dürfen höchstens 1 MB groß sein.');
		await choose('kick', []);

		await page.evaluate(() => window.__fakeShell.hold('sounds_own_set'));
		await choose('kick', [{ name: 'kick.ogg', size: 1048576 }]);
		await page.waitForFunction(() => (document.querySelector('li[data-event="ban"] .btn') as HTMLButtonElement).disabled);
		expect(await sounds.getByRole('alert').count()).toBe(0);
		await page.evaluate(() => window.__fakeShell.release('sounds_own_set'));
		await row('kick').getByText('kick.ogg').waitFor();
		expect(await row('ban').locator('.btn').isDisabled()).toBe(false);
		expect(await rawCalls(page, 'sounds_own_set')).toEqual([[{ event: 'kick' }, 1048576]]);

		await setReply(page, 'sounds_own_set', { ok: false, json: '{"code":"invalid_input","detail":"Unbekanntes Tonformat"}' });
		await choose('kick', [{ name: 'neu.ogg', size: 10 }]);
		await sounds.getByRole('alert').waitFor();
		await row('kick').getByText('kick.ogg').waitFor();

		await row('kick').getByRole('button', { name: 'Eigenen Ton entfernen' }).click();
		await row('kick').getByText('Eingebauter Ton').waitFor();
		expect(await calls(page, 'sounds_own_remove')).toEqual([{ event: 'kick' }]);
		expect(await writes(page, 2)).toEqual([
			{ section: 'sounds', values: { own: { kick: 'kick.ogg' } } },
			{ section: 'sounds', values: { own: {} } }
		]);
		expect(errors).toEqual([]);
	});
});

describe('account page', () => {
	const HOUR = 3600_000;
	const SESSIONS = JSON.stringify([
		{ id: 5, current: true, created_ms: Date.now() - HOUR },
		{ id: 6, current: false, created_ms: Date.now() - 2 * HOUR },
		{ id: 7, current: false, created_ms: Date.now() - 3 * HOUR }
	]);
	const account = '[data-testid="settings-account"]';
	const notice = (page: Page, text: string) => page.locator('.notice .text', { hasText: text }).first().waitFor();

	it('one instance: profile, live password checks, sessions, and deleting signs out and hides the page', async () => {
		const { page, errors } = await openWith({ account_sessions: SESSIONS });
		await page.keyboard.press('Control+,');
		await page.waitForSelector(account);
		// a single instance offers neither the instance choice nor "everywhere"
		expect(await page.locator('#settings-account-instance').count()).toBe(0);
		expect(await page.getByRole('switch', { name: 'Auf alle Instanzen übertragen' }).count()).toBe(0);
		expect(await page.locator('#settings-display-name').inputValue()).toBe('Anna');
		expect(await page.locator('[data-testid="account-profile"] .counter').textContent()).toBe('13 / 190');
		expect(await page.locator('[data-testid="account-profile"] strong').textContent()).toBe('@anna');

		await page.fill('#settings-display-name', 'Anna B.');
		await page.getByRole('button', { name: 'Profil speichern' }).click();
		await notice(page, 'Profil gespeichert.');
		await setReply(page, 'update_profile', { ok: false, json: '{"code":"invalid_input","detail":"Name zu lang"}' });
		await page.getByRole('button', { name: 'Profil speichern' }).click();
		await page.locator('[data-testid="account-profile"] [role="alert"]').waitFor();
		expect(await calls(page, 'update_profile')).toEqual([
			{ instance: 1, displayName: 'Anna B.', about: 'Legt Mosaike.' },
			{ instance: 1, displayName: 'Anna B.', about: 'Legt Mosaike.' }
		]);

		const hint = page.locator('[data-testid="password-hint"]');
		const submit = page.getByRole('button', { name: 'Passwort ändern' });
		const cases: [string, string, string, boolean][] = [
			['1234567', '', 'Mindestens 8 Zeichen.', true],
			['12345678', '1234567x', 'Die Passwörter stimmen nicht überein.', true],
			['12345678', '', 'Andere Geräte werden danach abgemeldet.', false],
			['12345678', '12345678', 'Andere Geräte werden danach abgemeldet.', false]
		];
		for (const [next, repeat, text, blocked] of cases) {
			await page.fill('#settings-new-password', next);
			await page.fill('#settings-repeat-password', repeat);
			expect([(await hint.textContent())?.trim(), await submit.isDisabled()]).toEqual([text, blocked]);
		}
		await setReply(page, 'account_change_password', { ok: false, json: '{"code":"password_wrong","detail":null}' }, { ok: true, json: 'null' });
		await page.fill('#settings-current-password', 'falsch');
		await submit.click();
		await page.locator('[data-testid="account-password"] [role="alert"]').waitFor();
		expect(await page.locator('#settings-new-password').inputValue()).toBe('12345678');
		await page.fill('#settings-current-password', 'richtig');
		await submit.click();
		await notice(page, 'Passwort geändert.');
		expect(await page.locator('#settings-new-password').inputValue()).toBe('');
		expect((await calls(page, 'account_change_password'))[1]).toEqual({ instance: 1, current: 'richtig', new: '12345678' });
		// the list is read again after the change
		expect(await callsWhen(page, 'account_sessions', 2)).toEqual([{ instance: 1 }, { instance: 1 }]);

		const sessions = page.locator('[data-testid="account-sessions"]');
		await sessions.locator('li[data-session="6"]').getByRole('button', { name: 'Abmelden' }).click();
		await sessions.locator('li[data-session="6"]').waitFor({ state: 'detached' });
		await setReply(page, 'account_end_session', { ok: false, json: '{"code":"not_found","detail":null}' });
		await sessions.getByRole('button', { name: 'Alle anderen abmelden' }).click();
		await page.waitForSelector('.notice.danger');
		expect(await calls(page, 'account_end_session')).toEqual([
			{ instance: 1, id: 6 },
			{ instance: 1, id: 7 }
		]);

		const remove = page.getByRole('button', { name: 'Konto löschen …' });
		expect(await remove.isDisabled()).toBe(true);
		await page.fill('#settings-delete-password', 'richtig');
		await remove.click();
		await page.getByRole('button', { name: 'Endgültig löschen' }).click();
		await notice(page, 'Dein Konto auf Mosaik ist gelöscht.');
		expect(await calls(page, 'account_delete')).toEqual([{ instance: 1, password: 'richtig' }]);
		// signed out: no account left to manage, so the dialog shows its first remaining page
		await page.waitForSelector('[data-testid="settings-appearance"]');
		expect((await pageList(page))[0]).toBe('Darstellung');
		expect(errors).toEqual([]);
	});

	it('the profile picture: upload without metadata then set, cancel, failure in place of the hint, removal', async () => {
		const { page, errors } = await openWith({ account_sessions: '[]', files_upload: '55' });
		await page.keyboard.press('Control+,');
		await page.waitForSelector(account);
		const profile = page.locator('[data-testid="account-profile"]');
		const choose = async (files: { name: string }[]) => {
			const chooser = page.waitForEvent('filechooser');
			await profile.getByRole('button', { name: 'Profilbild hochladen' }).click();
			await (await chooser).setFiles(files.map(({ name }) => ({ name, mimeType: 'image/png', buffer: Buffer.alloc(64, 7) })));
		};
		expect(await profile.getByRole('button', { name: 'Entfernen' }).count()).toBe(0);
		await choose([]);
		await choose([{ name: 'ich am see.png' }]);
		await notice(page, 'Profilbild gespeichert.');
		const uploads = await page.evaluate(() =>
			window.__fakeShell.commands().filter((c: any) => c.command === 'files_upload').map((c: any) => c.headers)
		);
		expect(uploads).toEqual([{ instance: '1', name: 'ich%20am%20see.png', 'strip-metadata': '1' }]);
		expect(await calls(page, 'files_set_avatar')).toEqual([{ instance: 1, file: 55 }]);

		await setReply(page, 'files_upload', { ok: false, json: '{"code":"file_too_large","detail":null}' });
		await choose([{ name: 'riesig.png' }]);
		await profile.getByRole('alert').waitFor();
		expect(await profile.getByText('PNG, JPEG, WebP oder GIF', { exact: false }).count()).toBe(0);
		expect(await calls(page, 'files_set_avatar')).toHaveLength(1);

		// once the view carries the picture, it can be changed or removed
		await page.evaluate(
			(view) => window.__fakeShell.emit('orvanta://state', JSON.stringify({ instance: 1, view })),
			viewOf('Mosaik', { members: [member(1, 'anna', { display_name: 'Anna', avatar: 55, roles: [30], hoist: 99 })] })
		);
		await profile.getByRole('button', { name: 'Bild ändern' }).waitFor();
		await profile.getByRole('button', { name: 'Entfernen' }).click();
		await callsWhen(page, 'files_set_avatar', 2);
		expect((await calls(page, 'files_set_avatar'))[1]).toEqual({ instance: 1, file: null });
		expect(errors).toEqual([]);
	});

	it('three instances: saving everywhere names only the failed one; the owner gets no deletion form', async () => {
		const login = (id: number, host: string) => ({ ...ANNA, id, server_url: `https://${host}` });
		const { page, errors } = await openWith(
			{ account_sessions: SESSIONS },
			[login(1, 'a.example.org'), login(2, 'b.example.org'), login(3, 'c.example.org')],
			[viewOf('Mosaik', { owner: 1 }), viewOf('Kiesel'), viewOf('Schiefer')]
		);
		await page.keyboard.press('Control+,');
		await page.waitForSelector('#settings-account-instance');
		const options = page.locator('#settings-account-instance option');
		expect(await options.count()).toBe(3);
		const nameOf = async (id: number) => (await page.locator(`#settings-account-instance option[value="${id}"]`).textContent())!.split(' · ')[0];

		await setReply(page, 'update_profile', { ok: true, json: 'null' }, { ok: false, json: '{"code":"internal","detail":"x"}' }, { ok: true, json: 'null' });
		const everywhere = page.getByRole('switch', { name: 'Auf alle Instanzen übertragen' });
		expect(await everywhere.locator('.description').textContent()).toContain('allen 3 verbundenen');
		await everywhere.click();
		await page.getByRole('button', { name: 'Profil speichern' }).click();
		await page.locator('[data-testid="account-profile"] [role="alert"]').waitFor();
		expect(await page.locator('[data-testid="account-profile"] [role="alert"]').textContent()).toBe(`Nicht gespeichert auf: ${await nameOf(2)}`);
		expect((await calls(page, 'update_profile')).map((c) => c.instance)).toEqual([1, 2, 3]);

		// the owner of an instance can't delete the account there; on the others the form is there
		for (const id of [1, 2, 3]) {
			await page.locator('#settings-account-instance').selectOption(String(id));
			await page.waitForFunction(() => window.__fakeShell.commands().filter((c: any) => c.command === 'account_sessions').length > 0);
			const isOwner = (await nameOf(id)) === 'Mosaik';
			expect(await page.locator('#settings-delete-password').count()).toBe(isOwner ? 0 : 1);
			expect(await page.locator('[data-testid="account-delete"] .hint').first().textContent()).toEqual(
				isOwner ? 'Dir gehört diese Instanz. Solange das so ist, kannst du dein Konto hier nicht löschen.' : expect.stringContaining(await nameOf(id))
			);
		}
		expect(new Set((await calls(page, 'account_sessions')).map((c) => c.instance))).toEqual(new Set([1, 2, 3]));
		expect(errors).toEqual([]);
	});
});
