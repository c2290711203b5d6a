// The client state and preferences in Chromium: with the fake shell (start-up
// race, lossless ids, failures) and against the in-page demo backend.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launch, origin, visit, type Session } from './support';

let session: Session;
beforeAll(async () => {
	session = await launch();
});
afterAll(async () => {
	await session?.close();
});

async function harness(kind: 'shell' | 'plain', query = '', storage: Record<string, string> = {}): Promise<Page> {
	const { page } = await visit(session, kind, `/__harness/${query}`, { storage, languages: ['de-DE'] });
	await page.waitForSelector('body[data-ready="true"]', { state: 'attached' });
	return page;
}

const BIG = '18446744073709551615';
const VIEW = `{"me":1,"name":"Mosaik","categories":[{"id":10,"name":"Text","channels":[{"id":${BIG},"name":"allgemein","kind":"text"}]}],"uncategorized":[],"conversations":[],"members":[{"user":1,"username":"anna"}]}`;
const SAVED = '[{"id":1,"server_url":"https://a.example.org","username":"anna","name":null,"remembered":true}]';

describe('start with the shell', () => {
	it.each(['answer first', 'event first'])('the reopened login becomes connected whichever view comes first: %s', async (order) => {
		const page = await harness('shell', '', { 'orvanta.active': 'https://a.example.org|anna' });
		const result = await page.evaluate(
			async ({ order, VIEW, SAVED }) => {
				const fake = window.__fakeShell;
				const { clientStore } = (window as any).harness.stores;
				fake.setReply('restore', { ok: true, json: SAVED });
				fake.setReply('get_state', { ok: true, json: VIEW });
				fake.setReply('fetch_messages', { ok: true, json: '[]' });
				fake.hold('get_state');
				await clientStore.init();
				const event = `{"instance":1,"view":${VIEW}}`;
				if (order === 'event first') {
					await fake.emit('orvanta://state', event);
					fake.release('get_state');
				} else {
					fake.release('get_state');
					await new Promise((r) => setTimeout(r, 20));
					await fake.emit('orvanta://state', event);
				}
				await new Promise((r) => setTimeout(r, 20));
				const entry = clientStore.instance(1);
				return {
					ready: clientStore.ready,
					active: clientStore.active,
					state: entry.connection.state,
					selected: String(entry.selected),
					fetches: fake.commands().filter((c: any) => c.command === 'fetch_messages').map((c: any) => c.body)
				};
			},
			{ order, VIEW, SAVED }
		);
		expect(result).toEqual({
			ready: true,
			active: 1,
			state: 'connected',
			selected: BIG,
			// the channel id reaches the backend exactly, and only one first page is asked for
			fetches: [`{"instance":1,"channel":${BIG},"before":null}`]
		});
	});

	it.each([
		['both fail', { ok: false, json: '{"code":"timeout","detail":null}' }, { ok: false, json: '{"code":"internal","detail":"kaputt"}' }, 2],
		['only the logins fail', { ok: true, json: '{"version":1}' }, { ok: false, json: '{"code":"internal","detail":null}' }, 1],
		['nothing fails', { ok: true, json: '{"version":1}' }, { ok: true, json: '[]' }, 0]
	])('start: settings, then logins; %s', async (_name, settings, restore, notices) => {
		const page = await harness('shell');
		const result = await page.evaluate(
			async ({ settings, restore }) => {
				const fake = window.__fakeShell;
				const { startStores, clientStore, overlays } = (window as any).harness.stores;
				fake.setReply('settings_get', settings);
				fake.setReply('restore', restore);
				await startStores();
				return {
					order: fake.commands().map((c: any) => c.command),
					ready: clientStore.ready,
					notices: overlays.notices.map((n: any) => [n.kind, n.text])
				};
			},
			{ settings, restore }
		);
		expect(result.order).toEqual(['settings_get', 'restore']);
		expect(result.ready).toBe(true);
		expect(result.notices).toHaveLength(notices);
		if (notices > 0) expect(result.notices.at(-1)[1]).toMatch(/^Gespeicherte Anmeldungen konnten nicht geladen werden: /);
		if (notices === 2) expect(result.notices[0][1]).toMatch(/^Einstellungen konnten nicht geladen werden: /);
	});

	it('start: the logins are asked for beside the settings but taken after them', async () => {
		const page = await harness('shell');
		const result = await page.evaluate(async () => {
			const fake = window.__fakeShell;
			const { startStores, clientStore, preferences } = (window as any).harness.stores;
			fake.setReply('settings_get', { ok: true, json: '{"version":1,"region":{"language":"en"}}' });
			fake.setReply('restore', { ok: true, json: '[]' });
			fake.hold('settings_get');
			const started = startStores();
			await new Promise((resolve) => setTimeout(resolve, 50));
			const whileHeld = { asked: fake.commands().map((c: any) => c.command), ready: clientStore.ready, loaded: preferences.loaded };
			fake.release('settings_get');
			await started;
			return { whileHeld, ready: clientStore.ready, language: (window as any).harness.i18n.languageState.current };
		});
		expect(result).toEqual({ whileHeld: { asked: ['settings_get', 'restore'], ready: false, loaded: false }, ready: true, language: 'en' });
	});

	it('a failing restore leaves a ready store with no logins', async () => {
		const page = await harness('shell');
		const result = await page.evaluate(async () => {
			const fake = window.__fakeShell;
			const { clientStore } = (window as any).harness.stores;
			fake.setReply('restore', { ok: false, json: '{"code":"internal","detail":"kaputt"}' });
			const error = await clientStore.init().then(
				() => null,
				(e: unknown) => e
			);
			return { error, ready: clientStore.ready, count: clientStore.instances.length };
		});
		expect(result).toEqual({ error: { code: 'internal', detail: 'kaputt' }, ready: true, count: 0 });
	});

	it('preferences load the sections and set the root attributes; a change event re-applies them', async () => {
		const page = await harness('shell');
		const result = await page.evaluate(async () => {
			const fake = window.__fakeShell;
			const { preferences } = (window as any).harness.stores;
			fake.setReply('settings_get', { ok: true, json: '{"version":1,"appearance":{"theme":"light","density":"compact"},"keymap":[]}' });
			await preferences.load();
			const first = { ...document.documentElement.dataset };
			await fake.emit('orvanta://settings_changed', '{"section":"accessibility","value":{"highContrast":true}}');
			return { first, contrast: document.documentElement.dataset.contrast, sections: Object.keys(preferences.data), stored: localStorage.getItem('orvanta.appearance') };
		});
		expect(result.first).toMatchObject({ theme: 'light', density: 'compact', contrast: 'normal', memberColors: 'on' });
		expect(result.contrast).toBe('more');
		expect(result.sections).toEqual(['appearance', 'accessibility']);
		expect(JSON.parse(result.stored!)).toMatchObject({ data: { theme: 'light', contrast: 'more' }, fontScale: 1 });
	});
});

