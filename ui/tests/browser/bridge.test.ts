import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { launch, visitHarness, type TestPage, type Session } from './support';

let session: Session;
let opened: TestPage;
let page: Page;

beforeAll(async () => {
	session = await launch();
	opened = await visitHarness(session, 'shell');
	page = opened.page;
});
afterAll(async () => {
	await session?.close();
});
beforeEach(async () => {
	await page.evaluate(() => {
		window.__fakeShell.reset();
	});
});

/** Calls `api[name](...args)` in the page and returns the recorded command and its JSON arguments text. */
async function record(target: 'api' | 'direct' | 'files', name: string, args: unknown[]) {
	return page.evaluate(
		async ({ target, name, args }) => {
			const fake = window.__fakeShell;
			fake.calls.length = 0;
			const object = (window as any).harness.bridge[target];
			await object[name](...args);
			return fake.commands().map((c: { command: string; body: string | null }) => ({ command: c.command, body: c.body }));
		},
		{ target, name, args }
	);
}

describe('api wrappers send exactly their argument keys', () => {
	// [wrapper, positional arguments, command, the JSON text of the arguments]
	const cases: [string, unknown[], string, string][] = [
		['restore', [], 'restore', '{}'],
		['disconnect', [1], 'disconnect', '{"instance":1}'],
		['getState', [2], 'get_state', '{"instance":2}'],
		['reconnectInstance', [3], 'reconnect_instance', '{"instance":3}'],
		['fetchMessages', [1, 20, 900], 'fetch_messages', '{"instance":1,"channel":20,"before":900}'],
		['fetchMessages', [1, 20], 'fetch_messages', '{"instance":1,"channel":20,"before":null}'],
		['sendMessage', [1, 20, 'hi', [5]], 'send_message', '{"instance":1,"channel":20,"content":"hi","attachments":[5]}'],
		['sendMessage', [1, 20, 'hi'], 'send_message', '{"instance":1,"channel":20,"content":"hi","attachments":null}'],
		['react', [1, 20, 900, '👋', true], 'react', '{"instance":1,"channel":20,"message":900,"emoji":"👋","add":true}'],
		['notify', ['T', 'B'], 'system_notify', '{"title":"T","body":"B"}'],
		['createChannel', [1, 'n', 'text', 10, []], 'create_channel', '{"instance":1,"name":"n","kind":"text","category":10,"overrides":[]}'],
		['createChannel', [1, 'n', 'voice', null], 'create_channel', '{"instance":1,"name":"n","kind":"voice","category":null,"overrides":null}'],
		['deleteChannel', [1, 20], 'delete_channel', '{"instance":1,"channel":20}'],
		['renameChannel', [1, 20, 'x'], 'rename_channel', '{"instance":1,"channel":20,"name":"x"}'],
		['moveChannel', [1, 20, 11, 22], 'move_channel', '{"instance":1,"channel":20,"category":11,"before":22}'],
		['createCategory', [1, 'c'], 'create_category', '{"instance":1,"name":"c"}'],
		['renameCategory', [1, 10, 'c'], 'rename_category', '{"instance":1,"category":10,"name":"c"}'],
		['deleteCategory', [1, 10], 'delete_category', '{"instance":1,"category":10}'],
		['moveCategory', [1, 10, null], 'move_category', '{"instance":1,"category":10,"before":null}'],
		['createRole', [1, 'r', '#ec5f67', 3, 4096], 'create_role', '{"instance":1,"name":"r","color":"#ec5f67","position":3,"permissions":4096}'],
		['updateRole', [1, 31, 'r', null, 1], 'update_role', '{"instance":1,"role":31,"name":"r","color":null,"permissions":1}'],
		['deleteRole', [1, 31], 'delete_role', '{"instance":1,"role":31}'],
		['moveRole', [1, 31, 32], 'move_role', '{"instance":1,"role":31,"before":32}'],
		['setMemberRole', [1, 2, 31, true, { type: 'server' }], 'set_member_role', '{"instance":1,"user":2,"role":31,"assigned":true,"scope":{"type":"server"}}'],
		['setMemberRole', [1, 2, 31, false], 'set_member_role', '{"instance":1,"user":2,"role":31,"assigned":false,"scope":null}'],
		['setOverrides', [1, { kind: 'channel', id: 20 }, []], 'set_overrides', '{"instance":1,"channel":20,"category":null,"overrides":[]}'],
		['setOverrides', [1, { kind: 'category', id: 10 }, []], 'set_overrides', '{"instance":1,"channel":null,"category":10,"overrides":[]}'],
		['setOverrides', [1, { kind: 'role', id: 10 }, []], 'set_overrides', '{"instance":1,"channel":null,"category":null,"overrides":[]}'],
		['createConversation', [1, [2, 3], 'T'], 'conversation_create', '{"instance":1,"members":[2,3],"title":"T"}'],
		['createConversation', [1, [2]], 'conversation_create', '{"instance":1,"members":[2],"title":null}'],
		['leaveConversation', [1, 26], 'conversation_leave', '{"instance":1,"conversation":26}'],
		['conversationProblem', [1], 'conversation_problem', '{"instance":1}'],
		['dismissConversationProblem', [1], 'conversation_problem_dismiss', '{"instance":1}'],
		['updateProfile', [1, 'D', null], 'update_profile', '{"instance":1,"displayName":"D","about":null}'],
		['changePassword', [1, 'a', 'b'], 'account_change_password', '{"instance":1,"current":"a","new":"b"}'],
		['sessions', [1], 'account_sessions', '{"instance":1}'],
		['endSession', [1, 70], 'account_end_session', '{"instance":1,"id":70}'],
		['deleteAccount', [1, 'pw'], 'account_delete', '{"instance":1,"password":"pw"}'],
		['joinPreview', ['https://h', 'K7QD'], 'join_preview', '{"serverUrl":"https://h","invite":"K7QD"}'],
		['joinResolve', ['orvanta://join/h/K'], 'join_resolve', '{"link":"orvanta://join/h/K"}'],
		['joinCheckSetup', ['https://h', 'tok'], 'join_check_setup', '{"serverUrl":"https://h","setupToken":"tok"}'],
		['joinTake', [], 'join_take', '{}'],
		['listInvites', [1], 'invites_list', '{"instance":1}'],
		['createInvite', [1, 3600000, 5, 32], 'invites_create', '{"instance":1,"expiresInMs":3600000,"maxUses":5,"role":32}'],
		['revokeInvite', [1, 40], 'invites_revoke', '{"instance":1,"invite":40}'],
		['updateServer', [1, { name: 'S' }], 'server_update', '{"instance":1,"patch":{"name":"S"}}'],
		['setServerPassword', [1, null], 'server_set_password', '{"instance":1,"password":null}'],
		['kickMember', [1, 2, null], 'member_kick', '{"instance":1,"user":2,"reason":null}'],
		['disconnectMember', [1, 2], 'member_disconnect', '{"instance":1,"user":2}'],
		['banMember', [1, 2, 'spam'], 'member_ban', '{"instance":1,"user":2,"reason":"spam"}'],
		['unbanMember', [1, 4], 'member_unban', '{"instance":1,"user":4}'],
		['moderateVoice', [1, 2, true, false], 'member_voice_moderate', '{"instance":1,"user":2,"muted":true,"deafened":false}'],
		['moveMember', [1, 2, 22], 'member_voice_move', '{"instance":1,"user":2,"channel":22}'],
		['moderationLog', [1], 'moderation_log', '{"instance":1}'],
		['createEmoji', [1, 'wave', 51], 'emoji_create', '{"instance":1,"name":"wave","file":51}'],
		['renameEmoji', [1, 60, 'x'], 'emoji_rename', '{"instance":1,"emoji":60,"name":"x"}'],
		['deleteEmoji', [1, 60], 'emoji_delete', '{"instance":1,"emoji":60}'],
		['listBots', [1], 'bots_list', '{"instance":1}'],
		['createBot', [1, 'bot'], 'bots_create', '{"instance":1,"username":"bot"}'],
		['deleteBot', [1, 80], 'bots_delete', '{"instance":1,"bot":80}'],
		['settingsGet', [], 'settings_get', '{}'],
		['settingsSet', ['region', { language: 'en' }], 'settings_set', '{"section":"region","values":{"language":"en"}}']
	];

	it.each(cases)('%s %j → %s', async (name, args, command, json) => {
		expect(await record('api', name, args)).toEqual([{ command, body: json }]);
	});

	it('connect sends a copy of the login form object', async () => {
		const form = { serverUrl: 'h', username: 'u', password: 'p', register: false, setupToken: null, invite: null, serverPassword: null, remember: true };
		expect(await record('api', 'connect', [form])).toEqual([{ command: 'connect', body: JSON.stringify(form) }]);
	});

	it('covers every wrapper', async () => {
		const names = await page.evaluate(() =>
			Object.keys((window as any).harness.bridge.api).filter((k) => typeof (window as any).harness.bridge.api[k] === 'function')
		);
		const wrappers = names.filter((n) => !n.startsWith('on'));
		expect(wrappers).toHaveLength(56);
		expect(new Set([...cases.map((c) => c[0]), 'connect'])).toEqual(new Set(wrappers));
		expect(names.filter((n) => n.startsWith('on')).sort()).toEqual(
			['onConnection', 'onJoinLink', 'onMessage', 'onReaction', 'onSettingsChanged', 'onSound', 'onState'].sort()
		);
	});
});

