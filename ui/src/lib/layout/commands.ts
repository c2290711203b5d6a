/**
 * The keyboard commands the window's bars offer: their built-in keys, the
 * bindings in force (the "keymap" settings section), matching a key press
 * against a combination, and the window-wide key handling for the commands
 * whose actions exist on the page.
 */
import { hasPermission, Permission } from '$lib/bridge/constants';
import type { IconName } from '$lib/components/icons';

/** Built-in key combinations by command id. */
export const DEFAULT_KEYS: Readonly<Record<string, string>> = {
	palette: 'Mod+K',
	browser: 'Mod+0',
	'add-instance': 'Mod+Shift+N',
	'next-instance': 'Mod+PageDown',
	'prev-instance': 'Mod+PageUp',
	...Object.fromEntries(Array.from({ length: 9 }, (_, i) => [`instance-${i + 1}`, `Mod+${i + 1}`])),
	inspector: 'Mod+I',
	prev: 'Alt+ArrowUp',
	next: 'Alt+ArrowDown',
	settings: 'Mod+,',
	admin: 'Mod+Shift+,',
	theme: 'Mod+Shift+L',
	'push-to-talk': 'V',
	'voice-mute': 'Mod+Shift+M',
	'voice-deafen': 'Mod+Shift+D'
};

export type Binding = [string | null, string | null];

/** The stored bindings; entries that are not a pair of texts-or-nulls are ignored. */
export function readBindings(section: unknown): Record<string, Binding> {
	const raw = (section as { bindings?: unknown } | null | undefined)?.bindings;
	if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return {};
	const valid = (v: unknown) => v === null || typeof v === 'string';
	const out: Record<string, Binding> = {};
	for (const [id, pair] of Object.entries(raw)) {
		if (Array.isArray(pair) && pair.length === 2 && valid(pair[0]) && valid(pair[1])) out[id] = [pair[0], pair[1]];
	}
	return out;
}

/** The pair in force: the stored one, else [built-in keys or null, null]. */
export function bindingOf(bindings: Record<string, Binding>, id: string): Binding {
	return bindings[id] ?? [DEFAULT_KEYS[id] ?? null, null];
}

/** What a key press carries for matching. */
export interface KeyPress {
	key: string;
	code: string;
	ctrlKey: boolean;
	metaKey: boolean;
	altKey: boolean;
	shiftKey: boolean;
}

const CODE_CHARS: Record<string, string> = {
	Comma: ',',
	Period: '.',
	Minus: '-',
	Equal: '=',
	Slash: '/',
	Semicolon: ';',
	Quote: "'",
	BracketLeft: '[',
	BracketRight: ']',
	Backslash: '\\',
	Backquote: '`'
};

/** The key named by a physical key code: a letter, a digit, a punctuation character or the code itself. */
export function codeKey(code: string): string {
	const m = /^(?:Key([A-Z])|Digit([0-9]))$/.exec(code);
	if (m) return m[1] ?? m[2];
	return CODE_CHARS[code] ?? code;
}

/**
 * Whether a key press is the combination ("Mod+Shift+M"): the modifiers must
 * be down exactly as named ("Mod" is Control, Command on a Mac-type platform,
 * where "Ctrl" names Control), and the key equals the press's key value or the
 * key of its physical key, without regard to case.
 */
export function matchesKeys(event: KeyPress, combination: string, mac = false): boolean {
	const parts = combination.split('+');
	// "Mod+Shift++" is not a form in use; a trailing "+" would leave an empty key
	const key = parts.pop();
	if (!key) return false;
	const has = (name: string) => parts.includes(name);
	const mod = mac ? event.metaKey : event.ctrlKey;
	if (mod !== has('Mod')) return false;
	if (mac ? event.ctrlKey !== has('Ctrl') : event.metaKey) return false;
	if (event.altKey !== has('Alt') || event.shiftKey !== has('Shift')) return false;
	const wanted = key.toLowerCase();
	if (event.key.toLowerCase() === wanted) return true;
	if (codeKey(event.code).toLowerCase() === wanted) return true;
	return (wanted === ',' || wanted === '.') && CODE_CHARS[event.code] === wanted;
}

/** Administration pages in their order, each offered for any of its server-level permissions. */
export const ADMIN_PAGES: readonly { id: string; flags: number[] }[] = [
	{ id: 'server', flags: [Permission.MANAGE_SERVER] },
	{ id: 'uploads', flags: [Permission.MANAGE_SERVER] },
	{ id: 'emojis', flags: [Permission.MANAGE_EMOJIS] },
	{ id: 'sounds', flags: [Permission.MANAGE_SERVER] },
	{ id: 'members', flags: [Permission.KICK_MEMBERS, Permission.BAN_MEMBERS, Permission.MANAGE_ROLES] },
	{ id: 'roles', flags: [Permission.MANAGE_ROLES] },
	{ id: 'invites', flags: [Permission.CREATE_INVITES, Permission.MANAGE_INVITES] },
	{ id: 'files', flags: [Permission.MANAGE_FILES] },
	{ id: 'bots', flags: [Permission.MANAGE_BOTS] }
];

