/** The screen reader's live regions, one for each politeness. */
const regions = new Map<string, HTMLElement>();

/** Reads a text out through a visually hidden live region; a repeated text is read again. */
export function announce(text: string, politeness: 'polite' | 'assertive' = 'polite'): void {
	let region = regions.get(politeness);
	if (!region || !region.isConnected) {
		region = document.createElement('div');
		region.className = 'visually-hidden';
		region.setAttribute('aria-live', politeness);
		region.setAttribute('aria-atomic', 'true');
		region.dataset.announcer = politeness;
		document.body.append(region);
		regions.set(politeness, region);
	}
	const target = region;
	target.textContent = '';
	setTimeout(() => {
		target.textContent = text;
	}, 100);
}