describe('direct calls send exactly their argument keys', () => {
	const cases: [string, unknown[], string, string][] = [
		['voiceDevices', [], 'voice_devices', '{}'],
		['voiceJoin', [{ instance: 1, channel: 22 }], 'voice_join', '{"args":{"instance":1,"channel":22}}'],
		['voiceLeave', [], 'voice_leave', '{}'],
		['voiceMute', [true], 'voice_mute', '{"muted":true}'],
		['voiceDeafen', [false], 'voice_deafen', '{"deafened":false}'],
		['voiceMode', ['push_to_talk'], 'voice_mode', '{"mode":"push_to_talk"}'],
		['voicePtt', [true], 'voice_ptt', '{"pressed":true}'],
		['voiceThreshold', [-50], 'voice_threshold', '{"threshold":-50}'],
		['voiceNoiseSuppression', [true], 'voice_noise_suppression', '{"enabled":true}'],
		['voiceAutoGain', [false], 'voice_auto_gain', '{"enabled":false}'],
		['voiceTestStart', ['in', null, -40, true, false], 'voice_test_start', '{"input":"in","output":null,"threshold":-40,"noiseSuppression":true,"autoGain":false}'],
		['voiceTestStop', [], 'voice_test_stop', '{}'],
		['voiceVolumes', [{ '2': 80 }], 'voice_volumes', '{"volumes":{"2":80}}'],
		['videoSet', [true, false], 'video_set', '{"screen":true,"camera":false}'],
		['videoWatch', [2, 'screen', true], 'video_watch', '{"user":2,"source":"screen","watching":true}'],
		['screenNative', [], 'screen_native', '{}'],
		['screenSources', [], 'screen_sources', '{}'],
		['screenThumbnails', [['m:1', 'w:2']], 'screen_thumbnails', '{"ids":["m:1","w:2"]}'],
		['screenStart', ['m:1', { fps: 30 }, 1], 'screen_start', '{"source":"m:1","options":{"fps":30},"me":1}'],
		['screenUpdate', [{ fps: 15 }], 'screen_update', '{"options":{"fps":15}}'],
		['screenPreview', [true], 'screen_preview', '{"on":true}'],
		['screenStop', [], 'screen_stop', '{}'],
		['systemStatus', [], 'system_status', '{}'],
		['systemSetAutostart', [true], 'system_set_autostart', '{"enabled":true}'],
		['systemSetShortcut', ['toggleMute', 'Ctrl+M'], 'system_set_shortcut', '{"id":"toggleMute","keys":"Ctrl+M"}'],
		['systemSetLabels', ['Zeigen', 'Beenden'], 'system_set_labels', '{"show":"Zeigen","quit":"Beenden"}'],
		['systemShow', [], 'system_show', '{}'],
		['systemRestart', [], 'system_restart', '{}'],
		['debugLogStatus', [], 'debug_log_status', '{}'],
		['debugLogOpen', [true], 'debug_log_open', '{"reveal":true}'],
		['updatesConfigured', [], 'updates_configured', '{}'],
		['soundsOwnGet', ['mention'], 'sounds_own_get', '{"event":"mention"}'],
		['soundsOwnRemove', ['mention'], 'sounds_own_remove', '{"event":"mention"}']
	];
	it.each(cases)('%s → %s', async (name, args, command, json) => {
		expect(await record('direct', name, args)).toEqual([{ command, body: json }]);
	});

	const fileCases: [string, unknown[], string, string][] = [
		['list', [1], 'files_list', '{"instance":1}'],
		['usage', [1], 'files_usage', '{"instance":1}'],
		['content', [1, 50], 'files_get', '{"instance":1,"file":50}'],
		['save', [1, 50, 'a.png'], 'files_save', '{"instance":1,"file":50,"name":"a.png"}'],
		['reveal', ['/tmp/a.png'], 'files_reveal', '{"path":"/tmp/a.png"}'],
		['remove', [1, 50], 'files_delete', '{"instance":1,"file":50}'],
		['setAvatar', [1, 50], 'files_set_avatar', '{"instance":1,"file":50}']
	];
	it.each(fileCases)('files.%s → %s', async (name, args, command, json) => {
		expect(await record('files', name, args)).toEqual([{ command, body: json }]);
	});

	it('directly called commands are not logged when they fail', async () => {
		const logs = await page.evaluate(async () => {
			const fake = window.__fakeShell;
			fake.setReply('voice_mute', { ok: false, json: '{"code":"no_voice_session","detail":null}' });
			const error = await (window as any).harness.bridge.direct.voiceMute(true).catch((e: unknown) => e);
			await new Promise((r) => setTimeout(r, 20));
			return { error, logs: fake.logs() };
		});
		expect(logs).toEqual({ error: { code: 'no_voice_session', detail: null }, logs: [] });
	});
});

