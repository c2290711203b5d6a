import { describe, expect, it } from 'vitest';
import { createShellApi } from '../../src/lib/bridge/api';
import { BridgeCore } from '../../src/lib/bridge/core';
import { createShellEvents } from '../../src/lib/bridge/direct';
import { pageEventHelpers } from '../../src/lib/bridge/events';
import type { OrvantaShell } from '../../src/lib/bridge/shell';

/** A shell that keeps the page's listeners and delivers payloads to them by name. */
function fakeShell() {
	const listeners = new Map<string, ((payloadJson: string) => void)[]>();
	const shell: OrvantaShell = {
		windowLabel: 'main',
		invoke: () => Promise.reject(new Error('no commands here')),
		listen: (event, handler) => {
			listeners.set(event, [...(listeners.get(event) ?? []), handler]);
			return Promise.resolve(listeners.size);
		},
		unlisten: () => Promise.resolve(),
		createChannel: () => ({ id: 1 })
	};
	const deliver = (event: string, payloadJson: string) => {
		for (const handler of listeners.get(event) ?? []) handler(payloadJson);
	};
	return { shell, listeners, deliver };
}

type Helper = (handler: (...args: unknown[]) => void) => void;

function subscribe(helper: string, handler: (...args: unknown[]) => void) {
	const { shell, listeners, deliver } = fakeShell();
	const core = new BridgeCore(shell);
	const helpers: Record<string, unknown> = { ...createShellApi(core), ...createShellEvents(core) };
	(helpers[helper] as Helper)(handler);
	return { listened: [...listeners.keys()], deliver };
}

describe('page events', () => {
	it('each helper subscribes to exactly the event it is listed for', () => {
		for (const [event, helper] of Object.entries(pageEventHelpers)) {
			expect(subscribe(helper, () => {}).listened, helper).toEqual([event]);
		}
	});

	it('no two events share a helper', () => {
		const helpers = Object.values(pageEventHelpers);
		expect(new Set(helpers).size).toBe(helpers.length);
	});

	// The helpers take the payload apart without casts; these cases show each
	// part reaching the handler from the backend's JSON, large ids intact.
	const cases: { helper: string; event: string; json: string; args: unknown[] }[] = [
		{ helper: 'onState', event: 'orvanta://state', json: '{"instance":2,"view":{"me":9007199254740993,"name":"S"}}', args: [2, { me: 9007199254740993n, name: 'S' }] },
		{ helper: 'onMessage', event: 'orvanta://message', json: '{"instance":1,"message":{"id":5}}', args: [1, { id: 5 }] },
		{
			helper: 'onReaction',
			event: 'orvanta://reaction',
			json: '{"instance":3,"channel":4,"message":5,"user":6,"emoji":"👍","added":false}',
			args: [3, { channel: 4, message: 5, user: 6, emoji: '👍', added: false }]
		},
		{ helper: 'onConnection', event: 'orvanta://connection', json: '{"instance":1,"status":{"state":"connected"}}', args: [1, { state: 'connected' }] },
		{ helper: 'onSound', event: 'orvanta://sound', json: '{"instance":7,"event":"mention"}', args: [7, 'mention'] },
		{ helper: 'onJoinLink', event: 'orvanta://join', json: 'null', args: [] },
		{ helper: 'onSettingsChanged', event: 'orvanta://settings_changed', json: '{"section":"voice","value":{"a":1}}', args: ['voice', { a: 1 }] },
		{ helper: 'onVideoKeyframe', event: 'orvanta://video-keyframe', json: '"camera"', args: ['camera'] },
		{ helper: 'onScreenEnded', event: 'orvanta://screen-ended', json: 'null', args: [null] },
		{ helper: 'onScreenEnded', event: 'orvanta://screen-ended', json: '{"code":"screen_capture","detail":null}', args: [{ code: 'screen_capture', detail: null }] }
	];
	it.each(cases)('$helper hands $json to its handler', ({ helper, event, json, args }) => {
		const got: unknown[][] = [];
		subscribe(helper, (...a) => got.push(a)).deliver(event, json);
		expect(got).toEqual([args]);
	});
});
