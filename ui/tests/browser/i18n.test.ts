import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { launch, visitHarness, type Session } from './support';

let session: Session;
beforeAll(async () => {
	session = await launch();
});
afterAll(async () => {
	await session?.close();
});

async function withHarness<T>(languages: string[], run: (page: Page) => Promise<T>): Promise<T> {
	const { page } = await visitHarness(session, 'plain', { languages });
	return run(page);
}

describe('language detection', () => {
	const cases: [string[], string][] = [
		[['fr-FR', 'de-DE'], 'de'],
		[['fr-FR'], 'en'],
		[['de-AT', 'en-US'], 'de'],
		[['en-GB', 'de-DE'], 'en'],
		[['nl', 'EN-us'], 'en'],
		[['zh-CN', 'ja'], 'en']
	];
	it.each(cases)('system languages %j give %s, the document language stays "de" until applied', async (languages, expected) => {
		const result = await withHarness(languages, (page) =>
			page.evaluate(() => {
				const { i18n } = (window as any).harness;
				return { current: i18n.languageState.current, lang: document.documentElement.lang, text: i18n.translate('common.cancel') };
			})
		);
		expect(result).toEqual({ current: expected, lang: 'de', text: expected === 'de' ? 'Abbrechen' : 'Cancel' });
	});

	const starts: [string[], string, string][] = [
		[['de-DE'], 'de', 'en'],
		[['fr-FR'], 'en', 'de'],
		[['en-GB', 'de-DE'], 'en', 'de']
	];
	it.each(starts)('system languages %j: the start reads only the %s table, a switch to %s reads that one', async (languages, first, other) => {
		const result = await withHarness(languages, (page) =>
			page.evaluate((other) => {
				const { i18n, tablesRead } = (window as any).harness;
				const atStart = tablesRead();
				i18n.applyRegion({ language: other });
				return { atStart, afterSwitch: tablesRead(), text: i18n.translate('common.cancel') };
			}, other)
		);
		expect(result).toEqual({ atStart: [first], afterSwitch: ['de', 'en'], text: other === 'de' ? 'Abbrechen' : 'Cancel' });
	});

	it('a region language wins over the system, null chooses again from the system, unsupported gives English', async () => {
		const steps = await withHarness(['de-DE'], (page) =>
			page.evaluate(() => {
				const { i18n } = (window as any).harness;
				const snap = () => ({
					current: i18n.languageState.current,
					lang: document.documentElement.lang,
					locale: i18n.formatLocale(),
					text: i18n.translate('status.connected')
				});
				const out = [];
				i18n.applyRegion({ language: 'en' });
				out.push(snap());
				i18n.applyRegion({ language: null });
				out.push(snap());
				i18n.applyRegion({ language: 'fr' });
				out.push(snap());
				i18n.applyRegion({});
				out.push(snap());
				return out;
			})
		);
		expect(steps).toEqual([
			{ current: 'en', lang: 'en', locale: 'en', text: 'Connected' },
			{ current: 'de', lang: 'de', locale: 'de-DE', text: 'Verbunden' },
			{ current: 'en', lang: 'en', locale: 'en', text: 'Connected' },
			{ current: 'de', lang: 'de', locale: 'de-DE', text: 'Verbunden' }
		]);
	});

	it('names each language in its own table and keeps the detected language out of storage', async () => {
		const result = await withHarness(['en-US'], (page) =>
			page.evaluate(() => {
				const { i18n } = (window as any).harness;
				return {
					names: i18n.supportedLanguages.map((l: string) => i18n.languageState.name(l)),
					storage: Object.keys(localStorage),
					cookie: document.cookie
				};
			})
		);
		expect(result).toEqual({ names: ['Deutsch', 'English'], storage: [], cookie: '' });
	});
});

