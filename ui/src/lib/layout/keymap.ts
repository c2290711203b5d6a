/**
 * Rebinding keys: the normalised text of a combination, turning a recorded key
 * press into an in-window or a global combination, the presses a recording
 * refuses, and the writes of the "keymap" settings section with the move of a
 * combination away from the action that held it.
 */
import { bindingOf, codeKey, DEFAULT_KEYS, typesText, type Binding, type KeyPress } from './commands';

const MODIFIERS = ['Mod', 'Ctrl', 'Alt', 'Shift'] as const;
const GLOBAL_MODIFIERS = ['Ctrl', 'Alt', 'Shift', 'Super'] as const;

/** Physical keys that only modify; pressed alone they make no combination. */
const MODIFIER_CODES = /^(Shift|Control|Alt|Meta|OS)(Left|Right)?$|^(AltGraph|CapsLock|Fn)$/;
const MODIFIER_KEYS = new Set(['Shift', 'Control', 'Alt', 'Meta', 'OS', 'AltGraph']);


/**
 * The normalised form of an in-window combination: modifiers in the order
 * Mod, Ctrl, Alt, Shift and a one-character key in upper case; null for a
 * text without a key.
 */
export function normaliseKeys(combination: string | null | undefined): string | null {
	if (!combination) return null;
	const parts = combination.split('+');
	const key = parts.pop();
	if (!key) return null;
	const named = parts.map((p) => p.toLowerCase());
	const mods = MODIFIERS.filter((m) => named.includes(m.toLowerCase()));
	return [...mods, [...key].length === 1 ? key.toUpperCase() : key].join('+');
}

const isModifierPress = (event: Pick<KeyPress, 'key' | 'code'>) => MODIFIER_CODES.test(event.code) || MODIFIER_KEYS.has(event.key);

/** The key name of a press as bindings write it. */
export function keyName(event: Pick<KeyPress, 'key' | 'code'>): string {
	const letter = /^Key([A-Z])$/.exec(event.code);
	if (letter && [...event.key].length === 1 && /\p{L}/u.test(event.key)) return event.key.toUpperCase();
	if (/^(Key|Digit)./.test(event.code)) return event.code.slice(-1);
	return codeKey(event.code);
}

/** The in-window combination of a press; null for a modifier pressed alone. */
export function comboFromEvent(event: KeyPress, mac = false): string | null {
	if (isModifierPress(event)) return null;
	const mods: string[] = [];
	if (mac ? event.metaKey : event.ctrlKey) mods.push('Mod');
	if (mac && event.ctrlKey) mods.push('Ctrl');
	if (event.altKey) mods.push('Alt');
	if (event.shiftKey) mods.push('Shift');
	return [...mods, keyName(event)].join('+');
}

/** The global combination of a press ("Ctrl+Shift+KeyM"); null for a modifier pressed alone. */
export function globalComboFromEvent(event: KeyPress): string | null {
	if (isModifierPress(event)) return null;
	const held = { Ctrl: event.ctrlKey, Alt: event.altKey, Shift: event.shiftKey, Super: event.metaKey };
	return [...GLOBAL_MODIFIERS.filter((m) => held[m]), event.code].join('+');
}

const NEEDS_MODIFIER = new Set(['Escape', 'Tab', 'Enter', 'Space', 'Backspace', 'Delete', 'ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'Home', 'End']);
const GLOBAL_NEEDS_MODIFIER = /^(Key.|Digit.|Space|Enter|Tab|Backspace|Minus|Equal|Comma|Period|Slash|Semicolon|Quote|BracketLeft|BracketRight|Backslash|Backquote)$/;

/**
 * Why a recorded in-window combination is refused (the translation key of the
 * note), or null when it is taken. Keys that operate the page need a
 * modifier; Shift alone with a typing key would fire while the user writes a
 * capital letter, so it is refused too.
 */
export function refusal(combination: string): string | null {
	const parts = combination.split('+');
	const key = parts[parts.length - 1];
	if (parts.length === 1 && NEEDS_MODIFIER.has(key)) return 'settings.keymap.needsModifier';
	if (parts.length > 1 && typesText(combination)) return 'settings.keymap.shiftTypes';
	return null;
}

/** Why a recorded global combination is refused, or null. */
export function globalRefusal(combination: string): string | null {
	return !combination.includes('+') && GLOBAL_NEEDS_MODIFIER.test(combination) ? 'settings.keymap.needsModifierGlobal' : null;
}

/** The parts of a global combination as shown: Ctrl as the Mod key cap, keys without "Key" or "Digit". */
export function globalParts(combination: string, windows: boolean): string[] {
	return combination.split('+').map((part) => {
		if (part === 'Ctrl') return 'Mod';
		if (part === 'Super') return windows ? 'Win' : 'Super';
		return part.replace(/^(Key|Digit)(?=.)/, '');
	});
}

/** One change of a binding slot. */
export interface BindingChange {
	id: string;
	slot: 0 | 1;
	keys: string | null;
}

const defaultPair = (id: string): Binding => [normaliseKeys(DEFAULT_KEYS[id]), null];

/**
 * The stored bindings after the changes: each change sets one slot of the
 * action's pair in force; a pair equal to the default is not stored.
 */
export function applyChanges(stored: Record<string, Binding>, changes: readonly BindingChange[]): Record<string, Binding> {
	const next: Record<string, Binding> = { ...stored };
	for (const change of changes) {
		const pair: Binding = [...bindingOf(next, change.id)];
		pair[change.slot] = normaliseKeys(change.keys);
		const fallback = defaultPair(change.id);
		if (pair[0] === fallback[0] && pair[1] === fallback[1]) delete next[change.id];
		else next[change.id] = pair;
	}
	return next;
}

/**
 * The changes that put a combination on (id, slot): the slot itself, and
 * every other slot, of any action in list order, whose pair in force holds
 * the same combination, cleared in the same write. `movedFrom` names the
 * first other action that lost it.
 */
export function assignment(
	stored: Record<string, Binding>,
	ids: readonly string[],
	id: string,
	slot: 0 | 1,
	combination: string
): { changes: BindingChange[]; movedFrom: string | null } {
	const wanted = normaliseKeys(combination);
	const changes: BindingChange[] = [];
	let movedFrom: string | null = null;
	for (const other of ids) {
		const pair = bindingOf(stored, other);
		for (const s of [0, 1] as const) {
			if (other === id && s === slot) continue;
			if (pair[s] !== null && normaliseKeys(pair[s]) === wanted) {
				changes.push({ id: other, slot: s, keys: null });
				if (other !== id && movedFrom === null) movedFrom = other;
			}
		}
	}
	changes.push({ id, slot, keys: wanted });
	return { changes, movedFrom };
}
