import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { isInviteLink, isServerAddress } from '../../src/lib/bridge/constants';
import {
	addressRefused,
	correctedMode,
	LoginForm,
	modesFor,
	PREVIEW_DELAY_MS,
	type InstanceInfo,
	type LoginFormDeps,
	type Mode
} from '../../src/lib/login/form.svelte';
import { handleLink, mosaic, signOut, takeLinks, type IntakeDeps } from '../../src/lib/login/intake';

function deferred<T = any>() {
	let resolve!: (value: T) => void;
	let reject!: (error: unknown) => void;
	const promise = new Promise<T>((a, b) => {
		resolve = a;
		reject = b;
	});
	return { promise, resolve, reject };
}

const info = (over: Partial<InstanceInfo> = {}): InstanceInfo => ({ name: 'Kiesel', join_policy: 'password', protocol_version: 1, setup_required: false, ...over });
const err = (code: string) => ({ code, detail: null });

function formDeps(over: Partial<LoginFormDeps> = {}): LoginFormDeps & { [k: string]: any } {
	return {
		joinPreview: vi.fn(async (_url: string, _invite: string | null) => info()),
		joinCheckSetup: vi.fn(async () => null),
		joinResolve: vi.fn(),
		connect: vi.fn(async () => {}),
		isServerAddress,
		isInviteLink,
		errorText: (e: any) => `text:${e?.code ?? e}`,
		joinFailed: (e: string) => `failed:${e}`,
		logins: () => [],
		...over
	};
}

describe('addresses refused before any request', () => {
	const refused = ['', '   ', '/', '//', 'two words', 'a\tb', ':8080', 'Host:', 'Host:-1', 'Host:65536', 'Host:8o80', 'Host:+', 'ftp://Host', 'Host/next=https://x', 'https://', '[]:80', '[::1]:x'];
	const accepted = ['Host:+80', 'chat.example.org', ' chat.example.org/ ', 'https://chat.example.org:8443/x', 'HTTP://x', 'LocalHost', '10.0.0.5:0', '::1', 'fe80::', '[::1]:8080', '[fe80::1', 'host/path:x', `${'a'.repeat(600)}.org`];
	it.each(refused)('refused: %j', (text) => expect(addressRefused(text)).toBe(true));
	it.each(accepted)('accepted: %j', (text) => expect(addressRefused(text)).toBe(false));
});

describe('modes a server offers', () => {
	const cases: { name: string; preview: InstanceInfo | null; modes: Mode[] }[] = [
		{ name: 'no preview yet', preview: null, modes: ['login', 'invite', 'register'] },
		{ name: 'setup required', preview: info({ setup_required: true, join_policy: 'open' }), modes: ['login', 'setup'] },
		{ name: 'invite only', preview: info({ join_policy: 'invite' }), modes: ['login', 'invite'] },
		{ name: 'server password', preview: info({ join_policy: 'password' }), modes: ['login', 'invite', 'register'] },
		{ name: 'open', preview: info({ join_policy: 'open' }), modes: ['login', 'invite', 'register'] }
	];
	it.each(cases)('$name', ({ preview, modes }) => expect(modesFor(preview)).toEqual(modes));

	const corrections: [Mode, InstanceInfo | null, Mode][] = [
		['invite', info({ setup_required: true }), 'setup'],
		['register', info({ setup_required: true }), 'setup'],
		['login', info({ setup_required: true }), 'login'],
		['setup', info(), 'invite'],
		['setup', null, 'setup'],
		['register', info({ join_policy: 'invite' }), 'invite'],
		['register', info({ join_policy: 'open' }), 'register']
	];
	it.each(corrections)('mode %s with a new preview becomes the right one', (mode, preview, expected) =>
		expect(correctedMode(mode, preview)).toBe(expected)
	);
});

