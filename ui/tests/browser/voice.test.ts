// The voice room in Chromium with the fake shell: the exact voice commands
// of joining, the strip, tiles, dock and quality panel driven by status
// events, per-member volumes, push-to-talk, and the voice settings page with
// its microphone test; and what the browser demo shows instead.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { CommandName, PageEventName, PageEvents, ServerView, UiError, VoiceStatus } from '../../src/lib/bridge/commands.gen';
import { category, channel, role, OTHER_OWNER, serverView, voiceState } from '../unit/view-fixtures';
import { eventText, launch, openShell, signInToDemo, visit, type FakeReply, type Session } from './support';
import { MEMBERS, voiceStatus } from './voice-fixtures';

let session: Session;
beforeAll(async () => {
	session = await launch();
});
afterAll(async () => {
	await session?.close();
});

const VIEW = 1;
const JOIN_VOICE = 16;
const SPEAK = 32;
const room = (id: number, name: string, members: number[], permissions = VIEW | JOIN_VOICE | SPEAK) =>
	channel(id, name, { kind: 'voice', permissions, category: 10, voice_members: members });
// user 9 is in the lobby but not (yet) among the view's members
const viewOf = (rooms = [room(22, 'Lobby', [1, 2, 9]), room(23, 'Werkstatt', [3])]): ServerView =>
	serverView({
		owner: OTHER_OWNER,
		permissions: 0,
		roles: [role(30, 'Mitglied', { position: 30 })],
		default_role: 30,
		categories: [category(10, 'Räume', [channel(20, 'allgemein', { permissions: 7, category: 10 }), ...rooms])],
		voice_states: { '2': voiceState({ streaming: true }), '3': voiceState({ muted: true }) },
		members: MEMBERS
	});

const open = (options: { storage?: Record<string, string>; replies?: Record<string, string>; view?: ServerView } = {}) =>
	openShell(session, { view: viewOf(), languages: ['de-DE'], size: { width: 1280, height: 900 }, ...options });

/** The parsed arguments of every call of `command` so far. */
const calls = (page: Page, command: string): Promise<any[]> =>
	page.evaluate(
		(command) =>
			window.__fakeShell
				.commands()
				.filter((c: any) => c.command === command)
				.map((c: any) => (c.body === null ? null : JSON.parse(c.body))),
		command
	);
async function callsWhen(page: Page, command: string, count: number): Promise<any[]> {
	await page.waitForFunction(
		({ command, count }) => window.__fakeShell.commands().filter((c: any) => c.command === command).length >= count,
		{ command, count }
	);
	return calls(page, command);
}
const setReply = (page: Page, command: CommandName, reply: FakeReply) =>
	page.evaluate(({ command, reply }) => window.__fakeShell.setReply(command, reply), { command, reply });
const emit = <E extends PageEventName>(page: Page, event: E, payload: PageEvents[E]) =>
	page.evaluate(({ event, payload }) => window.__fakeShell.emit(event, payload), { event, payload: eventText(event, payload) });

const status = voiceStatus;
const voiceEvent = (page: Page, s: VoiceStatus | null, error: UiError | null = null) => emit(page, 'orvanta://voice', { instance: 1, status: s, error });

const openRoom = async (page: Page, id: number) => {
	await page.locator(`[data-channel="${id}"]`).click();
	await page.waitForSelector('[data-testid="voice-room"]');
};
const tile = (page: Page, user: number) => page.locator(`[data-testid="voice-tile"][data-user="${user}"]`);

