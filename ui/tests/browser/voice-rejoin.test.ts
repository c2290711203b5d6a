// Re-joining a voice room after a lost connection, on the page's fake clock:
// the ladder of waits, the indicator in the status bar, the connection events
// that resume or cancel it, and the screen reader's room announcements.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { CommandName, PageEventName, PageEvents } from '../../src/lib/bridge/commands.gen';
import { eventText, launch, openShell, type Session } from './support';
import { category, channel, role, OTHER_OWNER, serverView } from '../unit/view-fixtures';
import type { ServerView } from '../../src/lib/bridge/commands.gen';
import { MEMBERS, voiceStatus } from './voice-fixtures';

let session: Session;
beforeAll(async () => {
	session = await launch();
});
afterAll(async () => {
	await session?.close();
});

const viewWith = (lobby: number[]): ServerView =>
	serverView({
		owner: OTHER_OWNER,
		permissions: 0,
		roles: [role(30, 'Mitglied', { position: 30 })],
		default_role: 30,
		categories: [
			category(10, 'Räume', [
				channel(20, 'allgemein', { permissions: 7, category: 10 }),
				channel(22, 'Lobby', { kind: 'voice', permissions: 49, category: 10, voice_members: lobby })
			])
		],
		members: MEMBERS
	});

const STATUS = voiceStatus({ muted: true });

/** Opens the page on an installed clock, then stops the page's time. */
async function openPaused(storage: Record<string, string> = {}) {
	await (await session.page('shell')).page.clock.install();
	const visited = await openShell(session, {
		view: viewWith([1, 2]),
		replies: { voice_join: { ok: false, json: '{"code":"not_connected","detail":null}' } },
		languages: ['de-DE'],
		storage,
		ready: '[data-channel="22"]'
	});
	await visited.page.clock.pauseAt(Date.now() + 60_000);
	return visited;
}

/** Hands an event to the page and lets the clock run the one step that delivers it. */
async function deliver<E extends PageEventName>(page: Page, event: E, payload: PageEvents[E]) {
	await page.evaluate(({ event, payload }) => void window.__fakeShell.emit(event, payload), { event, payload: eventText(event, payload) });
	await page.clock.runFor(1);
}
const joins = (page: Page): Promise<number> =>
	page.evaluate(() => window.__fakeShell.commands().filter((c: any) => c.command === 'voice_join').length);
const joinArgs = (page: Page) =>
	page.evaluate(() =>
		window.__fakeShell
			.commands()
			.filter((c: any) => c.command === 'voice_join')
			.map((c: any) => JSON.parse(c.body).args)
	);

describe('re-joining after a lost connection', () => {
	it('tries after 1, 2, 5, 10 and then every 30 seconds while the server is not there, and stops when cancelled', async () => {
		const { page, errors } = await openPaused();
		await deliver(page, 'orvanta://voice', { instance: 1, status: STATUS, error: null });
		await deliver(page, 'orvanta://voice', { instance: 1, status: null, error: { code: 'connection_lost', detail: null } });
		await page.waitForSelector('[data-testid="voice-rejoin"]');
		expect((await page.getByTestId('voice-rejoin').textContent())?.trim()).toBe('Sprache: verbinde neu …');
		// the loss is no error text
		expect(await page.locator('[data-testid="voice-error"]').count()).toBe(0);

		// the first wait started when the loss arrived, one step before now
		let made = 0;
		for (const wait of [1000, 2000, 5000, 10000, 30000, 30000]) {
			await page.clock.runFor(wait - 2);
			expect(await joins(page)).toBe(made);
			await page.clock.runFor(2);
			made += 1;
			expect(await joins(page)).toBe(made);
			// the refusal arrives: the next wait starts from here
			await page.clock.runFor(0);
		}
		expect((await joinArgs(page))[0]).toEqual({
			instance: 1,
			channel: 22,
			mode: 'voice_activity',
			threshold: -45,
			noiseSuppression: true,
			autoGain: true,
			input: null,
			output: null,
			muted: true,
			deafened: false
		});

		await page.getByTestId('voice-rejoin').click();
		await page.clock.runFor(120_000);
		expect(await joins(page)).toBe(made);
		expect(await page.getByTestId('voice-rejoin').count()).toBe(0);
		expect(errors).toEqual([]);
	});

	it('waits for the server to come back, joins at once when it does, and gives up when it is disconnected', async () => {
		const { page, errors } = await openPaused();
		await deliver(page, 'orvanta://voice', { instance: 1, status: STATUS, error: null });
		await deliver(page, 'orvanta://connection', { instance: 1, status: { state: 'reconnecting', reason: { code: 'unreachable', detail: null } } });
		await deliver(page, 'orvanta://voice', { instance: 1, status: null, error: { code: 'connection_lost', detail: null } });
		await page.clock.runFor(60_000);
		expect(await joins(page)).toBe(0);
		await deliver(page, 'orvanta://connection', { instance: 1, status: { state: 'connected' } });
		expect(await joins(page)).toBe(1);

		await page.clock.runFor(1);
		await deliver(page, 'orvanta://connection', { instance: 1, status: { state: 'disconnected', reason: { code: 'unauthorized', detail: null } } });
		await page.getByTestId('voice-rejoin').waitFor({ state: 'detached' });
		await page.clock.runFor(120_000);
		expect(await joins(page)).toBe(1);
		expect(errors).toEqual([]);
	});
});

describe('room announcements', () => {
	it('names who joined and left the own room, in one polite announcement filled 100 ms after it was emptied', async () => {
		const { page, errors } = await openPaused();
		const region = page.locator('[data-announcer="polite"]');
		const lobby = (members: number[]) => deliver(page, 'orvanta://state', { instance: 1, view: viewWith(members) });
		await lobby([1, 3]);
		// the view arrived one step before now
		await page.clock.runFor(98);
		expect(await region.textContent()).toBe('');
		await page.clock.runFor(1);
		expect(await region.textContent()).toBe('cleo ist dem Sprachraum beigetreten. Bert hat den Sprachraum verlassen.');
		expect(await region.getAttribute('aria-atomic')).toBe('true');
		await lobby([1, 3, 2]);
		await lobby([2, 3]);
		await page.clock.runFor(100);
		// the own user left: the last change is not the own room's any more
		expect(await region.textContent()).toBe('Bert ist dem Sprachraum beigetreten.');
		expect(errors).toEqual([]);
	});
});