describe('preview while typing', () => {
	beforeEach(() => vi.useFakeTimers());
	afterEach(() => vi.useRealTimers());

	it.each(['kiesel', 'foo bar', ''])('an address like "%s" never asks for a preview and clears the old one', async (address) => {
		const deps = formDeps();
		const form = new LoginForm(deps);
		form.address = 'chat.example.org';
		form.addressChanged();
		await vi.advanceTimersByTimeAsync(PREVIEW_DELAY_MS);
		expect(form.preview).not.toBeNull();
		form.address = address;
		form.addressChanged();
		expect(form.preview).toBeNull();
		await vi.advanceTimersByTimeAsync(PREVIEW_DELAY_MS * 2);
		expect(deps.joinPreview).toHaveBeenCalledTimes(1);
	});

	it('asks once, after the address rested, and only the newest reply counts', async () => {
		const replies = [deferred<InstanceInfo>(), deferred<InstanceInfo>()];
		let n = 0;
		const deps = formDeps({ joinPreview: vi.fn(() => replies[n++].promise) });
		const form = new LoginForm(deps, { register: true });
		form.address = 'a.example.org';
		form.addressChanged();
		await vi.advanceTimersByTimeAsync(PREVIEW_DELAY_MS - 1);
		expect(deps.joinPreview).not.toHaveBeenCalled();
		await vi.advanceTimersByTimeAsync(1);
		form.address = 'b.example.org';
		form.addressChanged();
		await vi.advanceTimersByTimeAsync(PREVIEW_DELAY_MS);
		expect(vi.mocked(deps.joinPreview).mock.calls).toEqual([
			['a.example.org', null],
			['b.example.org', null]
		]);
		replies[1].resolve(info({ name: 'B', join_policy: 'open' }));
		await vi.advanceTimersByTimeAsync(0);
		replies[0].resolve(info({ name: 'A', join_policy: 'invite' }));
		await vi.advanceTimersByTimeAsync(0);
		expect(form.preview?.name).toBe('B');
		expect(form.mode).toBe('register');
	});

	it('a failed preview keeps the form usable and only sets the preview error', async () => {
		const deps = formDeps({ joinPreview: vi.fn(async () => Promise.reject(err('unreachable'))) });
		const form = new LoginForm(deps, { register: true });
		form.address = 'down.example.org';
		form.addressChanged();
		await vi.advanceTimersByTimeAsync(PREVIEW_DELAY_MS);
		expect([form.preview, form.previewError, form.error, form.mode]).toEqual([null, 'text:unreachable', null, 'register']);
	});
});

describe('check step', () => {
	it.each([
		{ reply: info({ invite: 'valid' }), state: 'valid', ready: true },
		{ reply: info({ invite: 'expired' }), state: 'expired', ready: false },
		{ reply: info(), state: 'invalid', ready: false }
	])('an invite check answering $state', async ({ reply, state, ready }) => {
		const deps = formDeps({ joinPreview: vi.fn(async () => reply) });
		const form = new LoginForm(deps, { serverUrl: ' chat.example.org ', invite: ' abcd-efgh-jk ' });
		expect(await form.submit()).toBe(false);
		expect(deps.joinPreview).toHaveBeenCalledWith('chat.example.org', 'abcd-efgh-jk');
		expect([form.inviteState, form.readyForCredentials, form.error, form.busy]).toEqual([state, ready, null, false]);
		expect(deps.connect).not.toHaveBeenCalled();
	});

	it('changing the code after a passed check asks for a new check; "Change" goes back to the code', async () => {
		const deps = formDeps({ joinPreview: vi.fn(async () => info({ invite: 'valid' })) });
		const form = new LoginForm(deps, { serverUrl: 'chat.example.org', invite: 'ABCDEFGHJK' });
		await form.check();
		expect(form.checked).toBe(true);
		form.invite = 'ABCDEFGHJM';
		expect(form.readyForCredentials).toBe(false);
		form.invite = 'ABCDEFGHJK';
		expect(form.readyForCredentials).toBe(true);
		form.change();
		expect([form.readyForCredentials, form.inviteState]).toEqual([false, null]);
	});

	it('a refused setup token shows the error and keeps the token', async () => {
		const deps = formDeps({ joinCheckSetup: vi.fn(async () => Promise.reject(err('setup_token_invalid'))) });
		const form = new LoginForm(deps, { serverUrl: 'neu.example.org' });
		form.mode = 'setup';
		form.setupToken = ' falsch ';
		await form.submit();
		expect(deps.joinCheckSetup).toHaveBeenCalledWith('neu.example.org', 'falsch');
		expect([form.error, form.setupToken, form.checked]).toEqual(['text:setup_token_invalid', ' falsch ', false]);
	});
});

