import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launch, visit, type Session } from './support';

let session: Session;
beforeAll(async () => {
	session = await launch();
});
afterAll(async () => {
	await session?.close();
});

describe('appearance restore before the first frame', () => {
	const cases: {
		name: string;
		stored?: string;
		system: 'light' | 'dark';
		theme: string;
		fontScale?: string;
		density?: string;
	}[] = [
		{ name: 'nothing stored, light system', system: 'light', theme: 'light' },
		{ name: 'nothing stored, dark system', system: 'dark', theme: 'dark' },
		{
			name: 'stored dark with larger type wins over a light system',
			stored: JSON.stringify({ data: { theme: 'dark', density: 'compact' }, fontScale: 1.25 }),
			system: 'light',
			theme: 'dark',
			density: 'compact',
			fontScale: '1.25'
		},
		{ name: 'stored "null" counts as absent', stored: 'null', system: 'light', theme: 'light' },
		{ name: 'stored text that is not JSON is ignored', stored: '{"data": {"theme": "li', system: 'dark', theme: 'dark' }
	];

	// the style guide loads no settings, so the restored appearance is still in place for the size check
	// (the main page replaces it with the settings' appearance once they are loaded)
	it.each(cases)('$name', async ({ stored, system, theme, fontScale, density }) => {
		const { page, errors } = await visit(session, 'plain', '/styleguide', {
			colorScheme: system,
			storage: stored === undefined ? {} : { 'orvanta.appearance': stored }
		});
		await page.waitForFunction(() => (window as any).__firstFrame !== null);
		const seen = await page.evaluate(() => [(window as any).__atFirstLink, (window as any).__firstFrame]);
		const expected = { theme, fontScale: fontScale ?? null, density: density ?? null };
		// already in place when the head's first preload is parsed, and so at the first frame
		expect(seen).toEqual([expected, expected]);
		if (fontScale) {
			const size = await page.evaluate(() => getComputedStyle(document.documentElement).fontSize);
			expect(size).toBe(`${16 * Number(fontScale)}px`);
		}
		expect(errors).toEqual([]);
	});
});

describe('routes and assets', () => {
	it('serves the style guide at /styleguide with the bundled fonts, nothing fetched from elsewhere', async () => {
		const { page, errors, foreign } = await visit(session, 'plain', '/styleguide');
		await page.waitForSelector('main.styleguide h2');
		await page.evaluate(() => document.fonts.ready);
		const loaded = await page.evaluate(async () => {
			await Promise.all([
				document.fonts.load('16px "Atkinson Hyperlegible Next Variable"', 'Ab'),
				document.fonts.load('16px "Atkinson Hyperlegible Mono Variable"', 'Ab'),
				document.fonts.load('16px "Twemoji"', '👋')
			]);
			return [
				document.fonts.check('16px "Atkinson Hyperlegible Next Variable"', 'Ab'),
				document.fonts.check('16px "Atkinson Hyperlegible Mono Variable"', 'Ab'),
				document.fonts.check('16px "Twemoji"', '👋')
			];
		});
		expect(loaded).toEqual([true, true, true]);
		expect(foreign).toEqual([]);
		expect(errors).toEqual([]);
	});

	it.each(['/nope', '/styleguide/deeper'])('shows the error page inside the layout for %s', async (path) => {
		const { page } = await visit(session, 'plain', path);
		await page.waitForSelector('main.error h1');
		expect(await page.textContent('main.error h1')).toBe('404');
	});

	it('tells on the login outside the shell that it runs the browser demo', async () => {
		const { page, errors } = await visit(session, 'plain', '/', { languages: ['de-DE'] });
		await page.waitForSelector('.login-form .demo');
		expect(await page.textContent('.login-form .demo')).toBe(
			'Demo im Browser: Es wird kein Server kontaktiert. Jede Adresse funktioniert.'
		);
		expect(errors).toEqual([]);
	});
});

describe('error hooks of the root layout inside the shell', () => {
	it('writes script errors and unhandled rejections to the debug log, once each', async () => {
		const { page } = await visit(session, 'shell', '/');
		await page.waitForSelector('.first-login');
		await page.evaluate(() => {
			setTimeout(() => {
				throw new TypeError('boom');
			});
			void Promise.reject({ code: 'timeout', detail: 'nach 10 s' });
		});
		await page.waitForFunction(() => window.__fakeShell.logs().length >= 2);
		const logs = await page.evaluate(() => window.__fakeShell.logs());
		expect(logs).toHaveLength(2);
		const byLevel = logs.map((l: { level: string; message: string }) => [l.level, l.message.split('\n')[0]]);
		expect(byLevel).toContainEqual(['error', 'Fehler in der Oberfläche: TypeError: boom']);
		expect(byLevel).toContainEqual(['error', 'Unbehandelter Fehler: timeout (nach 10 s)']);
	});
});