describe('raw-body calls', () => {
	// A file or blob goes to the shell as it is (the shell streams it), never
	// read into a byte array first; bytes the page already holds go as bytes.
	const uploads: { name: string; make: string; options: unknown; headers: Record<string, string>; sent: string }[] = [
		{
			name: 'a given name is percent-encoded, metadata stripped by default',
			make: 'new Uint8Array([1, 2, 3])',
			options: { name: 'Bild & Ton #1.png' },
			headers: { instance: '7', name: 'Bild%20%26%20Ton%20%231.png', 'strip-metadata': '1' },
			sent: 'bytes'
		},
		{
			name: 'an ArrayBuffer goes as bytes',
			make: 'new Uint8Array([1, 2, 3]).buffer',
			options: { name: 'x.bin' },
			headers: { instance: '7', name: 'x.bin', 'strip-metadata': '1' },
			sent: 'bytes'
		},
		{
			name: "the file's own name is used when none is given; keeping metadata sends 0",
			make: "new File([new Uint8Array([1, 2, 3])], 'grüße.jpg')",
			options: { stripMetadata: false },
			headers: { instance: '7', name: 'gr%C3%BC%C3%9Fe.jpg', 'strip-metadata': '0' },
			sent: 'the file itself'
		},
		{
			name: 'a nameless blob is called "file"',
			make: 'new Blob([new Uint8Array([1, 2, 3])])',
			options: undefined,
			headers: { instance: '7', name: 'file', 'strip-metadata': '1' },
			sent: 'the file itself'
		}
	];
	it.each(uploads)('files_upload: $name', async ({ make, options, headers, sent }) => {
		const call = await page.evaluate(
			async ({ make, options }) => {
				const fake = window.__fakeShell;
				fake.setReply('files_upload', { ok: true, json: '5001' });
				const file = new Function(`return ${make}`)();
				const id = await (window as any).harness.bridge.files.upload(7, file, options);
				const c = fake.commands()[0];
				const body: Uint8Array = c.bytes ?? new Uint8Array(await c.blob!.arrayBuffer());
				const sent = c.blob === file ? 'the file itself' : c.bytes && !c.blob ? 'bytes' : 'a copy';
				return { id, command: c.command, body: c.body, sent, content: Array.from(body), headers: c.headers };
			},
			{ make, options }
		);
		expect(call).toEqual({ id: 5001, command: 'files_upload', body: null, sent, content: [1, 2, 3], headers });
	});

	it.each([
		[1048576, 'sent'],
		[1048577, 'refused']
	])('an own sound of %i bytes is %s', async (size, outcome) => {
		const result = await page.evaluate(async (size) => {
			const fake = window.__fakeShell;
			const file = new Blob([new Uint8Array(size)]);
			const error = await (window as any).harness.bridge.direct.soundsOwnSet('mention', file).then(
				() => null,
				(e: unknown) => e
			);
			return { error, calls: fake.calls.map((c: any) => ({ command: c.command, size: c.bytes?.byteLength, headers: c.headers })) };
		}, size);
		if (outcome === 'sent') {
			expect(result).toEqual({ error: null, calls: [{ command: 'sounds_own_set', size, headers: { event: 'mention' } }] });
		} else {
			expect(result).toEqual({ error: { code: 'file_too_large', detail: null }, calls: [] });
		}
	});

	it('video_frame sends the frame without headers and ignores a failure', async () => {
		const result = await page.evaluate(async () => {
			const fake = window.__fakeShell;
			fake.setReply('video_frame', { ok: false, json: '{"code":"no_voice_session","detail":null}' });
			const outcome = await (window as any).harness.bridge.direct.videoFrame(new Uint8Array([9, 8])).then(
				() => 'resolved',
				() => 'rejected'
			);
			const c = fake.calls[0];
			return { outcome, bytes: Array.from(c.bytes ?? []), headers: c.headers, logs: fake.logs() };
		});
		expect(result).toEqual({ outcome: 'resolved', bytes: [9, 8], headers: {}, logs: [] });
	});

	it('files_get answers with the raw bytes', async () => {
		const bytes = await page.evaluate(async () => {
			window.__fakeShell.setReply('files_get', { bytes: [0, 255, 7] });
			const data = await (window as any).harness.bridge.files.content(1, 50);
			return { isBytes: data instanceof Uint8Array, values: Array.from(data) };
		});
		expect(bytes).toEqual({ isBytes: true, values: [0, 255, 7] });
	});
});