describe('login request', () => {
	const base = { address: ' https://chat.example.org/ ', username: ' ada ', password: ' pw pw pw ', serverPassword: 'kalmuse' };
	it.each([
		{ name: 'sign in', mode: 'login' as Mode, policy: null, register: false, setupToken: null, invite: null, serverPassword: null },
		{ name: 'register, open server: no server password', mode: 'register' as Mode, policy: 'open' as const, register: true, setupToken: null, invite: null, serverPassword: null },
		{ name: 'register, unknown policy: server password sent', mode: 'register' as Mode, policy: null, register: true, setupToken: null, invite: null, serverPassword: 'kalmuse' },
		{ name: 'register, password policy', mode: 'register' as Mode, policy: 'password' as const, register: true, setupToken: null, invite: null, serverPassword: 'kalmuse' },
		{ name: 'invite', mode: 'invite' as Mode, policy: 'password' as const, register: true, setupToken: null, invite: 'abcd', serverPassword: null },
		{ name: 'setup', mode: 'setup' as Mode, policy: 'open' as const, register: true, setupToken: 'tok', invite: null, serverPassword: null }
	])('$name', ({ name: _name, mode, policy, ...expected }) => {
		const form = new LoginForm(formDeps());
		Object.assign(form, base, { mode, setupToken: ' tok ', invite: ' abcd ' });
		form.preview = policy ? info({ join_policy: policy }) : null;
		expect(form.request()).toEqual({
			serverUrl: 'https://chat.example.org/',
			username: 'ada',
			password: ' pw pw pw ',
			remember: true,
			...expected
		});
	});

	it('an empty server password is not sent', () => {
		const form = new LoginForm(formDeps(), { register: true });
		form.serverPassword = '';
		expect(form.request().serverPassword).toBeNull();
	});

	it.each(['password_wrong', 'registration_closed', 'banned'])('a failed login (%s) shows its text and empties both passwords only', async (code) => {
		const deps = formDeps({ connect: vi.fn(async () => Promise.reject(err(code))) });
		const form = new LoginForm(deps, { serverUrl: 'chat.example.org', username: 'ada', register: true });
		form.password = 'secret-secret';
		form.serverPassword = 'kalmuse';
		expect(await form.submit()).toBe(false);
		expect([form.error, form.password, form.serverPassword, form.username, form.address, form.busy]).toEqual([
			`text:${code}`,
			'',
			'',
			'ada',
			'chat.example.org',
			false
		]);
	});

	it.each(['unreachable', 'invalid_url'])('a login failing on the address (%s) keeps both passwords', async (code) => {
		const deps = formDeps({ connect: vi.fn(async () => Promise.reject(err(code))) });
		const form = new LoginForm(deps, { serverUrl: 'chat.example.org', username: 'ada', register: true });
		form.password = 'secret-secret';
		form.serverPassword = 'kalmuse';
		expect(await form.submit()).toBe(false);
		expect([form.error, form.password, form.serverPassword, form.busy]).toEqual([`text:${code}`, 'secret-secret', 'kalmuse', false]);
	});

	it.each([
		['login', 'login'],
		['invite', 'invite'],
		['setup', 'setup']
	] as [Mode, string][])('an address the backend refuses is refused before any request (%s)', async (mode) => {
		const deps = formDeps();
		const form = new LoginForm(deps, { serverUrl: 'chat.example.org:99999', username: 'ada' });
		form.mode = mode;
		form.password = 'secret-secret';
		form.invite = 'ABC';
		form.setupToken = 'tok';
		expect(await form.submit()).toBe(false);
		expect([form.error, form.password, form.busy]).toEqual(['text:invalid_url', 'secret-secret', false]);
		expect(deps.connect).not.toHaveBeenCalled();
		expect(deps.joinPreview).not.toHaveBeenCalled();
		expect(deps.joinCheckSetup).not.toHaveBeenCalled();
	});

	it('an error shows on the tab it came from only', async () => {
		const deps = formDeps({ connect: vi.fn(async () => Promise.reject(err('password_wrong'))) });
		const form = new LoginForm(deps, { serverUrl: 'chat.example.org', username: 'ada' });
		await form.submit();
		expect(form.error).toBe('text:password_wrong');
		form.setMode('invite');
		expect(form.error).toBeNull();
		// the invite tab's own failure replaces it
		form.invite = 'abc';
		vi.mocked(deps.joinPreview).mockImplementationOnce(async () => Promise.reject(err('unreachable')));
		await form.submit();
		expect(form.error).toBe('text:unreachable');
		form.setMode('login');
		expect(form.error).toBeNull();
		form.setMode('invite');
		expect(form.error).toBe('text:unreachable');
	});

	it('a second submit while one runs sends nothing', async () => {
		const pending = deferred<void>();
		const deps = formDeps({ connect: vi.fn(() => pending.promise) });
		const form = new LoginForm(deps, { serverUrl: 'chat.example.org', username: 'ada' });
		const first = form.submit();
		expect(await form.submit()).toBe(false);
		pending.resolve();
		expect(await first).toBe(true);
		expect(deps.connect).toHaveBeenCalledTimes(1);
	});

	it('finds the existing login by exact address without trailing "/" and trimmed user name', () => {
		const form = new LoginForm(formDeps({ logins: () => [{ server_url: 'https://chat.example.org', username: 'ada' }] }));
		const cases: [string, string, boolean][] = [
			['https://chat.example.org//', ' ada ', true],
			['https://CHAT.example.org', 'ada', false],
			['https://chat.example.org', 'bob', false]
		];
		for (const [address, username, found] of cases) {
			Object.assign(form, { address, username });
			expect(!!form.existingLogin, `${address} ${username}`).toBe(found);
		}
	});
});