describe('translation tables in the page', () => {
	it('every key of both tables resolves to a text of its own language', async () => {
		const missing = await withHarness(['de'], (page) =>
			page.evaluate(() => {
				const { i18n, table } = (window as any).harness;
				const keys = (o: Record<string, unknown>, prefix = ''): string[] =>
					Object.entries(o).flatMap(([k, v]) => (typeof v === 'object' ? keys(v as Record<string, unknown>, `${prefix}${k}.`) : [`${prefix}${k}`]));
				const bad: string[] = [];
				for (const lang of ['de', 'en']) {
					i18n.applyRegion({ language: lang });
					for (const key of keys(table(lang))) {
						const leaf = key.split('.').reduce((o: any, p: string) => o[p], table(lang));
						const plural = /_(one|other)$/.exec(key);
						const text = plural
							? i18n.translate(key.slice(0, -plural[0].length), { count: plural[1] === 'one' ? 1 : 5 })
							: i18n.translate(key);
						const expected = plural ? leaf.replaceAll('{{count}}', plural[1] === 'one' ? '1' : '5') : leaf;
						if (text !== expected) bad.push(`${lang}:${key}`);
					}
				}
				return bad;
			})
		);
		expect(missing).toEqual([]);
	});
});

describe('translate', () => {
	it('chooses plural forms, fills placeholders and falls back to English and then the key', async () => {
		const out = await withHarness(['de-DE'], (page) =>
			page.evaluate(() => {
				const { i18n } = (window as any).harness;
				const t = i18n.translate;
				return [
					t('common.newCount', { count: 1 }),
					t('common.newCount', { count: 0 }),
					t('common.newCount', { count: 2 }),
					t('common.actionsFor', { name: '<b>Kanal</b>' }),
					t('common.actionsFor'),
					t('common.actionsFor', { name: undefined }),
					t('common.actionsFor', { name: '{{count}} $t(common.cancel)' }),
					t('no.such.key'),
					t('errors')
				];
			})
		);
		expect(out[0]).toBe('1 neu');
		expect(out[1]).toBe('0 neu');
		expect(out[2]).toBe('2 neu');
		expect(out[3]).toBe('Aktionen für „<b>Kanal</b>“');
		expect(out[4]).toBe('Aktionen für „{{name}}“');
		expect(out[5]).toBe('Aktionen für „“');
		expect(out[6]).toBe('Aktionen für „{{count}} $t(common.cancel)“');
		expect(out[7]).toBe('no.such.key');
		expect(typeof out[8]).toBe('string');
	});

	it('marks slots with NUL characters for texts with elements', async () => {
		const pieces = await withHarness(['en'], (page) =>
			page.evaluate(() => {
				const { i18n } = (window as any).harness;
				return i18n.splitSlots(`${i18n.slotMarker('send')} send · ${i18n.slotMarker('newline')} new line`);
			})
		);
		expect(pieces).toEqual(['', 'send', ' send · ', 'newline', ' new line']);
	});
});

describe('TextWithSlots', () => {
	it('shows the pieces as text and the slots as elements, in the order of the translated text', async () => {
		const { page } = await visitHarness(session, 'plain', { languages: ['de-DE'] });
		const html = await page.evaluate(() => {
			const { i18n, svelte } = (window as any).harness;
			const target = document.createElement('div');
			document.body.append(target);
			const key = (label: string) => svelte.createRawSnippet(() => ({ render: () => `<kbd>${label}</kbd>` }));
			// a server-provided name with markup must stay text
			const text = `${i18n.slotMarker('newline')} vor <img src=x onerror="window.__owned=1"> ${i18n.slotMarker('send')}`;
			svelte.mount(i18n.TextWithSlots, { target, props: { text, slots: { send: key('Enter'), newline: key('Shift+Enter') } } });
			svelte.flushSync();
			return { html: target.innerHTML.replace(/<!---->/g, ''), owned: (window as any).__owned ?? null, images: target.querySelectorAll('img').length };
		});
		expect(html).toEqual({ html: '<kbd>Shift+Enter</kbd> vor &lt;img src=x onerror="window.__owned=1"&gt; <kbd>Enter</kbd>', owned: null, images: 0 });
	});
});

