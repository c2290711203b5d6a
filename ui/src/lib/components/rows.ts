/**
 * Long lists (a server's members) draw their rows as the user scrolls to
 * them: the first `ROWS_STEP` at once, then as many more whenever the end of
 * the drawn rows comes within a screen of the visible part of the list.
 * Counts and filters still cover the whole list.
 */

export const ROWS_STEP = 100;

/** The nearest ancestor that scrolls, or null for the page itself. */
function scroller(element: HTMLElement): HTMLElement | null {
	for (let at = element.parentElement; at; at = at.parentElement) {
		const { overflowY } = getComputedStyle(at);
		if (overflowY === 'auto' || overflowY === 'scroll') return at;
	}
	return null;
}

/**
 * Action for an empty element placed after the drawn rows: calls `more`
 * while it is within a screen of the visible part of its scrolling
 * container; once the rows `more` adds are drawn it looks again.
 */
export function nearEnd(element: HTMLElement, more: () => void) {
	let call = more;
	let frame = 0;
	const watch = new IntersectionObserver(
		(seen) => {
			if (!seen.some((entry) => entry.isIntersecting)) return;
			call();
			cancelAnimationFrame(frame);
			frame = requestAnimationFrame(() => {
				watch.unobserve(element);
				watch.observe(element);
			});
		},
		{ root: scroller(element), rootMargin: '100% 0px' }
	);
	watch.observe(element);
	return {
		update(next: () => void) {
			call = next;
		},
		destroy() {
			cancelAnimationFrame(frame);
			watch.disconnect();
		}
	};
}
