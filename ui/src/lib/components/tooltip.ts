/**
 * The one shared tooltip: an element of class "orvanta-tip" with role
 * "tooltip", created on first use and placed beside the element under the
 * pointer or keyboard focus.
 */
import { keyCapsOf } from './keys';

export type TipSide = 'bottom' | 'top' | 'left' | 'right';

export interface TipOptions {
	text: string;
	keys?: string | null;
	side?: TipSide;
}

const SHOW_DELAY_MS = 450;
const GAP = 6;
const MARGIN = 4;
let tip: HTMLElement | null = null;
let timer: ReturnType<typeof setTimeout> | undefined;
// the element whose tip shows, and the element whose tip is about to show
let owner: HTMLElement | null = null;
let pending: HTMLElement | null = null;
// the element that gets the focus back from a closing popover: its focus shows no tip
let quiet: HTMLElement | null = null;

function element(): HTMLElement {
	if (!tip || !tip.isConnected) {
		tip = document.createElement('div');
		tip.className = 'orvanta-tip';
		tip.setAttribute('role', 'tooltip');
		tip.hidden = true;
		document.body.append(tip);
	}
	return tip;
}

const visible = () => !!tip && tip.isConnected && !tip.hidden;

/**
 * Whether the owner can still be seen where its tip points: attached, laid
 * out, and the topmost element at its centre (a dialog, menu or scrim that
 * came over it, or a scroll edge that hides it, ends its tip).
 */
function ownerShows(node: HTMLElement): boolean {
	if (!node.isConnected || node.closest('[inert]')) return false;
	const box = node.getBoundingClientRect();
	if (box.width === 0 && box.height === 0) return false;
	const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
	return !!hit && (node.contains(hit) || hit.contains(node));
}

// While a tip shows, every change of the page (an element going, a dialog or
// a screen coming) is checked once per frame against its owner, and scrolling,
// Escape, a press elsewhere and the window losing the focus end it.
let watching = false;
let frame = 0;
const observer = typeof MutationObserver === 'undefined' ? null : new MutationObserver(() => schedule());
function schedule(): void {
	if (frame) return;
	frame = requestAnimationFrame(() => {
		frame = 0;
		if (owner && !ownerShows(owner)) hide();
	});
}
const onKey = (event: KeyboardEvent) => {
	if (event.key === 'Escape') hide();
};
const onPress = (event: Event) => {
	if (owner && !owner.contains(event.target as Node)) hide();
};
// scrolling moves the owner away from its tip; scrolling elsewhere (a list
// following new messages) leaves it
const onScroll = (event: Event) => {
	const target = event.target;
	if (owner && (target === document || (target instanceof Node && target.contains(owner)))) hide();
};
const onVisibility = () => {
	if (document.hidden) hide();
};
function watch(on: boolean): void {
	if (on === watching) return;
	watching = on;
	const method = on ? 'addEventListener' : 'removeEventListener';
	document[method]('keydown', onKey as EventListener, true);
	document[method]('pointerdown', onPress, true);
	document[method]('scroll', onScroll, true);
	document[method]('visibilitychange', onVisibility);
	window[method]('blur', hide);
	window[method]('resize', hide);
	if (on) observer?.observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ['hidden', 'inert', 'open'] });
	else {
		observer?.disconnect();
		cancelAnimationFrame(frame);
		frame = 0;
	}
}

export interface Rect {
	left: number;
	top: number;
	width: number;
	height: number;
}

/**
 * Where a tip of `size` goes beside `anchor` on `side` inside a window of
 * `view`: 6 px away, centred along the side, flipped between below and above
 * when there is not enough room, and kept 4 px inside the window.
 */