describe('pasting an invitation link', () => {
	it('takes over the link of another server and passes the check when the invite is valid', async () => {
		const deps = formDeps({
			joinResolve: vi.fn(async () => ({ server_url: 'https://other.example.org', code: 'ABCDEFGHJK', preview: info({ invite: 'valid' }) }))
		});
		const form = new LoginForm(deps, { serverUrl: 'chat.example.org' });
		expect(await form.paste('  orvanta://join/other.example.org/ABCD-EFGH-JK  ')).toBe(true);
		expect(deps.joinResolve).toHaveBeenCalledWith('orvanta://join/other.example.org/ABCD-EFGH-JK');
		expect([form.address, form.invite, form.mode, form.inviteState, form.readyForCredentials]).toEqual([
			'https://other.example.org',
			'ABCDEFGHJK',
			'invite',
			'valid',
			true
		]);
		form.dispose();
	});

	it('leaves ordinary text alone and shows a failed link as "join.failed"', async () => {
		const deps = formDeps({ joinResolve: vi.fn(async () => Promise.reject(err('invite_link_invalid'))) });
		const form = new LoginForm(deps);
		expect(await form.paste('chat.example.org')).toBe(false);
		expect(deps.joinResolve).not.toHaveBeenCalled();
		expect(await form.paste('https://chat.example.org/invite/x')).toBe(true);
		expect(form.error).toBe('failed:text:invite_link_invalid');
	});
});

