import { describe, expect, it } from 'vitest';
import { dispatchKey, releaseAll, releaseKey, runGlobal, typesText, type Command, type Held, type KeyPress } from '../../src/lib/layout/commands';
import {
	applyChanges,
	assignment,
	comboFromEvent,
	globalComboFromEvent,
	globalParts,
	globalRefusal,
	normaliseKeys,
	refusal
} from '../../src/lib/layout/keymap';

const press = (key: string, code: string, mods: Partial<KeyPress> = {}): KeyPress => ({
	key,
	code,
	ctrlKey: false,
	metaKey: false,
	altKey: false,
	shiftKey: false,
	...mods
});

describe('combination texts', () => {
	it.each([
		['Shift+Mod+k', 'Mod+Shift+K'],
		['Alt+Ctrl+Mod+ä', 'Mod+Ctrl+Alt+Ä'],
		['Alt+ArrowUp', 'Alt+ArrowUp'],
		['Mod+,', 'Mod+,'],
		['Mod+', null],
		['', null]
	])('%s normalises to %s', (text, normal) => {
		expect(normaliseKeys(text)).toBe(normal);
	});

	it.each([
		['a letter by the character it types (German Y on the Z key)', press('y', 'KeyZ', { ctrlKey: true }), 'Mod+Y', 'Ctrl+KeyZ'],
		['a digit by its key, not the shifted character', press('!', 'Digit1', { ctrlKey: true, shiftKey: true }), 'Mod+Shift+1', 'Ctrl+Shift+Digit1'],
		['punctuation by its key', press(';', 'Comma', { ctrlKey: true, shiftKey: true }), 'Mod+Shift+,', 'Ctrl+Shift+Comma'],
		['a named key', press('PageDown', 'PageDown', { altKey: true }), 'Alt+PageDown', 'Alt+PageDown'],
		['a function key without modifiers', press('F5', 'F5'), 'F5', 'F5'],
		['the system key is Super globally', press('m', 'KeyM', { metaKey: true, ctrlKey: true }), 'Mod+M', 'Ctrl+Super+KeyM'],
		['a modifier alone is nothing', press('Shift', 'ShiftLeft', { shiftKey: true }), null, null],
		['Control alone is nothing', press('Control', 'ControlRight', { ctrlKey: true }), null, null]
	])('%s', (_, event, inWindow, global) => {
		expect(comboFromEvent(event)).toBe(inWindow);
		expect(globalComboFromEvent(event)).toBe(global);
	});

	it('on a Mac-type platform Command records as Mod and Control as Ctrl', () => {
		expect(comboFromEvent(press('k', 'KeyK', { metaKey: true, ctrlKey: true }), true)).toBe('Mod+Ctrl+K');
	});

	it('global parts show Ctrl as the Mod key cap, Super by platform, keys without their prefix', () => {
		expect(globalParts('Ctrl+Shift+KeyM', false)).toEqual(['Mod', 'Shift', 'M']);
		expect(globalParts('Super+Digit1', true)).toEqual(['Win', '1']);
		expect(globalParts('Super+F5', false)).toEqual(['Super', 'F5']);
	});
});

describe('refused recordings', () => {
	it.each([
		['Escape', 'settings.keymap.needsModifier'],
		['ArrowUp', 'settings.keymap.needsModifier'],
		['Space', 'settings.keymap.needsModifier'],
		['V', null],
		['F5', null],
		['Alt+Enter', null],
		// Shift with a typing key fires while someone writes a capital letter
		['Shift+V', 'settings.keymap.shiftTypes'],
		['Shift+1', 'settings.keymap.shiftTypes'],
		['Shift+Space', 'settings.keymap.shiftTypes'],
		['Shift+F5', null],
		['Shift+ArrowDown', null],
		['Mod+Shift+V', null]
	])('in-window %s', (combination, note) => {
		expect(refusal(combination)).toBe(note);
	});

	it.each([
		['KeyV', 'settings.keymap.needsModifierGlobal'],
		['Digit1', 'settings.keymap.needsModifierGlobal'],
		['Backquote', 'settings.keymap.needsModifierGlobal'],
		['F5', null],
		['Shift+KeyV', null],
		['Super+KeyV', null]
	])('global %s', (combination, note) => {
		expect(globalRefusal(combination)).toBe(note);
	});

	it('what typing produces never matches while typing', () => {
		expect(['V', 'Shift+V', 'Shift+Space', 'Shift+,'].every(typesText)).toBe(true);
		expect(['Mod+V', 'Shift+F5', 'Alt+V', 'F5'].map(typesText)).toEqual([false, false, false, true]);
	});
});

