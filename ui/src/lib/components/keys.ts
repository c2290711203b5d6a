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

/** The key caps of a shortcut text such as "Mod+K" or "Alt+ArrowDown". */
export function keyCapsOf(keys: string): string[] {
	return keys.split('+').map((key) => (NAMED[key] ? translate(NAMED[key]) : (SYMBOLS[key] ?? key)));
}
