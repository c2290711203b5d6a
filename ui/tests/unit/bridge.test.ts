import { afterEach, describe, expect, it } from 'vitest';
import { ByteChannel, describeError, isUiError } from '../../src/lib/bridge/core';
import { hasPermission, isInviteLink, isServerAddress, memberName, Permission, setAliasResolver, soundEvents } from '../../src/lib/bridge/constants';
import { createBridge } from '../../src/lib/bridge';

describe('describeError', () => {
	const plain = new Error('kaputt');
	plain.stack = undefined;
	const typed = new TypeError('falsch');
	typed.stack = undefined;
	const aborted = new DOMException('abgebrochen', 'AbortError');
	Object.defineProperty(aborted, 'stack', { value: undefined });
	const withCode = Object.assign(new Error('fs'), { code: 'ENOENT' });
	const cases: [string, unknown, string][] = [
		['DOMException with a numeric code', aborted, 'AbortError: abgebrochen'],
		['error with a text code', withCode, 'ENOENT'],
		['code alone', { code: 'not_found', detail: null }, 'not_found'],
		['code with detail', { code: 'unreachable', detail: 'Zeitüberschreitung' }, 'unreachable (Zeitüberschreitung)'],
		['empty detail', { code: 'forbidden', detail: '' }, 'forbidden'],
		['non-text detail', { code: 'internal', detail: 5 }, 'internal'],
		['code that is not text', { code: 7 }, '7'],
		['error without stack', plain, 'Error: kaputt'],
		['typed error without stack', typed, 'TypeError: falsch'],
		['text', 'invalid args', 'invalid args'],
		['number', 42, '42'],
		['null', null, 'null'],
		['undefined', undefined, 'undefined']
	];
	it.each(cases)('%s', (_name, error, text) => {
		expect(describeError(error)).toBe(text);
	});

	it('uses the stack of an error that has one', () => {
		const error = new Error('mit Stapel');
		expect(describeError(error)).toBe(error.stack);
	});
});

describe('isUiError', () => {
	it.each([
		[{ code: 'x', detail: null }, true],
		[{ code: 'x' }, true],
		[{ code: 1 }, false],
		['x', false],
		[null, false]
	])('%o → %s', (value, expected) => {
		expect(isUiError(value)).toBe(expected);
	});
});

describe('ByteChannel delivers in order', () => {
	const cases: [string, number[], number[]][] = [
		['in order', [0, 1, 2], [0, 1, 2]],
		['reversed', [2, 1, 0], [0, 1, 2]],
		['a gap holds later messages back', [0, 2, 3], [0]],
		['repeats are dropped', [0, 0, 1, 1, 0], [0, 1]],
		['not an index', [-1, 0.5, NaN, 0], [0]]
	];
	it.each(cases)('%s', (_name, arrivals, delivered) => {
		const got: number[] = [];
		const channel = new ByteChannel(1, (m) => got.push((m as Uint8Array)[0]));
		for (const index of arrivals) channel.receive(index, new Uint8Array([index]));
		expect(got).toEqual(delivered);
	});

	it('hands JSON messages on parsed, keeping big integers', () => {
		const got: unknown[] = [];
		new ByteChannel(1, (m) => got.push(m)).receive(0, '{"event":"Progress","data":{"chunkLength":18446744073709551615}}');
		expect(got).toEqual([{ event: 'Progress', data: { chunkLength: 18446744073709551615n } }]);
	});

	it('writes itself into arguments by id', () => {
		expect(JSON.stringify({ channel: new ByteChannel(12, () => {}) })).toBe('{"channel":"__CHANNEL__:12"}');
	});
});

describe('hasPermission', () => {
	const all = 0x3fffff;
	it.each([
		[all, Permission.ADMINISTRATOR, true],
		[Permission.ADMINISTRATOR, Permission.KICK_MEMBERS, false],
		[Permission.KICK_MEMBERS | Permission.MUTE_MEMBERS, Permission.KICK_MEMBERS | Permission.MUTE_MEMBERS, true],
		[Permission.KICK_MEMBERS, Permission.KICK_MEMBERS | Permission.MUTE_MEMBERS, false],
		[0, 0, true],
		[Permission.VIDEO, Permission.VIDEO, true]
	])('set %i holds %i: %s', (set, flags, expected) => {
		expect(hasPermission(set, flags)).toBe(expected);
	});

	it('has the 22 flags at their bits, all together 0x3FFFFF', () => {
		const values = Object.values(Permission);
		expect(values).toHaveLength(22);
		expect(values.reduce((a, b) => a | b, 0)).toBe(0x3fffff);
		expect(Permission.ADMINISTRATOR).toBe(0x1000);
		expect(soundEvents).toHaveLength(12);
	});
});

describe('memberName', () => {
	afterEach(() => setAliasResolver(() => null));
	const member = (display_name: string | null) => ({ user: 18446744073709551615n, username: 'wenke', display_name });
	it.each([
		['alias first', (id: unknown) => (id === 18446744073709551615n ? 'W.' : null), member('Wenke'), 'W.'],
		['display name without alias', () => null, member('Wenke'), 'Wenke'],
		['empty alias ignored', () => '', member('Wenke'), 'Wenke'],
		['user name last', () => undefined, member(null), 'wenke'],
		['empty display name', () => null, member(''), 'wenke']
	])('%s', (_name, resolver, m, expected) => {
		setAliasResolver(resolver as never);
		expect(memberName(m)).toBe(expected);
	});
});

describe('isServerAddress', () => {
	const cases: [string, boolean][] = [
		['https://chat.example.org', true],
		['HTTP://x', true],
		['https:///path', false],
		['https:// x', false],
		['chat.example.org', true],
		['chat.example.org:8443', true],
		['chat.example.org:8443/base/path', true],
		['chat.example.org/with space', false],
		['localhost', true],
		['LOCALHOST:8080', true],
		['192.168.1.10:8080', true],
		['[::1]:8443', true],
		['[fe80::1%eth0]', false],
		['intranet', false],
		['chat.example.org:', false],
		['chat.example.org:80a', false],
		['chat_example.org', false],
		[' chat.example.org', false],
		['', false]
	];
	it.each(cases)('%j → %s', (text, expected) => {
		expect(isServerAddress(text)).toBe(expected);
	});
});

describe('isInviteLink', () => {
	const cases: [string, boolean][] = [
		['orvanta://join/chat.example.org/K7QDM2XA01', true],
		['  ORVANTA://JOIN/x', true],
		['https://chat.example.org/invite/K7QD', true],
		['http://localhost:8080/INVITE/x', true],
		['https://chat.example.org/invites/K7QD', false],
		['https:///invite/x', false],
		['orvanta://settings', false],
		['K7QDM2XA01', false]
	];
	it.each(cases)('%j → %s', (text, expected) => {
		expect(isInviteLink(text)).toBe(expected);
	});
});

describe('createBridge', () => {
	it('outside the shell chooses the demo backend and makes no shell calls', async () => {
		const bridge = createBridge(null);
		expect(bridge.inShell).toBe(false);
		expect(bridge.api.demo).toBe(true);
		bridge.core.logToBackend('error', 'nothing happens');
		await expect(bridge.direct.voiceDevices()).rejects.toThrow();
	});
});