/** The administration pages the user may open; none while no usable instance is open. */
export function adminPages(permissions: number | null): string[] {
	if (permissions === null) return [];
	return ADMIN_PAGES.filter((page) => page.flags.some((flag) => hasPermission(permissions, flag))).map((page) => page.id);
}

/** Headings of the keymap page, in their order there. */
export const GROUPS = ['general', 'navigation', 'voice', 'manage'] as const;
export type Group = (typeof GROUPS)[number];

/** One command as the key handling uses it. */
export interface Command {
	id: string;
	/** Why it cannot run now (shown instead of running it), or null. */
	reason: string | null;
	run: () => void;
	/** For hold-down commands: the action when the key is let go. */
	release?: () => void;
	/** Present when the command may be bound as a system-wide shortcut. */
	global?: { focus: boolean };
}

/** One entry of the command table as the palette, menus and the keymap page show it. */
export interface TableCommand extends Command {
	label: string;
	/** The name on the keymap page when it differs from the label. */
	keymapLabel?: string;
	icon: IconName;
	group: Group;
	defaultKeys: string | null;
	keys: string | null;
	altKeys: string | null;
	/** Not offered in the palette. */
	hidden?: boolean;
}

/** Whether the focus is in a field that takes typed characters. */
export function typingTarget(target: EventTarget | null): boolean {
	const el = target as HTMLElement | null;
	if (!el || typeof el.tagName !== 'string') return false;
	return el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.tagName === 'SELECT' || el.isContentEditable;
}

/**
 * Whether a combination would also be produced by typing: a single key without
 * modifiers, or Shift with a key that types a character (Shift+V is a capital V).
 */
export function typesText(combination: string): boolean {
	const parts = combination.split('+');
	const key = parts.pop() ?? '';
	if (parts.length === 0) return true;
	return parts.length === 1 && parts[0] === 'Shift' && ([...key].length === 1 || key === 'Space');
}

/** The key part of a combination against the key of a press, ignoring modifiers. */
function sameKey(event: Pick<KeyPress, 'key' | 'code'>, key: string): boolean {
	const wanted = key.toLowerCase();
	return event.key.toLowerCase() === wanted || codeKey(event.code).toLowerCase() === wanted;
}

/** A hold-down command whose key is down: the key (lower case) and its release action. */
export interface Held {
	key: string;
	release: () => void;
}

/**
 * Runs the first command without a reason whose primary or secondary binding
 * matches the press; a combination that typing produces does not match while
 * typing. A hold-down command runs once per hold: key repeats and a second
 * press while held are taken but do nothing. Returns whether a command took
 * the press.
 */
export function dispatchKey(
	event: KeyPress & { target: EventTarget | null; repeat?: boolean },
	commands: readonly Command[],
	bindings: Record<string, Binding>,
	mac = false,
	held: Map<string, Held> = new Map()
): boolean {
	const typing = typingTarget(event.target);
	for (const command of commands) {
		if (command.reason !== null) continue;
		const hit = bindingOf(bindings, command.id).find(
			(combination) => combination !== null && !(typing && typesText(combination)) && matchesKeys(event, combination, mac)
		);
		if (!hit) continue;
		if (command.release) {
			if (event.repeat || held.has(command.id)) return true;
			held.set(command.id, { key: hit.split('+').pop()!.toLowerCase(), release: command.release });
		}
		command.run();
		return true;
	}
	return false;
}

/** Releases every held command whose key the release event lets go. */
export function releaseKey(event: Pick<KeyPress, 'key' | 'code'>, held: Map<string, Held>): void {
	for (const [id, entry] of [...held]) {
		if (sameKey(event, entry.key) || event.key.toLowerCase() === entry.key) {
			held.delete(id);
			entry.release();
		}
	}
}

/** Releases every held command (the window lost the focus). */
export function releaseAll(held: Map<string, Held>): void {
	const entries = [...held.values()];
	held.clear();
	for (const entry of entries) entry.release();
}

/**
 * A system-wide shortcut reported by the backend: the global command with that
 * id runs on press (after bringing the window to the front when it asks for
 * that) and is released on release. Unknown ids and commands with a reason
 * are ignored.
 */
export async function runGlobal(
	id: string,
	pressed: boolean,
	commands: readonly Command[],
	held: Map<string, Held>,
	show: () => Promise<unknown>
): Promise<void> {
	const command = commands.find((c) => c.id === id && c.global);
	if (!command) return;
	if (!pressed) {
		const entry = held.get(id);
		if (entry) {
			held.delete(id);
			entry.release();
		}
		return;
	}
	if (command.reason !== null) return;
	if (command.release) {
		if (held.has(id)) return;
		held.set(id, { key: `global:${id}`, release: command.release });
	}
	if (command.global?.focus) {
		try {
			await show();
		} catch {
			// the command still runs in a window that stayed behind
		}
	}
	command.run();
}
