import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Preferences } from '../../src/lib/stores/preferences.svelte';
import { readSounds, SoundPlayer, type AudioOutput } from '../../src/lib/stores/sounds';
import { NOTICE_LONG_MS, NOTICE_SHORT_MS, Overlays, UiState } from '../../src/lib/stores/ui.svelte';
import { deferred, fakeApi, info, memoryStorage } from './store-fixtures';

describe('overlays', () => {
	beforeEach(() => vi.useFakeTimers());
	afterEach(() => vi.useRealTimers());

	it.each([
		['danger', undefined, NOTICE_LONG_MS],
		['info', undefined, NOTICE_SHORT_MS],
		['success', undefined, NOTICE_SHORT_MS],
		['success', { label: 'Rückgängig', run: () => {} }, NOTICE_LONG_MS]
	] as const)('a %s notice (action %j) lives %i ms', (kind, action, lifetime) => {
		const overlays = new Overlays();
		overlays.notify('eins', kind, action);
		vi.advanceTimersByTime(lifetime - 1);
		expect(overlays.notices).toHaveLength(1);
		vi.advanceTimersByTime(1);
		expect(overlays.notices).toHaveLength(0);
	});

	it('ids count up; dismiss removes at once', () => {
		const overlays = new Overlays();
		const ids = [overlays.notify('a'), overlays.notify('b'), overlays.notify('c', 'info')];
		overlays.dismiss(ids[1]);
		expect(overlays.notices.map((n) => [n.id, n.kind])).toEqual([
			[1, 'danger'],
			[3, 'info']
		]);
	});

	it('a second question answers the first with no, a second prompt the first with null', async () => {
		const overlays = new Overlays();
		const first = overlays.ask({ title: 'eins' });
		const second = overlays.ask({ title: 'zwei' });
		overlays.answer(true);
		expect([await first, await second, overlays.confirmation]).toEqual([false, true, null]);
		const p1 = overlays.prompt({ title: 'a' });
		const p2 = overlays.prompt({ title: 'b' });
		overlays.submit('Text');
		expect([await p1, await p2]).toEqual([null, 'Text']);
	});
});