describe('intake of invitation links', () => {
	function intakeDeps(links: unknown, logins: { id: number; server_url: string; username: string }[] = []) {
		const notices: [string, string][] = [];
		const deps: IntakeDeps & { [k: string]: any } = {
			joinTake: vi.fn(async () => links),
			joinResolve: vi.fn(async (link: string) => {
				if (link === 'bad') throw err('invite_link_invalid');
				return { server_url: link, code: 'ABCDEFGHJK', preview: info({ name: 'Kiesel' }) };
			}),
			onJoinLink: vi.fn(),
			logins: () => logins.map((info) => ({ info })),
			open: vi.fn(),
			addInstance: vi.fn(),
			notify: (text, kind) => void notices.push([text, kind]),
			translate: (key, values) => `${key}${values ? JSON.stringify(values) : ''}`,
			errorText: (e: any) => e.code
		};
		return { deps, notices };
	}

	it.each(['https://chat.example.org', 'HTTPS://Chat.Example.org///'])('a link for a known server (%s) opens that login', async (url) => {
		const { deps, notices } = intakeDeps([], [{ id: 4, server_url: 'https://chat.example.org/', username: 'ada' }]);
		await handleLink(deps, url);
		expect(deps.open).toHaveBeenCalledWith(4);
		expect(deps.addInstance).not.toHaveBeenCalled();
		expect(notices).toEqual([['join.alreadyMember{"name":"Kiesel","username":"ada"}', 'info']]);
	});

	it('handles every queued link in order; a bad one gives one notice and the next still runs', async () => {
		const { deps, notices } = intakeDeps(['https://a.example.org', 'bad', 'https://b.example.org']);
		await takeLinks(deps);
		expect(vi.mocked(deps.addInstance).mock.calls).toEqual([
			[{ serverUrl: 'https://a.example.org', invite: 'ABCDEFGHJK', register: true }],
			[{ serverUrl: 'https://b.example.org', invite: 'ABCDEFGHJK', register: true }]
		]);
		expect(notices).toEqual([['join.failed{"error":"invite_link_invalid"}', 'danger']]);
	});
});

describe('sign-out', () => {
	function signOutDeps(answer: boolean, logout: () => Promise<void> = async () => {}) {
		const notices: [string, string][] = [];
		const deps = {
			find: (id: number) => (id === 1 ? { name: 'Kiesel', username: 'ada' } : null),
			ask: vi.fn(async () => answer),
			logout: vi.fn(logout),
			notify: (text: string, kind: any) => void notices.push([text, kind]),
			translate: (key: string, values?: Record<string, unknown>) => `${key}${values ? JSON.stringify(values) : ''}`,
			errorText: (e: any) => e.code
		};
		return { deps, notices };
	}

	it.each([
		{ name: 'confirmed', answer: true, fails: false, logouts: 1, notices: [['logout.done{"name":"Kiesel"}', 'info']] },
		{ name: 'refused', answer: false, fails: false, logouts: 0, notices: [] },
		{ name: 'rejected by the backend', answer: true, fails: true, logouts: 1, notices: [['timeout', 'danger']] }
	])('$name', async ({ answer, fails, logouts, notices }) => {
		const { deps, notices: seen } = signOutDeps(answer, async () => (fails ? Promise.reject(err('timeout')) : undefined));
		await signOut(deps, 1);
		expect(deps.ask).toHaveBeenCalledWith({
			title: 'logout.title{"name":"Kiesel"}',
			body: 'logout.body{"username":"ada"}',
			confirm: 'logout.confirm',
			danger: true
		});
		expect(deps.logout).toHaveBeenCalledTimes(logouts);
		expect(seen).toEqual(notices);
	});

	it('does nothing for an unknown instance', async () => {
		const { deps } = signOutDeps(true);
		await signOut(deps, 99);
		expect(deps.ask).not.toHaveBeenCalled();
	});
});

describe('first-login picture', () => {
	it('is the same on every start: 252 tiles, tile 163 the turned accent stone', () => {
		const tiles = mosaic();
		expect(tiles).toHaveLength(252);
		expect(tiles[163]).toEqual({ color: 'accent', tilt: -7, opacity: 1 });
		expect(mosaic()).toEqual(tiles);
		// the first draws of the minimal standard generator from 7: 117649/M (< 0.07 → palette), then 1977326743/M
		expect(tiles[0].color).toEqual({ palette: Math.floor((1977326743 / 2147483647) * 10) });
		for (const tile of tiles) {
			expect(Math.abs(tile.tilt)).toBeLessThanOrEqual(7);
			expect(tile.opacity).toBeGreaterThanOrEqual(0.55);
			expect(tile.opacity).toBeLessThanOrEqual(1);
		}
	});
});