describe('voice room with the shell', () => {
	it('joins with the exact arguments; status events drive the strip, tiles and dock; the buttons send their commands', async () => {
		const { page, errors } = await open({
			storage: { 'orvanta.voice': JSON.stringify({ mode: 'push_to_talk', threshold: -90, input: 'mic-2', noiseSuppression: false }) }
		});
		await openRoom(page, 22);
		expect(await page.locator('[data-testid="voice-tile"]').evaluateAll((tiles) => tiles.map((t) => t.getAttribute('data-user')))).toEqual(['1', '2']);
		// Bert shares his screen: the live badge, not muted
		expect(await tile(page, 2).locator('.live').textContent()).toBe('Live');
		expect(await page.locator('[data-testid="voice-dock"]').count()).toBe(0);

		await page.getByTestId('voice-join').click();
		expect(await callsWhen(page, 'voice_join', 1)).toEqual([
			{
				args: { instance: 1, channel: 22, mode: 'push_to_talk', threshold: -70, noiseSuppression: false, autoGain: true, input: 'mic-2', output: null, muted: false, deafened: false }
			}
		]);

		// the session announces itself: still connecting, not yet encrypted
		await voiceEvent(page, status({ phase: 'connecting', mode: 'push_to_talk' }));
		await page.waitForSelector('[data-testid="voice-leave"]');
		expect(await page.locator('[data-testid="voice-controls"] .connecting').textContent()).toBe('Verbinde …');
		expect(await page.getByTestId('voice-lock').getAttribute('aria-label')).toBe('Noch nicht verschlüsselt');
		expect(await page.locator('[data-testid="voice-dock"] .room').textContent()).toBe('Lobby');

		await voiceEvent(page, status({ mode: 'push_to_talk', group_code: '00042 12345 65535 00000', speaking: [2], transmitting: true, muted: true }));
		await page.waitForSelector('[data-testid="voice-group-code"]');
		expect(await page.getByTestId('voice-group-code').textContent()).toBe('00042 12345 65535 00000');
		expect(await page.getByTestId('voice-lock').getAttribute('aria-label')).toBe('Ende-zu-Ende-verschlüsselt');
		expect(await page.locator('[data-testid="voice-controls"] .connecting').count()).toBe(0);
		expect(await tile(page, 1).getAttribute('data-speaking')).toBe('true');
		expect(await tile(page, 2).getAttribute('data-speaking')).toBe('true');
		// the own tile follows the session: muted
		expect(await tile(page, 1).getByRole('img', { name: 'Anna ist stumm' }).count()).toBe(1);
		// muted: the hold button cannot be pressed
		expect(await page.getByTestId('voice-hold').isDisabled()).toBe(true);

		await page.getByTestId('voice-mute').click();
		await page.getByTestId('dock-deafen').click();
		await page.getByTestId('dock-mute').click();
		expect(await callsWhen(page, 'voice_mute', 2)).toEqual([{ muted: false }, { muted: false }]);
		expect(await calls(page, 'voice_deafen')).toEqual([{ deafened: true }]);

		await voiceEvent(page, status({ mode: 'push_to_talk', group_code: '00042 12345 65535 00000' }));
		await page.waitForSelector('[data-testid="voice-hold"]:not([disabled])');
		const hold = page.getByTestId('voice-hold');
		await hold.hover();
		await page.mouse.down();
		await page.mouse.up();
		await page.mouse.down();
		// leaving the button while held lets go
		await page.mouse.move(5, 5);
		await page.mouse.up();
		expect(await callsWhen(page, 'voice_ptt', 4)).toEqual([{ pressed: true }, { pressed: false }, { pressed: true }, { pressed: false }]);

		// another room offers to switch; a double click in the tree joins it
		await openRoom(page, 23);
		expect((await page.getByTestId('voice-join').textContent())?.trim()).toBe('Hierher wechseln');
		await page.locator('[data-channel="23"]').dblclick();
		expect((await callsWhen(page, 'voice_join', 2))[1].args).toMatchObject({ channel: 23, muted: false, deafened: false });

		await page.getByTestId('dock-leave').click();
		expect(await callsWhen(page, 'voice_leave', 1)).toEqual([{}]);
		await voiceEvent(page, null);
		await page.waitForSelector('[data-testid="voice-dock"]', { state: 'detached' });
		expect(errors).toEqual([]);
	});

	it('shows join failures and refusals under the strip; without the right to join the button is disabled', async () => {
		const { page, errors } = await open({ view: viewOf([room(22, 'Lobby', [2], VIEW), room(23, 'Bühne', [], VIEW | JOIN_VOICE)]) });
		await openRoom(page, 22);
		expect(await page.getByTestId('voice-join').isDisabled()).toBe(true);
		await page.locator('[data-channel="22"]').dblclick();

		await openRoom(page, 23);
		await setReply(page, 'voice_join', { ok: false, json: '{"code":"audio_device","detail":"kein Gerät"}' });
		await page.getByTestId('voice-join').click();
		await page.waitForSelector('[data-testid="voice-error"]');
		expect(await page.getByTestId('voice-error').textContent()).toBe('Mikrofon oder Ausgabe ließen sich nicht öffnen');
		expect((await calls(page, 'voice_join')).map((c) => c.args.channel)).toEqual([23]);

		// in the room without the right to speak; a refused session ends with its text
		await voiceEvent(page, status({ channel: 23 }));
		await page.waitForSelector('text=Du darfst hier zuhören, aber nicht sprechen.');
		await voiceEvent(page, null, { code: 'voice_removed', detail: null });
		await page.waitForSelector('text=Die Moderation hat dich aus dem Sprachraum getrennt.');
		expect(errors).toEqual([]);
	});

	it('the quality panel shows the figures with their tones and closes on Escape and with the session', async () => {
		const { page, errors } = await open();
		await voiceEvent(page, status({ rtt_ms: 130.4, network: { loss_percent: 2.25, jitter_ms: null, send_kbps: 64.2, receive_kbps: null } }));
		const indicator = page.getByTestId('voice-quality');
		await indicator.waitFor();
		expect((await indicator.textContent())?.replace(/\s+/g, ' ').trim()).toBe('130 ms Mäßige Verbindung: Sprache kann stocken.');
		await indicator.click();
		const panel = page.getByRole('dialog', { name: 'Sprachverbindung' });
		expect(await panel.getAttribute('id')).toBe('voice-connection');
		expect(await panel.locator('.room').textContent()).toBe('„Lobby“ auf Mosaik');
		const rows = await panel.locator('.row').evaluateAll((rows) =>
			rows.map((r) => [...r.children].map((c) => `${(c.textContent ?? '').replace(/\s+/g, ' ')}${c.className.includes('tone-') ? ` [${c.className.match(/tone-(\w+)/)![1]}]` : ''}`))
		);
		expect(rows).toEqual([
			['Ping', '130 ms [fair]', 'Zeit bis zum Sprachserver und zurück.'],
			['Paketverlust', '2,3 % [fair]', 'Anteil der Sprache, die unterwegs verloren ging.'],
			['Jitter', '– [unknown]', 'Wird gemessen, sobald jemand anderes spricht.'],
			['Datenrate', '↑ 64 · ↓ – kbit/s', 'Gesendet und empfangen.']
		]);
		await page.keyboard.press('Escape');
		await panel.waitFor({ state: 'detached' });
		expect(await page.evaluate(() => document.activeElement?.getAttribute('data-testid'))).toBe('voice-quality');

		await indicator.click();
		await panel.waitFor();
		await voiceEvent(page, null);
		await panel.waitFor({ state: 'detached' });
		expect(await indicator.count()).toBe(0);
		expect(errors).toEqual([]);
	});

	it('volume and "mute for me" write the people section and send the gains; an ordinary member is not listed', async () => {
		const { page, errors } = await open();
		await openRoom(page, 22);
		await voiceEvent(page, status());
		// a session with everybody at 100 % sends an empty table
		expect(await callsWhen(page, 'voice_volumes', 1)).toEqual([{ volumes: [] }]);

		await tile(page, 2).click({ button: 'right' });
		await page.getByRole('menuitemcheckbox', { name: 'Für mich stummschalten' }).click();
		expect((await callsWhen(page, 'settings_set', 1))[0]).toEqual({ section: 'people', values: { 'https://a.example.org#2': { muted: true } } });
		expect((await callsWhen(page, 'voice_volumes', 2))[1]).toEqual({ volumes: [[2, 0]] });

		await tile(page, 2).click({ button: 'right' });
		await page.locator('.menu input[type="range"]').evaluate((input: HTMLInputElement) => {
			input.value = '150';
			input.dispatchEvent(new Event('input', { bubbles: true }));
		});
		await page.keyboard.press('Escape');
		expect((await callsWhen(page, 'settings_set', 2))[1]).toEqual({ section: 'people', values: { 'https://a.example.org#2': { volume: 1.5, muted: true } } });
		// still muted for me: the gain stays 0, so nothing new is sent
		await tile(page, 2).click({ button: 'right' });
		await page.getByRole('menuitemcheckbox', { name: 'Für mich stummschalten' }).click();
		expect((await callsWhen(page, 'voice_volumes', 3))[2]).toEqual({ volumes: [[2, 1.5]] });
		expect((await calls(page, 'settings_set'))[2]).toEqual({ section: 'people', values: { 'https://a.example.org#2': { volume: 1.5 } } });

		// the own entry offers the own voice state instead
		await tile(page, 1).click({ button: 'right' });
		expect((await page.locator('.menu').getByRole('menuitemcheckbox').allTextContents()).map((t) => t.trim())).toEqual(['Stummschalten', 'Taubschalten']);
		await page.keyboard.press('Escape');
		expect(errors).toEqual([]);
	});

	it('a hold-to-talk press is let go when the window loses the focus', async () => {
		const { page, errors } = await open();
		await openRoom(page, 22);
		await voiceEvent(page, status({ mode: 'push_to_talk' }));
		await page.getByTestId('voice-hold').hover();
		await page.mouse.down();
		await callsWhen(page, 'voice_ptt', 1);
		await page.evaluate(() => window.dispatchEvent(new Event('blur')));
		expect(await callsWhen(page, 'voice_ptt', 2)).toEqual([{ pressed: true }, { pressed: false }]);
		await page.mouse.up();
		expect(await calls(page, 'voice_ptt')).toHaveLength(2);
		expect(errors).toEqual([]);
	});
});