describe('failed calls are logged and rethrown unchanged', () => {
	const cases: { name: string; reply: Record<string, unknown>; logged: string }[] = [
		{ name: 'code without detail', reply: { ok: false, json: '{"code":"not_found","detail":null}' }, logged: 'delete_channel fehlgeschlagen: not_found' },
		{ name: 'code with detail', reply: { ok: false, json: '{"code":"unreachable","detail":"Verbindung abgelehnt"}' }, logged: 'delete_channel fehlgeschlagen: unreachable (Verbindung abgelehnt)' },
		{ name: 'empty detail counts as none', reply: { ok: false, json: '{"code":"forbidden","detail":""}' }, logged: 'delete_channel fehlgeschlagen: forbidden' },
		{ name: 'argument error text', reply: { ok: false, json: '"invalid args `channel` for command `delete_channel`: missing"' }, logged: 'delete_channel fehlgeschlagen: invalid args `channel` for command `delete_channel`: missing' }
	];
	it.each(cases)('$name', async ({ reply, logged }) => {
		const result = await page.evaluate(async (reply) => {
			const fake = window.__fakeShell;
			fake.setReply('delete_channel', reply);
			const error = await (window as any).harness.bridge.api.deleteChannel(1, 20).catch((e: unknown) => e);
			return { error, logs: fake.logs() };
		}, reply);
		expect(result.logs).toEqual([{ level: 'warn', message: logged }]);
		expect(result.error).toEqual(JSON.parse(reply.json as string));
	});

	it('a call the shell could not deliver logs the error with its stack', async () => {
		const result = await page.evaluate(async () => {
			const fake = window.__fakeShell;
			fake.setReply('get_state', { transportError: 'bridge gone' });
			const error = await (window as any).harness.bridge.api.getState(1).catch((e: Error) => e.message);
			return { error, logs: fake.logs() };
		});
		expect(result.error).toBe('bridge gone');
		expect(result.logs).toHaveLength(1);
		expect(result.logs[0].message).toMatch(/^get_state fehlgeschlagen: Error: bridge gone\n\s+at /);
	});

	it('a failing debug-log write is swallowed and not logged again', async () => {
		const result = await page.evaluate(async () => {
			const fake = window.__fakeShell;
			fake.setReply('debug_log_write', { ok: false, json: '{"code":"internal","detail":null}' });
			fake.setReply('delete_channel', { ok: false, json: '{"code":"not_found","detail":null}' });
			const error = await (window as any).harness.bridge.api.deleteChannel(1, 20).catch((e: unknown) => e);
			await new Promise((r) => setTimeout(r, 20));
			fake.setReply('debug_log_write', { ok: true, json: 'null' });
			return { error, writes: fake.calls.filter((c: any) => c.command === 'debug_log_write').length };
		});
		expect(result).toEqual({ error: { code: 'not_found', detail: null }, writes: 1 });
		expect(opened.errors).toEqual([]);
	});
});

