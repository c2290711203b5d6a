/**
 * The one shared tooltip: an element of class "orvanta-tip" with role
 * "tooltip", shown below (or above) the element under the pointer or focus.
 */
import { keyCapsOf } from './keys';

export interface TipOptions {
	text: string;
	keys?: string | null;
}

const SHOW_DELAY_MS = 450;
let tip: HTMLElement | null = null;
let timer: ReturnType<typeof setTimeout> | undefined;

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
	const rect = anchor.getBoundingClientRect();
	const own = el.getBoundingClientRect();
	let top = rect.bottom + 6;
	if (top + own.height > window.innerHeight - 4) top = rect.top - 6 - own.height;
	const left = Math.min(Math.max(4, rect.left + rect.width / 2 - own.width / 2), window.innerWidth - own.width - 4);
	el.style.top = `${Math.max(4, top)}px`;
	el.style.left = `${left}px`;
}

function hide(): void {
	clearTimeout(timer);
	if (tip) tip.hidden = true;
}

/** Svelte action: `use:tooltip={{ text, keys }}`. */
export function tooltip(node: HTMLElement, initial: TipOptions | string) {
	let options: TipOptions = typeof initial === 'string' ? { text: initial } : initial;
	const enter = () => {
		clearTimeout(timer);
		timer = setTimeout(() => show(node, options), SHOW_DELAY_MS);
	};
	node.addEventListener('pointerenter', enter);
	node.addEventListener('focusin', enter);
	node.addEventListener('pointerleave', hide);
	node.addEventListener('focusout', hide);
	node.addEventListener('pointerdown', hide);
	return {
		update(next: TipOptions | string) {
			options = typeof next === 'string' ? { text: next } : next;
		},
		destroy() {
			hide();
			node.removeEventListener('pointerenter', enter);
			node.removeEventListener('focusin', enter);
			node.removeEventListener('pointerleave', hide);
			node.removeEventListener('focusout', hide);
			node.removeEventListener('pointerdown', hide);
		}
	};
}
