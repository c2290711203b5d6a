// The style guide page in Chromium: every component in both themes (screenshots
// go to test-results/ for a look by eye), and what the root attributes do to the
// tokens.
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launch, visit, type Session } from './support';

const results = fileURLToPath(new URL('../../test-results/', import.meta.url));

let session: Session;
beforeAll(async () => {
	session = await launch();
});
afterAll(async () => {
	await session?.close();
});

/** The page scrolls inside its own container; unfold it so a full-page shot shows everything. */
async function shoot(page: import('playwright-core').Page, name: string) {
	await page.evaluate(() => {
		for (const el of [document.documentElement, document.body, document.querySelector<HTMLElement>('.page')!]) {
			el.style.height = 'auto';
			el.style.overflow = 'visible';
		}
	});
	await page.screenshot({ path: `${results}${name}.png`, fullPage: true });
}

async function openGuide(colorScheme: 'light' | 'dark' = 'dark') {
	const tp = await visit(session, 'plain', '/styleguide', { colorScheme, languages: ['de-DE'] });
	await tp.page.setViewportSize({ width: 1200, height: 900 });
	await tp.page.waitForSelector('main.styleguide h2');
	await tp.page.evaluate(() => document.fonts.ready);
	return tp;
}

describe('style guide', () => {
	it('shows every section and component, in Basalt and in Kalk', async () => {
		const { page, errors, foreign } = await openGuide('dark');
		expect(await page.title()).toBe('Styleguide · Orvanta');
		const headings = await page.$$eval('main.styleguide h2', (hs) => hs.map((h) => h.textContent));
		expect(headings).toEqual(['Marke', 'Farbe', 'Schrift', 'Tiefe', 'Icons', 'Steuerelemente']);
		expect(await page.$$eval('.icon-cell svg[data-icon]', (icons) => icons.length)).toBe(53);
		expect(await page.$$eval('.palette .stone', (s) => s.length)).toBe(10);
		const counts = await page.evaluate(() => ({
			buttons: document.querySelectorAll('main .btn').length,
			iconButtons: document.querySelectorAll('main .icon-btn').length,
			switches: document.querySelectorAll('main [role="switch"]').length,
			segments: document.querySelectorAll('main .segmented [role="radio"]').length
		}));
		expect(counts).toEqual({ buttons: 10, iconButtons: 5, switches: 3, segments: 3 });

		expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe('dark');
		await shoot(page, 'styleguide-dark');

		await page.click('.bar [role="radio"][data-value="light"]');
		await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
		const surface = await page.evaluate(() => getComputedStyle(document.querySelector('.page')!).backgroundColor);
		expect(surface).toBe('rgb(244, 240, 233)');
		await shoot(page, 'styleguide-light');
		expect(errors).toEqual([]);
		expect(foreign).toEqual([]);
	});

	it('opens the sample menu, the notices and the confirmation', async () => {
		const { page, errors } = await openGuide();
		// the shared tooltip names the button and its keys; a disabled button still explains itself
		await page.hover('button[aria-label="Suchen"]');
		await page.waitForSelector('.orvanta-tip[role="tooltip"]:not([hidden])');
		expect(await page.$$eval('.orvanta-tip', (t) => t.map((e) => [e.firstChild!.textContent, [...e.querySelectorAll('kbd')].map((k) => k.textContent)]))).toEqual([
			['Suchen', ['Strg', 'K']]
		]);
		await page.hover('main >> text=Gesperrt');
		await page.waitForSelector('.orvanta-tip:has-text("Gesperrt: der Tooltip nennt den Grund")');
		await page.click('button[aria-label="Menü öffnen"]');
		const items = await page.$$eval('.menu [role="menuitem"]', (els) =>
			els.map((e) => [e.textContent!.trim().replace(/\s+/g, ' '), (e as HTMLButtonElement).disabled])
		);
		expect(items.map(([, disabled]) => disabled)).toEqual([false, false, true, false]);
		expect(items[2][0]).toContain('Erfordert das Recht „Kanäle verwalten“.');
		await page.screenshot({ path: `${results}styleguide-menu.png` });
		await page.keyboard.press('Escape');
		expect(await page.$('.menu')).toBe(null);
		// the focus went back to the button that opened the menu
		expect(await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('Menü öffnen');

		await page.click('text=Erfolg melden');
		await page.click('text=Fehler melden');
		expect(await page.$$eval('.notice', (ns) => ns.map((n) => [n.className.replace('notice ', ''), n.textContent!.trim()]))).toEqual([
			['success', 'Profil gespeichert.'],
			['danger', 'Verbindung zum Server fehlgeschlagen: Zeitüberschreitung.']
		]);

		await page.click('main >> text=Bestätigung');
		await page.waitForSelector('.dialog h2');
		expect(await page.textContent('.dialog h2')).toBe('„offtopic“ löschen?');
		await page.screenshot({ path: `${results}styleguide-dialog.png` });
		await page.keyboard.press('Escape');
		expect(await page.$('.dialog')).toBe(null);
		expect(errors).toEqual([]);
	});
});

describe('tokens and root attributes', () => {
	/** Computed sizes and colours of probes styled by tokens, under the given root attributes. */
	let page: import('playwright-core').Page;
	beforeAll(async () => {
		({ page } = await openGuide());
	});

	async function probe(attributes: Record<string, string>, fontScale?: string) {
		return page.evaluate(
			({ attributes, fontScale }) => {
				const root = document.documentElement;
				for (const key of Object.keys(root.dataset)) delete root.dataset[key];
				Object.assign(root.dataset, attributes);
				root.style.removeProperty('--font-scale');
				if (fontScale) root.style.setProperty('--font-scale', fontScale);
				const el = document.createElement('div');
				el.style.cssText = 'font-size: var(--text-base); height: var(--control-md); padding-left: var(--space-2); transition-duration: var(--dur-base)';
				const name = document.createElement('span');
				name.className = 'member-name';
				name.style.setProperty('--role-color', '#6f9cf0');
				const swatch = document.createElement('span');
				swatch.style.color = 'var(--role-lapis)';
				const plain = document.createElement('span');
				plain.style.color = 'var(--text-1)';
				document.body.append(el, name, swatch, plain);
				const css = (e: Element) => getComputedStyle(e);
				// any computed colour form (rgb, oklab, color()) as sRGB bytes
				const canvas = document.createElement('canvas');
				canvas.width = canvas.height = 1;
				const ctx = canvas.getContext('2d', { willReadFrequently: true })!;
				const rgb = (e: Element) => {
					ctx.clearRect(0, 0, 1, 1);
					ctx.fillStyle = css(e).color;
					ctx.fillRect(0, 0, 1, 1);
					return [...ctx.getImageData(0, 0, 1, 1).data.slice(0, 3)];
				};
				const result = {
					text: css(el).fontSize,
					control: css(el).height,
					space: css(el).paddingLeft,
					duration: css(el).transitionDuration,
					name: rgb(name),
					swatch: rgb(swatch),
					plain: rgb(plain)
				};
				for (const e of [el, name, swatch, plain]) e.remove();
				return result;
			},
			{ attributes, fontScale }
		);
	}

	it('font scale 1.5 with compact density: larger text and controls, tighter spacing', async () => {
		const normal = await probe({});
		const scaled = await probe({ density: 'compact' }, '1.5');
		expect([normal.text, normal.control, normal.space]).toEqual(['14px', '28px', '8px']);
		expect([scaled.text, scaled.control, scaled.space]).toEqual(['21px', '42px', '6px']);
	});

	it('spacious density grows spacing and controls', async () => {
		const r = await probe({ density: 'spacious' });
		expect([r.text, r.control, r.space]).toEqual(['14px', '35px', '10px']);
	});

	it('without any attribute the page is Basalt', async () => {
		const r = await probe({});
		expect(r.plain).toEqual([238, 232, 222]);
	});

	const brightness = (rgb: number[]) => rgb.reduce((a, b) => a + b, 0);
	const near = (a: number[], b: number[]) => a.every((c, i) => Math.abs(c - b[i]) <= 2);

	it('role colours: unchanged in Basalt, darker in Kalk, darker still with more contrast', async () => {
		const basalt = await probe({ theme: 'dark' });
		const kalk = await probe({ theme: 'light' });
		const kalkMore = await probe({ theme: 'light', contrast: 'more' });
		expect(near(basalt.name, [111, 156, 240])).toBe(true);
		// 62 % and 48 % of the colour mixed with black
		expect(near(kalk.name, [111, 156, 240])).toBe(false);
		expect(brightness(kalk.name)).toBeLessThan(brightness(basalt.name));
		expect(brightness(kalkMore.name)).toBeLessThan(brightness(kalk.name));
	});

	it('member colours off: names in the plain text colour, swatches keep theirs', async () => {
		const r = await probe({ theme: 'dark', memberColors: 'off' });
		expect(near(r.name, r.plain)).toBe(true);
		expect(r.swatch).toEqual([111, 156, 240]);
	});

	it('reduced motion cuts the durations', async () => {
		expect((await probe({ motion: 'full' })).duration).toBe('0.14s');
		expect((await probe({ motion: 'reduced' })).duration).toBe('1e-05s');
	});
});