describe('preferences', () => {
	function prefs(all: unknown, storage: Record<string, string> = {}) {
		const { api, emit } = fakeApi();
		api.settingsGet.mockResolvedValue(all);
		const mem = memoryStorage(storage);
		const root = { dataset: {} as Record<string, string>, style: { props: {} as Record<string, string>, setProperty(k: string, v: string) { this.props[k] = v; } } };
		const regions: unknown[] = [];
		const media: Record<string, { matches: boolean; listeners: ((e: any) => void)[] }> = {};
		const matchMedia = (q: string) => {
			media[q] ??= { matches: false, listeners: [] };
			return { matches: media[q].matches, addEventListener: (_: string, l: any) => media[q].listeners.push(l) } as any;
		};
		const p = new Preferences({ api: api as any, storage: mem.storage, root: root as any, matchMedia, onRegion: (s) => regions.push(s) });
		const system = (q: string, matches: boolean) => media[q].listeners.forEach((l) => l({ matches }));
		return { p, api, emit, root, storage: mem.map, regions, system };
	}

	it('keeps only object members as sections', async () => {
		const { p } = prefs({ version: 1, system: { tray: true }, list: [1], text: 'x' });
		await p.load();
		expect(p.data).toEqual({ system: { tray: true } });
		expect(p.loaded).toBe(true);
	});

	it.each([
		[{ fontScale: 1.2, theme: 'blue', density: 'compact', memberColors: 'ja' }, { fontScale: 1, theme: 'system', density: 'compact', memberColors: true }],
		[{ fontScale: 1.25, theme: 'light' }, { fontScale: 1.25, theme: 'light', density: 'normal', memberColors: true }]
	])('appearance %j reads as %j', async (appearance, expected) => {
		const { p } = prefs({ appearance });
		await p.load();
		expect(p.appearance).toEqual(expected);
	});

	it('writes a null key as removal and keeps the backend answer', async () => {
		const { p, api } = prefs({ system: { tray: true, debugLog: true } });
		await p.load();
		api.settingsSet.mockResolvedValueOnce({ debugLog: true, fromBackend: 1 });
		await p.set('system', { tray: null });
		expect(api.settingsSet).toHaveBeenCalledWith('system', { tray: null });
		expect(p.data.system).toEqual({ debugLog: true, fromBackend: 1 });
	});

	it('a failed write rejects and keeps the attempted change until the next change event', async () => {
		const { p, api, emit } = prefs({});
		await p.load();
		api.settingsSet.mockRejectedValueOnce({ code: 'internal', detail: null });
		await expect(p.set('sounds', { volume: 10 })).rejects.toMatchObject({ code: 'internal' });
		expect(p.data.sounds).toEqual({ volume: 10 });
		emit('settings', 'sounds', { volume: 60 });
		expect(p.data.sounds).toEqual({ volume: 60 });
	});

	it.each([
		['legacy language moves to region when unset', {}, { 'orvanta.language': 'en' }, [['region', { language: 'en' }]]],
		['legacy language is only removed when region has one', { region: { language: 'de' } }, { 'orvanta.language': 'en' }, []],
		['legacy light theme is written when unset', {}, { 'orvanta.theme': 'light' }, [['appearance', { theme: 'light' }]]],
		['legacy dark theme is only removed', {}, { 'orvanta.theme': 'dark' }, []],
		['legacy theme does not override a stored theme', { appearance: { theme: 'dark' } }, { 'orvanta.theme': 'light' }, []]
	])('%s', async (_name, all, storage, writes) => {
		const s = prefs(all, storage);
		await s.p.load();
		expect(s.api.settingsSet.mock.calls).toEqual(writes);
		expect([s.storage.has('orvanta.language'), s.storage.has('orvanta.theme')]).toEqual([false, false]);
	});

	it('sets the root attributes and remembers them; a system change re-applies without writing settings', async () => {
		const s = prefs({ appearance: { density: 'spacious', fontScale: 1.5, memberColors: false }, accessibility: { focusAlways: true } });
		await s.p.load();
		expect(s.root.dataset).toEqual({
			theme: 'light',
			density: 'spacious',
			memberColors: 'off',
			motion: 'full',
			contrast: 'normal',
			focus: 'always',
			speakingIcon: 'off'
		});
		expect(s.root.style.props['--font-scale']).toBe('1.5');
		s.system('(prefers-color-scheme: dark)', true);
		s.system('(prefers-reduced-motion: reduce)', true);
		expect([s.root.dataset.theme, s.root.dataset.motion]).toEqual(['dark', 'reduced']);
		expect(JSON.parse(s.storage.get('orvanta.appearance')!)).toEqual({ data: { ...s.root.dataset }, fontScale: 1.5 });
		expect(s.api.settingsSet).not.toHaveBeenCalled();
	});

	it('before loading, nothing is applied unless an appearance section arrives', async () => {
		const s = prefs({});
		s.emit('settings', 'system', { tray: true });
		expect(s.root.dataset).toEqual({});
		s.emit('settings', 'appearance', { theme: 'dark' });
		expect(s.root.dataset.theme).toBe('dark');
	});

	it('toggling the theme writes the opposite of the theme in effect', async () => {
		const s = prefs({});
		await s.p.load();
		await s.p.toggleTheme();
		expect(s.api.settingsSet).toHaveBeenLastCalledWith('appearance', { theme: 'dark' });
		await s.p.toggleTheme();
		expect(s.api.settingsSet).toHaveBeenLastCalledWith('appearance', { theme: 'light' });
	});

	it('hands the region section over once loaded and on each change', async () => {
		const s = prefs({ region: { language: 'en' } });
		s.emit('settings', 'region', { language: 'de' });
		expect(s.regions).toEqual([]);
		await s.p.load();
		s.emit('settings', 'region', { language: 'en', hourCycle: 'h12' });
		expect(s.regions).toEqual([{ language: 'en' }, { language: 'en', hourCycle: 'h12' }]);
	});
});

describe('ui state', () => {
	it.each([
		[1280, undefined, true],
		[1280, 'false', false],
		[899, 'true', false],
		[900, undefined, true]
	])('window %i with stored %s starts with the inspector %s', (width, stored, shown) => {
		const { storage } = memoryStorage(stored ? { 'orvanta.inspector': stored } : {});
		const { api } = fakeApi();
		const state = new UiState(storage, new Preferences({ api: api as any, storage }), width);
		expect(state.inspector).toBe(shown);
	});

	it('showing a member opens the inspector and remembers that', () => {
		const { storage, map } = memoryStorage({ 'orvanta.inspector': 'false' });
		const { api } = fakeApi();
		const state = new UiState(storage, new Preferences({ api: api as any, storage }), 1280);
		state.showMember(2);
		expect([state.member, state.inspector, map.get('orvanta.inspector')]).toEqual([2, true, 'true']);
	});
});