export function placeTip(anchor: Rect, size: { width: number; height: number }, side: TipSide, view: { width: number; height: number }) {
	const right = anchor.left + anchor.width;
	const bottom = anchor.top + anchor.height;
	let left: number;
	let top: number;
	if (side === 'left' || side === 'right') {
		left = side === 'left' ? anchor.left - GAP - size.width : right + GAP;
		top = anchor.top + anchor.height / 2 - size.height / 2;
	} else {
		left = anchor.left + anchor.width / 2 - size.width / 2;
		const below = bottom + GAP;
		const above = anchor.top - GAP - size.height;
		if (side === 'bottom') top = below + size.height > view.height - MARGIN && above >= MARGIN ? above : below;
		else top = above < MARGIN && below + size.height <= view.height - MARGIN ? below : above;
	}
	left = Math.min(Math.max(MARGIN, left), view.width - size.width - MARGIN);
	top = Math.min(Math.max(MARGIN, top), view.height - size.height - MARGIN);
	return { left, top };
}

function show(anchor: HTMLElement, options: TipOptions): void {
	pending = null;
	if (!ownerShows(anchor)) {
		hide();
		return;
	}
	const el = element();
	el.replaceChildren(document.createTextNode(options.text));
	if (options.keys) {
		const caps = document.createElement('span');
		caps.className = 'keys';
		for (const key of keyCapsOf(options.keys)) {
			const kbd = document.createElement('kbd');
			kbd.textContent = key;
			caps.append(kbd);
		}
		el.append(caps);
	}
	el.hidden = false;
	const own = el.getBoundingClientRect();
	const { left, top } = placeTip(anchor.getBoundingClientRect(), own, options.side ?? 'bottom', {
		width: window.innerWidth,
		height: window.innerHeight
	});
	el.style.top = `${top}px`;
	el.style.left = `${left}px`;
	owner = anchor;
	watch(true);
}

function hide(): void {
	clearTimeout(timer);
	pending = null;
	owner = null;
	if (tip) tip.hidden = true;
	watch(false);
}

/** Hides the tooltip and cancels one that is about to show. */
export function hideTooltip(): void {
	hide();
}

/**
 * Gives the focus back to the element a popover (menu, picker, dialog) was
 * opened from. The tooltip is hidden and stays hidden: the returning focus is
 * not a new visit of the element, so it shows no tip even when it counts as
 * keyboard focus.
 */
export function returnFocus(element: HTMLElement | null | undefined): void {
	hide();
	if (!element?.isConnected) return;
	quiet = element;
	try {
		element.focus();
	} finally {
		quiet = null;
	}
}

/** Svelte action: `use:tooltip={{ text, keys, side }}`. */
export function tooltip(node: HTMLElement, initial: TipOptions | string) {
	let options: TipOptions = typeof initial === 'string' ? { text: initial } : initial;
	// set from the first pointer movement over the element until the pointer
	// leaves it: one visit shows the tip at most once, so a press (which hides
	// it) keeps it away until the pointer leaves and comes back. The tip waits
	// for a real movement: an element that comes to lie under a resting pointer
	// (a closing dialog uncovering it) shows none.
	let visiting = false;
	const move = () => {
		if (visiting) return;
		visiting = true;
		clearTimeout(timer);
		// at once when a tooltip is already showing
		if (visible()) show(node, options);
		else {
			pending = node;
			timer = setTimeout(() => show(node, options), SHOW_DELAY_MS);
		}
	};
	const leave = () => {
		visiting = false;
		hide();
	};
	const focus = (event: FocusEvent) => {
		// keyboard focus shows the tip at once
		const target = event.target as HTMLElement;
		if (quiet && node.contains(quiet)) return;
		if (target.matches?.(':focus-visible')) {
			clearTimeout(timer);
			show(node, options);
		}
	};
	node.addEventListener('pointermove', move);
	node.addEventListener('focusin', focus);
	node.addEventListener('pointerleave', leave);
	node.addEventListener('focusout', hide);
	node.addEventListener('pointerdown', hide);
	return {
		update(next: TipOptions | string) {
			options = typeof next === 'string' ? { text: next } : next;
			// a showing tip follows its text (a language switch, a changed reason)
			if (owner === node && visible()) show(node, options);
		},
		destroy() {
			// the tip goes with its element; another element's tip stays
			if (owner === node || pending === node) hide();
			node.removeEventListener('pointermove', move);
			node.removeEventListener('focusin', focus);
			node.removeEventListener('pointerleave', leave);
			node.removeEventListener('focusout', hide);
			node.removeEventListener('pointerdown', hide);
		}
	};
}