describe('per-member menu with the shell', () => {
	const MODERATE = 64 | 128 | 256 | 512;
	/** The menu's entries as "label | state" lines, the disabled ones with their reason. */
	const entries = (page: Page) =>
		page.locator('.menu .item').evaluateAll((items) =>
			items.map((item) => {
				const reason = item.querySelector('.reason')?.textContent ?? '';
				const label = (item.textContent ?? '').replace(reason, '').replace(/\s+/g, ' ').trim();
				const check = item.getAttribute('aria-checked');
				return [label, (item as HTMLButtonElement).disabled ? `off: ${reason}` : 'on', check === null ? '' : `checked=${check}`].join(' | ');
			})
		);

	it('moderation items follow the rights and verdicts; moving confirms; the own entry needs a session here', async () => {
		const view: ServerView = {
			...viewOf(),
			permissions: MODERATE,
			members: [MEMBERS[0]!, { ...MEMBERS[1]!, server_muted: true, mute: 'is_owner', move: 'yes', kick: 'rank_too_low', ban: 'yes' }, MEMBERS[2]!]
		};
		const { page, errors } = await open({ view });
		await openRoom(page, 22);
		await tile(page, 2).click({ button: 'right' });
		expect(await entries(page)).toEqual([
			'Profil anzeigen | on | ',
			'Für mich stummschalten | on | checked=false',
			'Spitzname … | on | ',
			'Für alle stummschalten | off: Den Owner kann niemand moderieren. | checked=true',
			'Für alle taub schalten | off: Den Owner kann niemand moderieren. | checked=false',
			'Nach „Werkstatt“ verschieben | on | ',
			'Aus Sprachraum trennen | on | ',
			'Kicken … | off: Die höchste Rolle steht gleich hoch oder über deiner. | ',
			'Bannen … | on | '
		]);
		await page.getByRole('menuitem', { name: 'Nach „Werkstatt“ verschieben' }).click();
		expect(await callsWhen(page, 'member_voice_move', 1)).toEqual([{ instance: 1, user: 2, channel: 23 }]);
		await page.waitForSelector('text=Bert ist jetzt in „Werkstatt“.');

		// an alias renames the member everywhere on this device
		await tile(page, 2).click({ button: 'right' });
		await page.getByRole('menuitem', { name: 'Spitzname …' }).click();
		await page.getByRole('dialog').locator('input').fill('  Bertie  ');
		await page.getByRole('dialog').locator('input').press('Enter');
		expect((await callsWhen(page, 'settings_set', 1))[0]).toEqual({ section: 'people', values: { 'https://a.example.org#2': { alias: 'Bertie' } } });
		await page.waitForFunction(() => document.querySelector('[data-testid="voice-tile"][data-user="2"] .member-name')?.textContent === 'Bertie');

		await tile(page, 1).click({ button: 'right' });
		expect((await entries(page)).slice(1)).toEqual([
			'Stummschalten | off: Nur in einem Sprachraum dieser Instanz. | ',
			'Taubschalten | off: Nur in einem Sprachraum dieser Instanz. | ',
			'Trennen | off: Nur in einem Sprachraum dieser Instanz. | '
		]);
		await page.keyboard.press('Escape');
		expect(errors).toEqual([]);
	});
});