describe('sounds', () => {
	it.each([
		[{ volume: 63.4 }, 63],
		[{ volume: 140 }, 100],
		[{ volume: -3 }, 0],
		[{ volume: '63' }, 60],
		[{}, 60]
	])('volume of %j reads as %i', (section, volume) => {
		expect(readSounds(section).volume).toBe(volume);
	});

	it('drops unknown sources, events and own entries', () => {
		expect(readSounds({ source: 'laut', perServer: { a: 'off', b: 'laut' }, off: ['kick', 'nope', 3], own: { kick: 'k.ogg', nope: 'x', ban: 4 } })).toEqual({
			enabled: true,
			volume: 60,
			source: 'server',
			perServer: { a: 'off' },
			off: ['kick'],
			own: { kick: 'k.ogg' }
		});
	});

	function player(sounds: Record<string, unknown>, serverSounds: Record<string, number> | undefined = { mention: 77 }) {
		const { api } = fakeApi();
		const preferences = new Preferences({ api: api as any });
		preferences.data = { sounds };
		const log: string[] = [];
		const fileBytes = vi.fn(async (_i: number, file: any) => new Uint8Array([Number(file)]));
		const ownGet = vi.fn(async (event: string) => new Uint8Array([event.length]));
		const audio: AudioOutput = {
			play: vi.fn(async (url: string, volume: number) => void log.push(`play ${url} ${volume}`)),
			tone: (event, volume) => void log.push(`tone ${event} ${volume}`),
			urlFor: (bytes) => `blob:${bytes[0]}`,
			release: (url) => void log.push(`release ${url}`)
		};
		const p = new SoundPlayer({
			preferences,
			instance: (id) => (id === 1 ? { key: 'https://s1|anna', sounds: serverSounds } : id === 2 ? { key: 'https://s2|anna', sounds: undefined } : undefined),
			fileBytes,
			own: { get: ownGet, set: vi.fn(async () => null), remove: vi.fn(async () => null) },
			audio
		});
		return { p, log, fileBytes, ownGet, audio, preferences, api };
	}

	it.each([
		['server sound first', {}, 1, 'mention', ['play blob:77 0.6']],
		['own sound when the server has none', { own: { mention: 'm.ogg' } }, 2, 'mention', ['play blob:7 0.6']],
		['tone without any sound', {}, 2, 'kick', ['tone kick 0.6']],
		['source own skips the server sound', { source: 'own', volume: 30, own: { mention: 'm.ogg' } }, 1, 'mention', ['play blob:7 0.3']],
		['disabled', { enabled: false }, 1, 'mention', []],
		['event switched off', { off: ['mention'] }, 1, 'mention', []],
		['source off for this login only', { perServer: { 'https://s1|anna': 'off' } }, 1, 'mention', []],
		['another login still sounds', { perServer: { 'https://s1|anna': 'off' } }, 2, 'mention', ['tone mention 0.6']],
		['unknown instance', {}, 9, 'mention', []],
		['volume 0 still runs the tone', { volume: 0 }, 2, 'ban', ['tone ban 0']]
	])('%s', async (_name, settings, instance, event, expected) => {
		const s = player(settings);
		await s.p.playSound(instance, event);
		expect(s.log).toEqual(expected);
	});

	it('a server sound that cannot be fetched falls back to the own sound, and the failure is cached', async () => {
		const s = player({ own: { mention: 'm.ogg' } });
		s.fileBytes.mockRejectedValue({ code: 'not_found', detail: null });
		await s.p.playSound(1, 'mention');
		await s.p.playSound(1, 'mention');
		expect(s.log).toEqual(['play blob:7 0.6', 'play blob:7 0.6']);
		expect(s.fileBytes).toHaveBeenCalledTimes(1);
	});

	it('refused playback plays the tone instead', async () => {
		const s = player({});
		(s.audio.play as any).mockRejectedValueOnce(new Error('NotAllowedError'));
		await s.p.playSound(1, 'mention');
		expect(s.log).toEqual(['tone mention 0.6']);
	});

	it('an event switched off still previews', async () => {
		const s = player({ off: ['mention'], volume: 50 });
		await s.p.previewSound('mention', 'server', 1);
		await s.p.previewSound('mention', 'builtin', 1);
		expect(s.log).toEqual(['play blob:77 0.5', 'tone mention 0.5']);
	});

	describe('lookup limit', () => {
		beforeEach(() => vi.useFakeTimers());
		afterEach(() => vi.useRealTimers());

		it('a slow lookup gives the tone this time; its result is cached for the next play', async () => {
			const s = player({});
			const slow = deferred<any>();
			s.fileBytes.mockReturnValueOnce(slow.promise);
			const first = s.p.playSound(1, 'mention');
			await vi.advanceTimersByTimeAsync(999);
			expect(s.log).toEqual([]);
			await vi.advanceTimersByTimeAsync(1);
			await first;
			expect(s.log).toEqual(['tone mention 0.6']);
			slow.resolve(new Uint8Array([77]));
			await s.p.playSound(1, 'mention');
			expect(s.log).toEqual(['tone mention 0.6', 'play blob:77 0.6']);
			expect(s.fileBytes).toHaveBeenCalledTimes(1);
		});
	});

	it.each([
		[1048576, 'accepted'],
		[1048577, 'file_too_large']
	])('an own sound of %i bytes is %s', async (size, outcome) => {
		const s = player({ own: { kick: 'alt.ogg' } });
		const file = Object.assign(new Blob([new Uint8Array(size)]), { name: 'neu.ogg' });
		const result = await s.p.setOwnSound('mention', file).then(() => 'accepted', (e) => e.code);
		expect(result).toBe(outcome);
		if (outcome === 'accepted') expect(s.api.settingsSet).toHaveBeenCalledWith('sounds', { own: { kick: 'alt.ogg', mention: 'neu.ogg' } });
		else expect(s.api.settingsSet).not.toHaveBeenCalled();
	});

	it('setting an own sound drops the cached one so the new one is fetched', async () => {
		const s = player({ source: 'own', own: { mention: 'm.ogg' } });
		await s.p.playSound(1, 'mention');
		await s.p.setOwnSound('mention', Object.assign(new Blob(['x']), { name: 'n.ogg' }));
		s.preferences.data = { sounds: { source: 'own', own: { mention: 'n.ogg' } } };
		await s.p.playSound(1, 'mention');
		expect(s.ownGet).toHaveBeenCalledTimes(2);
		await s.p.removeOwnSound('mention');
		expect(s.api.settingsSet).toHaveBeenLastCalledWith('sounds', { own: {} });
	});
});

