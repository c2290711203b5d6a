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
}

function hide(): void {
	clearTimeout(timer);
	if (tip) tip.hidden = true;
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
		else timer = setTimeout(() => show(node, options), SHOW_DELAY_MS);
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
		},
		destroy() {
			hide();
			node.removeEventListener('pointermove', move);
			node.removeEventListener('focusin', focus);
			node.removeEventListener('pointerleave', leave);
			node.removeEventListener('focusout', hide);
			node.removeEventListener('pointerdown', hide);
		}
	};
}
