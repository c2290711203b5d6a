// Contrast of the text a page shows, measured from computed colours.

/** One text whose contrast falls short. */
export interface Shortfall {
	text: string;
	ratio: number;
	needed: number;
	color: string;
	background: string;
}

/**
 * Runs in the page: every visible text node inside `scope` is measured against
 * the background it lies on (the background colours of its ancestors, each
 * composited over the next), and those below 4.5:1 (3:1 for large text:
 * 24 px, or 18.66 px bold) are returned. Text at reduced opacity (disabled
 * controls) is left out, as the contrast rules leave it out.
 */
export function measureContrast(scope: string): { sampled: string[]; short: Shortfall[] } {
	const canvas = document.createElement('canvas');
	canvas.width = canvas.height = 1;
	const ctx = canvas.getContext('2d', { willReadFrequently: true })!;
	// any CSS colour (oklab from color-mix included) to sRGB bytes and alpha
	const rgba = (css: string): [number, number, number, number] => {
		ctx.clearRect(0, 0, 1, 1);
		ctx.fillStyle = '#000';
		ctx.fillStyle = css;
		ctx.fillRect(0, 0, 1, 1);
		const [r, g, b, a] = ctx.getImageData(0, 0, 1, 1).data;
		return [r, g, b, a / 255];
	};
	const over = (top: [number, number, number, number], below: [number, number, number]): [number, number, number] =>
		[0, 1, 2].map((i) => top[i] * top[3] + below[i] * (1 - top[3])) as [number, number, number];
	const luminance = (c: [number, number, number]) => {
		const [r, g, b] = c.map((v) => {
			const s = v / 255;
			return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
		});
		return 0.2126 * r + 0.7152 * g + 0.0722 * b;
	};
	const backgroundOf = (element: Element): [number, number, number] => {
		const layers: [number, number, number, number][] = [];
		for (let e: Element | null = element; e; e = e.parentElement) {
			const c = rgba(getComputedStyle(e).backgroundColor);
			if (c[3] > 0) layers.push(c);
			if (c[3] === 1) break;
		}
		let base: [number, number, number] = [255, 255, 255];
		for (const layer of layers.reverse()) base = over(layer, base);
		return base;
	};
	const faded = (element: Element) => {
		for (let e: Element | null = element; e; e = e.parentElement) if (Number(getComputedStyle(e).opacity) < 1) return true;
		return false;
	};
	const sampled: string[] = [];
	const short: Shortfall[] = [];
	const root = document.querySelector(scope);
	if (!root) throw new Error(`nothing matches ${scope}`);
	const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
	for (let node = walker.nextNode(); node; node = walker.nextNode()) {
		const text = node.textContent?.trim() ?? '';
		const element = node.parentElement;
		if (!text || !element || element.closest('.visually-hidden, [hidden], svg')) continue;
		const box = element.getBoundingClientRect();
		const style = getComputedStyle(element);
		if (box.width === 0 || box.height === 0 || style.visibility !== 'visible' || faded(element)) continue;
		const fg = rgba(style.color);
		const bg = backgroundOf(element);
		const shown = over(fg, bg);
		const [hi, lo] = [luminance(shown), luminance(bg)].sort((a, b) => b - a);
		const ratio = (hi + 0.05) / (lo + 0.05);
		const size = parseFloat(style.fontSize);
		const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
		const needed = large ? 3 : 4.5;
		sampled.push(text);
		if (ratio < needed) short.push({ text: text.slice(0, 40), ratio: Math.round(ratio * 100) / 100, needed, color: style.color, background: `rgb(${bg.map(Math.round).join(' ')})` });
	}
	return { sampled, short };
}
