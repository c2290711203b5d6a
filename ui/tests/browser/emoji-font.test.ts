// The bundled colour emoji font in Chromium: every emoji the picker offers is
// one glyph of that font, drawn with ink, and owes nothing to a fallback font.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launch, signInToDemo, visit, type Session } from './support';

let session: Session;
beforeAll(async () => {
	session = await launch();
});
afterAll(async () => {
	await session?.close();
});

async function offeredEmoji(page: Page): Promise<string[]> {
	await signInToDemo(page);
	await page.getByRole('button', { name: 'Insert emoji' }).click();
	const picker = page.locator('[data-testid="emoji-picker"]');
	await picker.locator('h3', { hasText: 'smileys & emotion' }).waitFor();
	// focus in the list makes the cells of every group
	await picker.locator('.cell').first().focus();
	await page.waitForFunction(() => document.querySelectorAll('[data-testid="emoji-picker"] .cell').length > 1800);
	const keys = await picker.locator('.cell').evaluateAll((all) => all.map((c) => c.getAttribute('data-key') ?? ''));
	return [...new Set(keys.filter((k) => !k.startsWith('custom:')))];
}

/**
 * Draws each text at 40 px with the emoji font first and, once each, two
 * different fallbacks: a text wholly of the emoji font looks the same with
 * both. Reports the texts that are not one glyph (1 em wide), have no ink,
 * or differ between the fallbacks.
 */
function faults(page: Page, texts: string[]) {
	return page.evaluate(async (texts) => {
		await document.fonts.load('40px Twemoji', '\u{1F600}');
		const size = 64;
		const canvas = document.createElement('canvas');
		canvas.width = canvas.height = size;
		const ctx = canvas.getContext('2d', { willReadFrequently: true })!;
		const draw = (text: string, fallback: string) => {
			ctx.clearRect(0, 0, size, size);
			ctx.font = `40px Twemoji, ${fallback}`;
			ctx.textBaseline = 'top';
			ctx.fillStyle = '#000';
			ctx.fillText(text, 4, 4);
			return { pixels: ctx.getImageData(0, 0, size, size).data, width: ctx.measureText(text).width };
		};
		const out: { text: string; width: number; ink: number; sameWithEitherFallback: boolean }[] = [];
		for (const text of texts) {
			const serif = draw(text, 'serif');
			const mono = draw(text, 'monospace');
			let ink = 0;
			let same = serif.width === mono.width;
			for (let i = 3; i < serif.pixels.length; i += 4) {
				if (serif.pixels[i] > 0) ink++;
				if (serif.pixels[i] !== mono.pixels[i]) same = false;
			}
			if (serif.width !== 40 || ink === 0 || !same) out.push({ text, width: serif.width, ink, sameWithEitherFallback: same });
		}
		return out;
	}, texts);
}

const codes = (text: string) => [...text].map((c) => c.codePointAt(0)!.toString(16)).join(' ');

describe('colour emoji font', () => {
	it('draws every emoji of the picker as one glyph of its own', async () => {
		const { page, errors } = await visit(session, 'plain', '/', { languages: ['en-US'] });
		const offered = await offeredEmoji(page);
		expect(offered.length).toBeGreaterThan(1800);
		// keycaps, flags and sequences with U+FE0F are among them
		for (const text of ['1\uFE0F\u20E3', '#\uFE0F\u20E3', '\u{1F1E9}\u{1F1EA}', '\u{1F3F3}\uFE0F\u200D\u{1F308}']) {
			expect(offered).toContain(text);
		}
		const bad = await faults(page, offered);
		expect(bad.map((b) => `${codes(b.text)} ${JSON.stringify(b)}`)).toEqual([]);
		expect(errors).toEqual([]);
	});

	it.each([
		['a keycap without the selector', '1\u20E3'],
		['keycap ten', '\u{1F51F}'],
		['a person running, female, without the final selector', '\u{1F3C3}\u200D\u2640'],
		['an eye in speech bubble with both selectors', '\u{1F441}\uFE0F\u200D\u{1F5E8}\uFE0F']
	])('draws %s as one glyph', async (_, text) => {
		const { page } = await visit(session, 'plain', '/styleguide', { languages: ['en-US'] });
		await page.waitForSelector('main.styleguide h2');
		expect(await faults(page, [text])).toEqual([]);
	});
});