describe('stored files as page addresses', () => {
	it('fetches once per instance and file; a failed fetch is tried again', async () => {
		const { createFileUrls } = await import('../../src/lib/stores/files');
		const fetchBytes = vi
			.fn()
			.mockRejectedValueOnce({ code: 'not_found', detail: null })
			.mockResolvedValue(new Uint8Array([1]));
		const fileUrl = createFileUrls(fetchBytes, (_bytes, type) => `blob:${type}`);
		await expect(fileUrl(1, 50, 'image/webp')).rejects.toMatchObject({ code: 'not_found' });
		expect(await fileUrl(1, 50, 'image/webp')).toBe('blob:image/webp');
		expect(await fileUrl(1, 50, 'image/webp')).toBe('blob:image/webp');
		await fileUrl(2, 50, 'image/png');
		expect(fetchBytes.mock.calls).toEqual([
			[1, 50],
			[1, 50],
			[2, 50]
		]);
	});

	it('releases the URLs used longest ago once the bytes held pass the budget, and fetches those again when asked', async () => {
		const { createFileUrls } = await import('../../src/lib/stores/files');
		const fetchBytes = vi.fn(async (_instance: number, file: any) => new Uint8Array(file === 4 ? 250 : 100));
		let made = 0;
		const released: string[] = [];
		const fileUrl = createFileUrls(fetchBytes, () => `blob:${++made}`, (url) => released.push(url), 300);
		for (const file of [1, 2, 3]) await fileUrl(1, file, 'image/webp');
		// 1 is used again, so 2 is now the one used longest ago
		await fileUrl(1, 1, 'image/webp');
		expect(released).toEqual([]);
		await fileUrl(1, 4, 'image/webp');
		// 550 bytes held: the files used longest ago go until at most 300 remain
		expect(released).toEqual(['blob:2', 'blob:3', 'blob:1']);
		expect(await fileUrl(1, 4, 'image/webp')).toBe('blob:4');
		expect(await fileUrl(1, 2, 'image/webp')).toBe('blob:5');
		expect(fetchBytes.mock.calls.map((c) => c[1])).toEqual([1, 2, 3, 4, 2]);
	});

	it('a file larger than the budget is still shown, and released once another one comes', async () => {
		const { createFileUrls } = await import('../../src/lib/stores/files');
		const released: string[] = [];
		let made = 0;
		const fileUrl = createFileUrls(async (_i, file) => new Uint8Array(file === 1 ? 500 : 10), () => `blob:${++made}`, (url) => released.push(url), 300);
		expect(await fileUrl(1, 1, 'image/png')).toBe('blob:1');
		expect(released).toEqual([]);
		await fileUrl(1, 2, 'image/png');
		expect(released).toEqual(['blob:1']);
	});

	it.each([
		['image/png', true],
		['image/webp', true],
		['image/svg+xml', false],
		['application/pdf', false],
		['text/image/png', false]
	])('%s is shown inline: %s', async (type, shown) => {
		const { isDisplayableImage } = await import('../../src/lib/stores/files');
		expect(isDisplayableImage(type)).toBe(shown);
	});
});