describe('error texts', () => {
	const cases: { error: unknown; de: string; en: string }[] = [
		{ error: { code: 'kicked', detail: 'Spam' }, de: 'Du wurdest vom Server gekickt: Spam', en: 'You were kicked from the server: Spam' },
		{ error: { code: 'kicked', detail: null }, de: 'Du wurdest vom Server gekickt.', en: 'You were kicked from the server.' },
		{ error: { code: 'not_logged_in', detail: null }, de: 'Nicht angemeldet', en: 'Not signed in' },
		{ error: { code: 'unauthorized', detail: 'Token abgelaufen' }, de: 'Nicht angemeldet', en: 'Not signed in' },
		{ error: { code: 'not_found', detail: 'Kanal 20' }, de: 'Nicht gefunden oder nicht sichtbar', en: 'Not found or not visible' },
		{ error: { code: 'mystery', detail: null }, de: 'Unbekannter Fehler: mystery', en: 'Unknown error: mystery' },
		{ error: { code: 'mystery', detail: 'Näheres' }, de: 'Unbekannter Fehler: Näheres', en: 'Unknown error: Näheres' },
		{ error: { code: 'toString', detail: null }, de: 'Unbekannter Fehler: toString', en: 'Unknown error: toString' },
		{ error: { code: 'invalid_url', detail: null }, de: 'Ungültige Server-Adresse, z. B. chat.example.org oder https://chat.example.org:8443', en: 'Invalid server address, e.g. chat.example.org or https://chat.example.org:8443' },
		{ error: 'Zeitüberschreitung beim Lesen', de: 'Zeitüberschreitung beim Lesen', en: 'Zeitüberschreitung beim Lesen' }
	];
	let texts: { de: string; en: string }[] = [];
	beforeAll(async () => {
		const { page } = await visitHarness(session, 'plain', { languages: ['de-DE'] });
		texts = await page.evaluate(
			(errors) => {
				const { i18n } = (window as any).harness;
				return errors.map((error) => {
					i18n.applyRegion({ language: 'de' });
					const de = i18n.errorText(error);
					i18n.applyRegion({ language: 'en' });
					return { de, en: i18n.errorText(error) };
				});
			},
			cases.map((c) => c.error)
		);
	});
	it.each(cases.map((c, index) => ({ ...c, index })))('$error', ({ index, de, en }) => {
		expect(texts[index]).toEqual({ de, en });
	});

	it('an error object shows its message; a UiError with detail goes to the console only', async () => {
		const opened = await visitHarness(session, 'plain', { languages: ['de-DE'] });
		const texts = await opened.page.evaluate(() => {
			const { i18n } = (window as any).harness;
			return [i18n.errorText(new RangeError('zu groß')), i18n.errorText({ code: 'timeout', detail: 'nach 30 s' })];
		});
		expect(texts).toEqual(['zu groß', 'Zeitüberschreitung']);
		expect(opened.console).toContain('Orvanta: timeout: nach 30 s');
	});

	it('every backend error code has a text in both languages', async () => {
		const codes = [
			'not_connected', 'invalid_url', 'not_logged_in', 'unreachable', 'connection_lost', 'session_rejected', 'kicked',
			'unsupported_version', 'timeout', 'resync_required', 'protocol', 'no_voice_session', 'audio_device',
			'voice_rejected', 'voice_removed', 'voice_failed', 'screen_capture', 'invite_link_invalid', 'save_failed',
			'encryption', 'conversation_not_ready', 'unauthorized', 'forbidden', 'not_found', 'conflict', 'invalid_input',
			'rate_limited', 'registration_closed', 'setup_token_required', 'setup_token_invalid', 'internal',
			'invite_invalid', 'invite_expired', 'server_password_wrong', 'banned', 'password_wrong', 'file_too_large',
			'storage_full', 'user_storage_full', 'file_type_not_allowed', 'emoji_limit_reached', 'owner_cannot_delete',
			'bot_token_invalid', 'screen_depth', 'too_large_to_show', 'longer_than_file'
		];
		expect(codes).toHaveLength(46);
		const unknown = await withHarness(['de'], (page) =>
			page.evaluate((codes) => {
				const { i18n } = (window as any).harness;
				const bad: string[] = [];
				for (const lang of ['de', 'en']) {
					i18n.applyRegion({ language: lang });
					const fallback = i18n.translate('errors.unknown', { detail: '' });
					for (const code of codes) {
						const text = i18n.uiErrorText({ code, detail: null });
						if (text.startsWith(fallback) || text.startsWith('errors.')) bad.push(`${lang}:${code}`);
					}
				}
				return bad;
			}, codes)
		);
		expect(unknown).toEqual([]);
	});
});