describe('64-bit ids', () => {
	it('an id of 18446744073709551615 survives from event payload to command argument', async () => {
		const result = await page.evaluate(async () => {
			const { api } = (window as any).harness.bridge;
			const fake = window.__fakeShell;
			const seen: unknown[] = [];
			api.onState((instance: number, view: any) => seen.push(view));
			await fake.emit(
				'orvanta://state',
				'{"instance":1,"view":{"me":18446744073709551615,"categories":[{"id":9007199254740993,"channels":[{"id":18446744073709551615}]}]}}'
			);
			const view: any = seen[0];
			const channel = view.categories[0].channels[0].id;
			fake.calls.length = 0;
			await api.deleteChannel(1, channel);
			await api.moveChannel(1, channel, view.categories[0].id, null);
			return {
				type: typeof channel,
				same: channel === view.me,
				bodies: fake.commands().map((c: any) => c.body)
			};
		});
		expect(result.type).toBe('bigint');
		expect(result.same).toBe(true);
		expect(result.bodies).toEqual([
			'{"instance":1,"channel":18446744073709551615}',
			'{"instance":1,"channel":18446744073709551615,"category":9007199254740993,"before":null}'
		]);
	});

	it('a result id beyond 2^53 is kept exact', async () => {
		const text = await page.evaluate(async () => {
			window.__fakeShell.setReply('create_role', { ok: true, json: '{"id":12345678901234567890}' });
			const created = await (window as any).harness.bridge.api.createRole(1, 'r', null, 0, 0);
			return created.id.toString();
		});
		expect(text).toBe('12345678901234567890');
	});
});

