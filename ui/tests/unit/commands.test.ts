import { describe, expect, it } from 'vitest';
import { adminPages, bindingOf, dispatchKey, matchesKeys, readBindings, type Command, type KeyPress } from '../../src/lib/layout/commands';
import { Permission } from '../../src/lib/bridge/constants';
import { keyCapsOf } from '../../src/lib/components/keys';

const press = (key: string, code: string, mods: Partial<KeyPress> = {}): KeyPress => ({
	key,
	code,
	ctrlKey: false,
	metaKey: false,
	altKey: false,
	shiftKey: false,
	...mods
});

describe('key combinations', () => {
	it.each([
		['Mod+K', press('k', 'KeyK', { ctrlKey: true }), true],
		['Mod+K without Control', press('k', 'KeyK'), false],
		['Mod+K with Shift too', press('K', 'KeyK', { ctrlKey: true, shiftKey: true }), false],
		// Shift turns "," into "<" on many layouts: the physical key decides
		['Mod+Shift+,', press('<', 'Comma', { ctrlKey: true, shiftKey: true }), true],
		['Mod+Shift+L', press('L', 'KeyL', { ctrlKey: true, shiftKey: true }), true],
		['Alt+ArrowDown', press('ArrowDown', 'ArrowDown', { altKey: true }), true],
		['Mod+0', press('0', 'Digit0', { ctrlKey: true }), true],
		// the other platform's command key must not be down
		['Mod+PageDown', press('PageDown', 'PageDown', { ctrlKey: true, metaKey: true }), false]
	])('%s', (combination, event, expected) => {
		expect(matchesKeys(event, combination.replace(/ .*/, ''))).toBe(expected);
	});

	it('on a Mac-type platform "Mod" is Command and "Ctrl" is Control', () => {
		expect(matchesKeys(press('k', 'KeyK', { metaKey: true }), 'Mod+K', true)).toBe(true);
		expect(matchesKeys(press('k', 'KeyK', { ctrlKey: true }), 'Mod+K', true)).toBe(false);
		expect(matchesKeys(press('k', 'KeyK', { ctrlKey: true }), 'Ctrl+K', true)).toBe(true);
	});
});

describe('bindings in force', () => {
	it('stored pairs replace the built-in keys; malformed entries are ignored', () => {
		const bindings = readBindings({ bindings: { palette: ['Mod+P', null], browser: ['Mod+0'], theme: [1, null], inspector: [null, 'Alt+I'] } });
		expect(Object.keys(bindings)).toEqual(['palette', 'inspector']);
		expect(bindingOf(bindings, 'palette')).toEqual(['Mod+P', null]);
		expect(bindingOf(bindings, 'browser')).toEqual(['Mod+0', null]);
		expect(bindingOf(bindings, 'inspector')).toEqual([null, 'Alt+I']);
		expect(bindingOf(bindings, 'profile')).toEqual([null, null]);
		expect(readBindings(undefined)).toEqual({});
		expect(readBindings({ bindings: [] })).toEqual({});
	});
});

describe('window key handling', () => {
	function table(reasons: Record<string, string | null> = {}) {
		const ran: string[] = [];
		const commands: Command[] = ['browser', 'next-instance', 'instance-1', 'push-to-talk'].map((id) => ({
			id,
			reason: reasons[id] ?? null,
			run: () => void ran.push(id)
		}));
		return { ran, commands };
	}
	const input = { tagName: 'INPUT', isContentEditable: false } as unknown as EventTarget;

	it('runs the first matching command; a secondary binding runs it too', () => {
		const { ran, commands } = table();
		expect(dispatchKey({ ...press('1', 'Digit1', { ctrlKey: true }), target: null }, commands, {})).toBe(true);
		expect(dispatchKey({ ...press('b', 'KeyB', { altKey: true }), target: null }, commands, { browser: ['Mod+0', 'Alt+B'] })).toBe(true);
		expect(ran).toEqual(['instance-1', 'browser']);
	});

	it('a command with a reason never runs', () => {
		const { ran, commands } = table({ 'next-instance': 'only one' });
		expect(dispatchKey({ ...press('PageDown', 'PageDown', { ctrlKey: true }), target: null }, commands, {})).toBe(false);
		expect(ran).toEqual([]);
	});

	it('a single key without modifiers does not fire while typing; one with a modifier does', () => {
		const { ran, commands } = table();
		expect(dispatchKey({ ...press('v', 'KeyV'), target: input }, commands, {})).toBe(false);
		expect(dispatchKey({ ...press('0', 'Digit0', { ctrlKey: true }), target: input }, commands, {})).toBe(true);
		expect(dispatchKey({ ...press('v', 'KeyV'), target: null }, commands, {})).toBe(true);
		expect(ran).toEqual(['browser', 'push-to-talk']);
	});
});

describe('administration pages', () => {
	it.each([
		['no usable instance', null, []],
		['no administrative permission', Permission.SEND_MESSAGES, []],
		['any one flag of a page is enough', Permission.BAN_MEMBERS | Permission.CREATE_INVITES, ['members', 'invites']],
		['everything for an owner or administrator (all bits)', 0x3fffff, ['server', 'uploads', 'emojis', 'sounds', 'members', 'roles', 'invites', 'files', 'bots']]
	])('%s', (_, permissions, pages) => {
		expect(adminPages(permissions)).toEqual(pages);
	});
});

describe('key caps', () => {
	it.each([
		['Alt+ArrowDown', false, ['Alt', '↓']],
		['Mod+k', false, [expect.stringMatching(/^(Strg|Ctrl)$/), 'K']],
		['Mod+Numpad1', true, ['⌘', 'Num 1']],
		['Ctrl+Alt+Shift+Enter', true, ['⌃', '⌥', '⇧', '↩']],
		['Escape', true, ['esc']],
		['Mod+PageDown', true, ['⌘', 'PageDown']]
	])('%s (Mac-type: %s)', (combination, mac, caps) => {
		expect(keyCapsOf(combination, mac)).toEqual(caps);
	});
});