describe('binding writes', () => {
	const ids = ['palette', 'browser', 'inspector', 'profile', 'voice-mute'];

	it('moving Mod+K to voice-mute clears it from palette in the same write; resetting palette brings it back on both', () => {
		const { changes, movedFrom } = assignment({}, ids, 'voice-mute', 0, 'mod+k');
		expect(movedFrom).toBe('palette');
		expect(changes).toEqual([
			{ id: 'palette', slot: 0, keys: null },
			{ id: 'voice-mute', slot: 0, keys: 'Mod+K' }
		]);
		const stored = applyChanges({}, changes);
		expect(stored).toEqual({ palette: [null, null], 'voice-mute': ['Mod+K', null] });
		const { palette: _, ...reset } = stored;
		// the user resolves the conflict: both hold Mod+K again
		expect(assignment(reset, ids, 'browser', 1, 'Mod+K').changes).toEqual([
			{ id: 'palette', slot: 0, keys: null },
			{ id: 'voice-mute', slot: 0, keys: null },
			{ id: 'browser', slot: 1, keys: 'Mod+K' }
		]);
	});

	it('moving within one action names no other action', () => {
		const { changes, movedFrom } = assignment({}, ids, 'palette', 1, 'Mod+K');
		expect(movedFrom).toBeNull();
		expect(applyChanges({}, changes)).toEqual({ palette: [null, 'Mod+K'] });
	});

	it('a pair back at its default is not stored; anything else is', () => {
		const stored = applyChanges({}, [{ id: 'inspector', slot: 1, keys: 'alt+i' }]);
		expect(stored).toEqual({ inspector: ['Mod+I', 'Alt+I'] });
		expect(applyChanges(stored, [{ id: 'inspector', slot: 1, keys: null }])).toEqual({});
		// an action without built-in keys
		expect(applyChanges({}, [{ id: 'profile', slot: 0, keys: 'Mod+P' }])).toEqual({ profile: ['Mod+P', null] });
		expect(applyChanges({ profile: ['Mod+P', null] }, [{ id: 'profile', slot: 0, keys: null }])).toEqual({});
		// the default written in another order is still the default
		expect(applyChanges({ settings: ['Alt+S', null] }, [{ id: 'settings', slot: 0, keys: 'Mod+,' }])).toEqual({});
	});
});

describe('hold-down commands', () => {
	function pushToTalk(reason: string | null = null) {
		const log: string[] = [];
		const command: Command = {
			id: 'push-to-talk',
			reason,
			global: { focus: false },
			run: () => void log.push('press'),
			release: () => void log.push('release')
		};
		const palette: Command = { id: 'palette', reason: null, global: { focus: true }, run: () => void log.push('palette') };
		return { log, commands: [palette, command], held: new Map<string, Held>() };
	}
	const v = (mods: Partial<KeyPress & { repeat: boolean; target: EventTarget | null }> = {}) => ({ ...press('v', 'KeyV'), target: null, ...mods });

	it('one press per hold: repeats are taken but do nothing; the release lets go once', () => {
		const { log, commands, held } = pushToTalk();
		expect(dispatchKey(v(), commands, {}, false, held)).toBe(true);
		expect(dispatchKey(v({ repeat: true }), commands, {}, false, held)).toBe(true);
		expect(dispatchKey(v(), commands, {}, false, held)).toBe(true);
		releaseKey(press('V', 'KeyV'), held);
		releaseKey(press('v', 'KeyV'), held);
		expect(log).toEqual(['press', 'release']);
	});

	it('typing V into a field does nothing; losing the window focus releases', () => {
		const { log, commands, held } = pushToTalk();
		const field = { tagName: 'TEXTAREA', isContentEditable: false } as unknown as EventTarget;
		expect(dispatchKey(v({ target: field }), commands, {}, false, held)).toBe(false);
		dispatchKey(v(), commands, {}, false, held);
		releaseAll(held);
		releaseAll(held);
		expect(log).toEqual(['press', 'release']);
	});

	it('a released key of another command releases nothing', () => {
		const { log, commands, held } = pushToTalk();
		dispatchKey(v(), commands, {}, false, held);
		releaseKey(press('b', 'KeyB'), held);
		expect(log).toEqual(['press']);
		expect(held.size).toBe(1);
	});

	it('global shortcuts: focus first when asked, one press per hold, release on release, reasons and unknown ids ignored', async () => {
		const { log, commands, held } = pushToTalk();
		const show = async () => void log.push('show');
		await runGlobal('palette', true, commands, held, show);
		await runGlobal('push-to-talk', true, commands, held, show);
		await runGlobal('push-to-talk', true, commands, held, show);
		await runGlobal('push-to-talk', false, commands, held, show);
		await runGlobal('browser', true, commands, held, show);
		expect(log).toEqual(['show', 'palette', 'press', 'release']);

		const blocked = pushToTalk('not in voice');
		await runGlobal('push-to-talk', true, blocked.commands, blocked.held, show);
		await runGlobal('push-to-talk', false, blocked.commands, blocked.held, show);
		expect(blocked.log).toEqual([]);
	});

	it('a window that cannot come to the front still opens the palette', async () => {
		const { log, commands, held } = pushToTalk();
		await runGlobal('palette', true, commands, held, () => Promise.reject(new Error('no window')));
		expect(log).toEqual(['palette']);
	});
});
