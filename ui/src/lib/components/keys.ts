import { translate } from '$lib/i18n';

const NAMED: Record<string, string> = {
	Mod: 'keys.mod',
	Shift: 'keys.shift',
	Alt: 'keys.alt',
	Enter: 'keys.enter',
	Escape: 'keys.escape',
	Space: 'keys.space'
};
const SYMBOLS: Record<string, string> = { ArrowUp: '↑', ArrowDown: '↓', ArrowLeft: '←', ArrowRight: '→' };
/** A Mac-type platform shows its own modifier symbols. */
const MAC_SYMBOLS: Record<string, string> = { Mod: '⌘', Ctrl: '⌃', Shift: '⇧', Alt: '⌥', Enter: '↩', Escape: 'esc' };

const macLike = typeof navigator !== 'undefined' && /Mac|iPhone|iPad/.test(navigator.platform ?? '');

/** The key cap of one part of a combination. */
export function keyCap(key: string, mac = macLike): string {
	if (mac && MAC_SYMBOLS[key]) return MAC_SYMBOLS[key];
	if (NAMED[key]) return translate(NAMED[key]);
	if (SYMBOLS[key]) return SYMBOLS[key];
	if ([...key].length === 1) return key.toUpperCase();
	if (key.startsWith('Numpad')) return `Num ${key.slice('Numpad'.length)}`;
	return key;
}

/** The key caps of a shortcut text such as "Mod+K" or "Alt+ArrowDown". */
export function keyCapsOf(keys: string, mac = macLike): string[] {
	return keys.split('+').map((key) => keyCap(key, mac));
}