describe('event subscriptions', () => {
	it('hands each handler its documented arguments', async () => {
		const received = await page.evaluate(async () => {
			const { api, shellEvents } = (window as any).harness.bridge;
			const fake = window.__fakeShell;
			const out: Record<string, unknown[]> = {};
			const rec = (name: string) => (...args: unknown[]) => {
				out[name] = args;
			};
			api.onMessage(rec('message'));
			api.onReaction(rec('reaction'));
			api.onConnection(rec('connection'));
			api.onSound(rec('sound'));
			api.onJoinLink(rec('join'));
			api.onSettingsChanged(rec('settings'));
			shellEvents.onGlobalShortcut(rec('shortcut'));
			shellEvents.onVoice(rec('voice'));
			shellEvents.onVoiceLevel(rec('level'));
			shellEvents.onVideoKeyframe(rec('keyframe'));
			shellEvents.onScreenEnded(rec('screenEnded'));
			await fake.emit('orvanta://message', '{"instance":2,"message":{"id":900}}');
			await fake.emit('orvanta://reaction', '{"instance":2,"channel":20,"message":900,"user":3,"emoji":"👋","added":true}');
			await fake.emit('orvanta://connection', '{"instance":2,"status":{"state":"reconnecting","reason":{"code":"connection_lost","detail":null}}}');
			await fake.emit('orvanta://sound', '{"instance":2,"event":"mention"}');
			await fake.emit('orvanta://join', 'null');
			await fake.emit('orvanta://settings_changed', '{"section":"region","value":{"language":"en"}}');
			await fake.emit('orvanta://global_shortcut', '{"id":"toggleMute","pressed":true}');
			await fake.emit('orvanta://voice', '{"instance":2,"status":null,"error":{"code":"voice_failed","detail":null}}');
			await fake.emit('orvanta://voice-level', '{"dbfs":-42.5,"open":false}');
			await fake.emit('orvanta://video-keyframe', '"camera"');
			await fake.emit('orvanta://screen-ended', 'null');
			out.screenEndedNull = out.screenEnded;
			await fake.emit('orvanta://screen-ended', '{"code":"screen_depth","detail":"Farbtiefe 16 wird nicht unterstützt"}');
			return out;
		});
		expect(received).toEqual({
			message: [2, { id: 900 }],
			reaction: [2, { channel: 20, message: 900, user: 3, emoji: '👋', added: true }],
			connection: [2, { state: 'reconnecting', reason: { code: 'connection_lost', detail: null } }],
			sound: [2, 'mention'],
			join: [],
			settings: ['region', { language: 'en' }],
			shortcut: [{ id: 'toggleMute', pressed: true }],
			voice: [{ instance: 2, status: null, error: { code: 'voice_failed', detail: null } }],
			level: [{ dbfs: -42.5, open: false }],
			keyframe: ['camera'],
			screenEndedNull: [null],
			screenEnded: [{ code: 'screen_depth', detail: 'Farbtiefe 16 wird nicht unterstützt' }]
		});
	});

	it('a refused listener registration surfaces as a logged unhandled rejection', async () => {
		const logs = await page.evaluate(async () => {
			const fake = window.__fakeShell;
			fake.refuseListen(true);
			(window as any).harness.bridge.installErrorHooks();
			(window as any).harness.bridge.api.onSound(() => {});
			for (let i = 0; i < 300 && fake.logs().length === 0; i++) await new Promise((r) => setTimeout(r, 10));
			await new Promise((r) => setTimeout(r, 50));
			fake.refuseListen(false);
			return fake.logs().map((l: any) => [l.level, l.message.split('\n')[0]]);
		});
		expect(logs).toEqual([['error', 'Unbehandelter Fehler: Error: listen refused: orvanta://sound']]);
	});
});