describe('voice settings page with the shell', () => {
	const DEVICES = '{"inputs":[{"id":"mic-1","name":"Headset"},{"id":"mic-2","name":"USB-Mikrofon"}],"outputs":[{"id":"out-1","name":"Lautsprecher"}]}';
	const stored = (page: Page) => page.evaluate(() => JSON.parse(localStorage.getItem('orvanta.voice') ?? 'null'));
	const openVoicePage = async (page: Page) => {
		await page.keyboard.press('Control+,');
		await page.locator('[data-testid="settings"] nav').getByRole('button', { name: 'Sprache und Video', exact: true }).click();
		await page.waitForSelector('[data-testid="settings-voice"]');
	};

	it('devices, mode and switches are kept on this device; the test restarts with them and stops when the page is left', async () => {
		const { page, errors } = await open({ replies: { voice_devices: DEVICES } });
		await openVoicePage(page);
		await callsWhen(page, 'voice_devices', 1);
		expect(await page.locator('#voice-input option').allTextContents()).toEqual(['Systemstandard', 'Headset', 'USB-Mikrofon']);
		await page.selectOption('#voice-input', 'mic-2');
		expect(await stored(page)).toEqual({ mode: 'voice_activity', input: 'mic-2', output: null, threshold: -45, noiseSuppression: true, autoGain: true });

		await page.getByTestId('voice-test').click();
		expect(await callsWhen(page, 'voice_test_start', 1)).toEqual([{ input: 'mic-2', output: null, threshold: -45, noiseSuppression: true, autoGain: true }]);
		await page.waitForSelector('[data-testid="voice-test"]:has-text("Test beenden")');
		await emit(page, 'orvanta://voice-level', { dbfs: -40, open: true });
		const meter = page.getByTestId('voice-meter');
		await page.waitForFunction(() => document.querySelector('[data-testid="voice-meter"]')?.getAttribute('aria-valuenow') === '-40');
		expect(await meter.getAttribute('data-open')).toBe('true');
		expect(await meter.locator('.bar').evaluate((bar: HTMLElement) => bar.style.width)).toBe('50%');

		await page.locator('#voice-threshold').evaluate((input: HTMLInputElement) => {
			input.value = '-30';
			input.dispatchEvent(new Event('input', { bubbles: true }));
		});
		await page.getByRole('switch', { name: /Rauschunterdrückung/ }).click();
		expect(await callsWhen(page, 'voice_threshold', 1)).toEqual([{ threshold: -30 }]);
		expect(await callsWhen(page, 'voice_noise_suppression', 1)).toEqual([{ enabled: false }]);

		// push-to-talk: the test runs again without a gate, the slider keeps its value but is off
		await page.getByRole('radio', { name: 'Push-to-Talk' }).click();
		expect((await callsWhen(page, 'voice_test_start', 2))[1]).toEqual({ input: 'mic-2', output: null, threshold: null, noiseSuppression: false, autoGain: true });
		expect(await page.locator('#voice-threshold').isDisabled()).toBe(true);
		expect(await page.locator('#voice-threshold').inputValue()).toBe('-30');
		expect(await page.getByTestId('voice-sensitivity').locator('.hint').textContent()).toBe('Gilt nur für die Sprachaktivierung. Bei Push-to-Talk sendet die Taste.');
		expect(await meter.getAttribute('data-open')).toBe('false');
		await page.selectOption('#voice-output', 'out-1');
		expect((await callsWhen(page, 'voice_test_start', 3))[2]).toMatchObject({ output: 'out-1' });
		expect(await calls(page, 'voice_mode')).toEqual([]);

		await page.locator('[data-testid="settings"] nav').getByRole('button', { name: 'Töne', exact: true }).click();
		expect(await callsWhen(page, 'voice_test_stop', 1)).toEqual([{}]);
		expect(await stored(page)).toEqual({ mode: 'push_to_talk', input: 'mic-2', output: 'out-1', threshold: -30, noiseSuppression: false, autoGain: true });
		// nothing of this goes to the settings file
		expect(await calls(page, 'settings_set')).toEqual([]);
		expect(errors).toEqual([]);
	});

	it('a failed test start shows its text; during a call the test cannot start', async () => {
		const { page, errors } = await open({ replies: { voice_devices: DEVICES } });
		await setReply(page, 'voice_test_start', { ok: false, json: '{"code":"audio_device","detail":null}' });
		await openVoicePage(page);
		await page.getByTestId('voice-test').click();
		await page.waitForSelector('[data-testid="voice-page-error"]');
		expect(await page.getByTestId('voice-page-error').textContent()).toBe('Mikrofon oder Ausgabe ließen sich nicht öffnen');
		expect((await page.getByTestId('voice-test').textContent())?.trim()).toBe('Test starten');

		await voiceEvent(page, status());
		await page.waitForSelector('[data-testid="voice-test"][disabled]');
		expect(await page.locator('text=Während eines Gesprächs nicht möglich.').count()).toBe(1);
		expect(errors).toEqual([]);
	});
});