describe('formatting', () => {
	const MINUTE = 60_000;
	const HOUR = 60 * MINUTE;
	const now = Date.UTC(2026, 5, 15, 12, 0, 0);
	const cases: { name: string; languages: string[]; region?: Record<string, unknown>; call: string; args: unknown[]; expected: string }[] = [
		{ name: 'bytes below 1000 without decimals', languages: ['en'], call: 'formatBytes', args: [999], expected: '999 byte' },
		{ name: '1000 bytes are one kilobyte', languages: ['en'], call: 'formatBytes', args: [1000], expected: '1 kB' },
		{ name: '150000 bytes without decimals', languages: ['en'], call: 'formatBytes', args: [150000], expected: '150 kB' },
		{ name: '482113 bytes', languages: ['en'], call: 'formatBytes', args: [482113], expected: '482 kB' },
		{ name: '1500000 bytes with one decimal', languages: ['en'], call: 'formatBytes', args: [1500000], expected: '1.5 MB' },
		{ name: '1500000 bytes in German', languages: ['de-DE'], call: 'formatBytes', args: [1500000], expected: '1,5 MB' },
		{ name: 'petabytes stay terabytes', languages: ['en'], call: 'formatBytes', args: [2e15], expected: '2,000 TB' },
		{ name: '90 s ago is one minute ago', languages: ['en'], call: 'relativeTime', args: [now - 90_000, now], expected: '1 minute ago' },
		{ name: '90 s ahead is in two minutes', languages: ['en'], call: 'relativeTime', args: [now + 90_000, now], expected: 'in 2 minutes' },
		{ name: '23 hours ago', languages: ['en'], call: 'relativeTime', args: [now - 23 * HOUR, now], expected: '23 hours ago' },
		{ name: 'a day ago uses the word', languages: ['en'], call: 'relativeTime', args: [now - 24 * HOUR, now], expected: 'yesterday' },
		{ name: 'under a second is now', languages: ['en'], call: 'relativeTime', args: [now - 400, now], expected: 'now' },
		{ name: 'German relative time', languages: ['de-DE'], call: 'relativeTime', args: [now - 3 * MINUTE, now], expected: 'vor 3 Minuten' },
		{ name: 'weekday 7 is Sunday (en)', languages: ['en'], call: 'weekdayName', args: [7], expected: 'Sunday' },
		{ name: 'weekday 7 is Sunday (de)', languages: ['de-DE'], call: 'weekdayName', args: [7], expected: 'Sonntag' },
		{ name: 'weekday 1 short', languages: ['de-DE'], call: 'weekdayName', args: [1, 'short'], expected: 'Mo' },
		{ name: 'list in German', languages: ['de-DE'], call: 'formatList', args: [['A', 'B', 'C']], expected: 'A, B und C' },
		{ name: 'region date style', languages: ['de-DE'], region: { dateStyle: 'long' }, call: 'formatDate', args: [now], expected: '15. Juni 2026' },
		{ name: 'date style argument wins', languages: ['de-DE'], region: { dateStyle: 'long' }, call: 'formatDate', args: [now, 'short'], expected: '15.06.26' },
		{ name: 'default date style is medium', languages: ['en-US'], call: 'formatDate', args: [now], expected: 'Jun 15, 2026' },
		{ name: 'day heading in German', languages: ['de-DE'], call: 'formatDay', args: [now], expected: 'Montag, 15. Juni 2026' },
		{ name: 'day heading in the system\'s English', languages: ['de-DE', 'en-GB'], region: { language: 'en' }, call: 'formatDay', args: [now], expected: 'Monday, 15 June 2026' },
		{ name: '12-hour clock from the region', languages: ['de-DE'], region: { hourCycle: 'h12' }, call: 'formatTime', args: [now], expected: '02:00 PM' },
		{ name: '24-hour clock from the region', languages: ['en-US'], region: { hourCycle: 'h23' }, call: 'formatTime', args: [now], expected: '14:00' },
		{ name: 'message clock, German usual', languages: ['de-DE'], call: 'formatClock', args: [now - 5 * HOUR + 5 * MINUTE], expected: '09:05' },
		{ name: 'message clock, English usual', languages: ['en-US'], call: 'formatClock', args: [now - 5 * HOUR + 5 * MINUTE], expected: '09:05 AM' },
		{ name: 'message clock on the 12-hour setting', languages: ['de-DE'], region: { hourCycle: 'h12' }, call: 'formatClock', args: [now + 10 * HOUR], expected: '12:00 AM' },
		{ name: 'message clock on the 24-hour setting', languages: ['en-US'], region: { hourCycle: 'h23' }, call: 'formatClock', args: [now + 10 * HOUR], expected: '00:00' },
		{ name: 'Swiss German locale when the system names it', languages: ['de-CH', 'en-US'], call: 'formatNumber', args: [1234567.5], expected: "1'234'567.5" },
		{ name: 'English locale comes from the system list', languages: ['de-DE', 'en-GB'], region: { language: 'en' }, call: 'formatDate', args: [now, 'short'], expected: '15/06/2026' },
		{ name: 'English interface without an English system entry formats as "en"', languages: ['de-DE'], region: { language: 'en' }, call: 'formatDate', args: [now, 'short'], expected: '6/15/26' }
	];
	// one visit per set of system languages; every case starts from an empty region section
	const results = new Map<number, string>();
	beforeAll(async () => {
		const groups = new Map<string, number[]>();
		cases.forEach((c, index) => {
			const key = JSON.stringify(c.languages);
			groups.set(key, [...(groups.get(key) ?? []), index]);
		});
		for (const [key, indices] of groups) {
			const { page } = await visitHarness(session, 'plain', { languages: JSON.parse(key) });
			const texts: string[] = await page.evaluate(
				(list) => {
					const { i18n } = (window as any).harness;
					return list.map(({ region, call, args }) => {
						i18n.applyRegion(region ?? {});
						return i18n[call](...args);
					});
				},
				indices.map((i) => ({ region: cases[i].region, call: cases[i].call, args: cases[i].args }))
			);
			indices.forEach((caseIndex, n) => results.set(caseIndex, texts[n]));
		}
	});
	it.each(cases.map((c, index) => ({ ...c, index })))('$name', ({ index, expected }) => {
		expect(results.get(index)!.replace(/\u202f|\u00a0/g, ' ')).toBe(expected);
	});

	it('knows the usual hour cycle and first day of the locale', async () => {
		const us = await withHarness(['en-US'], (page) =>
			page.evaluate(() => [(window as any).harness.i18n.usualHourCycle(), (window as any).harness.i18n.usualFirstDay()])
		);
		const de = await withHarness(['de-DE'], (page) =>
			page.evaluate(() => [(window as any).harness.i18n.usualHourCycle(), (window as any).harness.i18n.usualFirstDay()])
		);
		expect(us).toEqual(['h12', 7]);
		expect(de).toEqual(['h23', 1]);
	});
});