describe('video byte channel', () => {
	it('passes the channel to video_subscribe and delivers frames in order despite early arrivals and handler failures', async () => {
		const result = await page.evaluate(async () => {
			const { direct } = (window as any).harness.bridge;
			const fake = window.__fakeShell;
			const frames: number[][] = [];
			const channel = direct.videoChannel((frame: Uint8Array) => {
				frames.push(Array.from(frame));
				if (frame[0] === 1) throw new Error('handler failed');
			});
			await direct.videoSubscribe(channel);
			const body = fake.commands()[0].body;
			fake.channelSend(channel.id, 2, [2]);
			fake.channelSend(channel.id, 0, [0]);
			const afterFirst = frames.length;
			fake.channelSend(channel.id, 1, [1]);
			fake.channelSend(channel.id, 1, [1]); // a repeated index is dropped
			fake.channelSend(channel.id, 3, [3]);
			await new Promise((r) => setTimeout(r, 20));
			return { body, id: channel.id, afterFirst, frames };
		});
		expect(result.body).toBe(`{"channel":"__CHANNEL__:${result.id}"}`);
		expect(result.afterFirst).toBe(1);
		expect(result.frames).toEqual([[0], [1], [2], [3]]);
	});
});

describe('error hooks', () => {
	it('are installed once however often they are asked for', async () => {
		const logs = await page.evaluate(async () => {
			const { installErrorHooks } = (window as any).harness.bridge;
			installErrorHooks();
			installErrorHooks();
			installErrorHooks();
			setTimeout(() => {
				throw new Error('once');
			});
			const fake = window.__fakeShell;
			for (let i = 0; i < 300 && fake.logs().length === 0; i++) await new Promise((r) => setTimeout(r, 10));
			await new Promise((r) => setTimeout(r, 50));
			return window.__fakeShell.logs().map((l: any) => l.message.split('\n')[0]);
		});
		expect(logs).toEqual(['Fehler in der Oberfläche: Error: once']);
	});
});

describe('outside the shell', () => {
	it('uses the demo backend, writes no debug log and installs no error hooks', async () => {
		const outside = await visitHarness(session, 'plain');
		const result = await outside.page.evaluate(async () => {
			const { bridge } = (window as any).harness;
			bridge.installErrorHooks();
			bridge.logToBackend('warn', 'x');
			const error = await bridge.api.deleteChannel(1, 20).catch((e: unknown) => e);
			const restored = await bridge.api.restore();
			return { inShell: bridge.inShell, demo: bridge.api.demo, error, restored };
		});
		expect(result).toEqual({ inShell: false, demo: true, error: { code: 'not_connected', detail: null }, restored: [] });
	});
});