describe('voice in the browser demo', () => {
	/** The demo signed in, its voice room 22 open. */
	async function demoRoom() {
		const visited = await visit(session, 'plain', '/', { languages: ['en-US'] });
		await visited.page.setViewportSize({ width: 1280, height: 900 });
		await signInToDemo(visited.page, '[data-channel="22"]');
		await openRoom(visited.page, 22);
		return visited;
	}

	it('shows the desktop-only note instead of joining, and the test button is off', async () => {
		const { page, errors } = await demoRoom();
		expect(await page.getByTestId('voice-controls').textContent()).toBe('Browser demo: voice is only available in the desktop app.');
		expect(await page.getByTestId('voice-join').count()).toBe(0);
		// the demo's member 2 shares the screen while muted
		expect(await tile(page, 2).getByRole('img', { name: /is muted$/ }).count()).toBe(1);
		expect(await tile(page, 2).locator('.live').count()).toBe(1);

		await page.keyboard.press('Control+,');
		await page.locator('[data-testid="settings"] nav').getByRole('button', { name: 'Voice and video', exact: true }).click();
		expect(await page.getByTestId('voice-demo').textContent()).toBe('Browser demo: voice is only available in the desktop app.');
		expect(await page.getByTestId('voice-test').isDisabled()).toBe(true);
		expect(errors).toEqual([]);
	});

	it('lists the cameras on the settings page only where the page can capture one', async () => {
		const { page, errors } = await demoRoom();
		await page.evaluate(() => {
			const media = navigator.mediaDevices;
			const list = media.enumerateDevices.bind(media);
			(window as any).__listed = 0;
			media.enumerateDevices = () => ((window as any).__listed++, list());
		});
		const listedOnOpening = async () => {
			const before = await page.evaluate(() => (window as any).__listed);
			await page.keyboard.press('Control+,');
			await page.locator('[data-testid="settings"] nav').getByRole('button', { name: 'Voice and video', exact: true }).click();
			await page.getByTestId('settings-video').waitFor();
			const listed = (await page.evaluate(() => (window as any).__listed)) - before;
			await page.keyboard.press('Escape');
			await page.getByTestId('settings').waitFor({ state: 'detached' });
			return listed;
		};
		expect(await listedOnOpening()).toBe(1);
		// without a video encoder the page cannot send a camera, and it lists none
		await page.evaluate(() => delete (window as any).VideoEncoder);
		expect(await listedOnOpening()).toBe(0);
		expect(errors).toEqual([]);
	});
});
