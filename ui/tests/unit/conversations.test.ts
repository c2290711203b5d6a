import { describe, expect, it } from 'vitest';
import { conversationMatches, existingPair, leaveConversation, startConversation } from '../../src/lib/chat/conversations';
import type { ServerView } from '../../src/lib/stores/client.svelte';
import { channel, member as viewMember, serverView } from './view-fixtures';

const member = (user: number, username: string, display_name: string | null = null, bot = false) => viewMember(user, username, { display_name, bot });

const view: ServerView = serverView({
	name: 'Kiesel',
	members: [
		member(1, 'ada', 'Ada'),
		member(2, 'wenke', 'Wenke'),
		member(3, 'musikbot', 'Musik', true),
		member(4, 'bo', 'Wendelin'),
		...Array.from({ length: 8 }, (_, i) => member(10 + i, `we${i}`))
	],
	conversations: [channel(26, 'Wenke', { members: [1, 2] }), channel(27, 'Drei', { members: [1, 4, 10] })]
});

describe('new conversation: member search', () => {
	it.each([
		['an empty or blank query matches nobody', '  ', [] as number[]],
		['user name or shown name, trimmed and in any case; at most six', ' WE ', [2, 4, 10, 11, 12, 13]],
		['the shown name counts ("Wendelin" for "bo")', 'wendel', [4]],
		['oneself never matches', 'ada', []],
		['bots never match', 'musik', []]
	])('%s', (_, query, users) => {
		expect(conversationMatches(view, [], query).map((m) => m.user)).toEqual(users);
	});

	it('chosen members are left out', () => {
		expect(conversationMatches(view, [2, 10], 'we').map((m) => m.user)).toEqual([4, 11, 12, 13, 14, 15]);
	});
});

describe('new conversation: start', () => {
	function deps() {
		const calls: unknown[][] = [];
		return {
			calls,
			deps: {
				create: async (...args: unknown[]) => {
					calls.push(['create', ...args]);
					return 99;
				},
				select: (id: unknown) => void calls.push(['select', id]),
				selectWhenReady: (id: unknown) => void calls.push(['selectWhenReady', id])
			}
		};
	}

	it('one member without a title reopens the existing two-person conversation', async () => {
		const { calls, deps: d } = deps();
		await startConversation(d, 7, view, [2], '   ');
		expect(calls).toEqual([['select', 26]]);
	});

	it.each([
		['one member with a title creates a new one', [2], ' Plan ', 'Plan'],
		['one member without a two-person conversation', [4], '', null],
		['several members, title trimmed, ids in choice order', [10, 4], '', null]
	])('%s', async (_, chosen, title, sent) => {
		const { calls, deps: d } = deps();
		await startConversation(d, 7, view, chosen, title);
		expect(calls).toEqual([
			['create', 7, chosen, sent],
			['selectWhenReady', 99]
		]);
	});

	it('a three-person conversation is never reused for one member', () => {
		expect(existingPair(view, 10)).toBeUndefined();
		expect(existingPair(view, 2)?.id).toBe(26);
	});

	it('a failure reaches the dialog and nothing is opened', async () => {
		const calls: unknown[] = [];
		const failing = {
			create: async () => {
				throw { code: 'conversation_not_ready', detail: null };
			},
			select: (id: unknown) => void calls.push(id),
			selectWhenReady: (id: unknown) => void calls.push(id)
		};
		await expect(startConversation(failing, 7, view, [4], '')).rejects.toEqual({ code: 'conversation_not_ready', detail: null });
		expect(calls).toEqual([]);
	});
});

describe('leaving a conversation', () => {
	function deps(answer: boolean, fail = false) {
		const log: unknown[][] = [];
		return {
			log,
			deps: {
				ask: async (request: unknown) => {
					log.push(['ask', request]);
					return answer;
				},
				leave: async (...args: unknown[]) => {
					log.push(['leave', ...args]);
					if (fail) throw { code: 'not_connected', detail: null };
				},
				notify: (text: string, kind: string) => void log.push(['notify', text, kind]),
				translate: (key: string, values?: Record<string, unknown>) => `${key}${values ? JSON.stringify(values) : ''}`,
				errorText: (e: unknown) => `text:${(e as { code: string }).code}`
			}
		};
	}

	it('asks with a dangerous confirmation and leaves when confirmed', async () => {
		const { log, deps: d } = deps(true);
		await leaveConversation(d, 3, { id: 26, name: 'Wenke' });
		expect(log).toEqual([
			['ask', { title: 'dm.leaveTitle{"name":"Wenke"}', body: 'dm.leaveBody', confirm: 'dm.leave', danger: true }],
			['leave', 3, 26]
		]);
	});

	it('does nothing when refused; a failure is one danger notice', async () => {
		const refused = deps(false);
		await leaveConversation(refused.deps, 3, { id: 26, name: 'Wenke' });
		expect(refused.log.map((l) => l[0])).toEqual(['ask']);

		const failed = deps(true, true);
		await leaveConversation(failed.deps, 3, { id: 26, name: 'Wenke' });
		expect(failed.log.slice(1)).toEqual([
			['leave', 3, 26],
			['notify', 'text:not_connected', 'danger']
		]);
	});
});