describe('against the demo backend', () => {
	it('a login shows the seeded server, loads its first channel and follows reactions', async () => {
		const page = await harness('plain');
		const result = await page.evaluate(async () => {
			const { clientStore, preferences } = (window as any).harness.stores;
			const { api } = (window as any).harness.bridge;
			await preferences.load();
			await clientStore.init();
			await clientStore.connect({ serverUrl: 'localhost:8080', username: 'anna', password: 'x', register: false, remember: true });
			await new Promise((r) => setTimeout(r, 20));
			await api.react(clientStore.active, 20, 900, '👋', true);
			await api.sendMessage(clientStore.active, 21, 'ich selbst', null);
			const entry = clientStore.current;
			return {
				info: entry.info,
				state: entry.connection.state,
				channel: clientStore.channel?.name,
				history: entry.messages['20'].map((m: any) => m.id),
				complete: entry.complete['20'],
				wave: entry.messages['20'][0].reactions[0],
				unread: { ...entry.unread },
				me: clientStore.me?.username
			};
		});
		expect(result).toEqual({
			info: { id: 1, server_url: 'https://localhost:8080', username: 'anna', name: 'Orvanta Demo', remembered: true },
			state: 'connected',
			channel: 'allgemein',
			history: [900, 901, 902],
			complete: true,
			wave: { emoji: '👋', users: [3, 1] },
			unread: {},
			me: 'anna'
		});
	});

	it('a reload loses the logins but keeps the settings', async () => {
		const page = await harness('plain');
		await page.evaluate(async () => {
			const { clientStore, preferences } = (window as any).harness.stores;
			await clientStore.connect({ serverUrl: 'chat.example.org', username: 'anna', password: 'x', register: false, remember: true });
			await preferences.set('appearance', { theme: 'light' });
		});
		// a reload of the same page, without the test setup clearing the storage
		await page.goto(`${origin()}/__harness/`);
		await page.waitForSelector('body[data-ready="true"]', { state: 'attached' });
		const after = await page.evaluate(async () => {
			const { clientStore, preferences } = (window as any).harness.stores;
			await preferences.load();
			await clientStore.init();
			return { count: clientStore.instances.length, ready: clientStore.ready, theme: preferences.appearance.theme };
		});
		expect(after).toEqual({ count: 0, ready: true, theme: 'light' });
	});

	it('takes a join link from the address once and removes the query', async () => {
		const link = 'orvanta://join/localhost:8640/K7QDM2XA01';
		const page = await harness('plain', `?join=${encodeURIComponent(link)}`);
		const result = await page.evaluate(async () => {
			const { api } = (window as any).harness.bridge;
			const first = await api.joinTake();
			const address = location.search;
			const second = await api.joinTake();
			return { first, address, second };
		});
		expect(result).toEqual({ first: [link], address: '', second: [] });
	});

	it('the greeting arrives six seconds after the login as an @everyone mention', async () => {
		const page = await harness('plain');
		await page.clock.install();
		await page.reload();
		await page.waitForSelector('body[data-ready="true"]', { state: 'attached' });
		// from here on the page's time moves only when the test says so
		await page.clock.pauseAt(Date.now() + 60_000);
		await page.evaluate(async () => {
			const { clientStore } = (window as any).harness.stores;
			await clientStore.connect({ serverUrl: 'localhost:8080', username: 'anna', password: 'x', register: false, remember: true });
		});
		await page.clock.runFor(5999);
		expect(await page.evaluate(() => ({ ...(window as any).harness.stores.clientStore.current.unread }))).toEqual({});
		await page.clock.runFor(1);
		const counters = await page.evaluate(() => {
			const entry = (window as any).harness.stores.clientStore.current;
			return { unread: { ...entry.unread }, mentions: { ...entry.mentions } };
		});
		expect(counters).toEqual({ unread: { '21': 1 }, mentions: { '21': 1 } });
	});
});
