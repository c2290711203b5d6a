// What a window left open keeps while messages keep arriving: after the
// garbage is collected, the page holds no more nodes, listeners or message
// objects after some seven hundred messages than after three hundred, and a
// closed emoji picker leaves none of its dataset behind. Counted through the
// browser's own debugging protocol, never timed.
import type { CDPSession, Page } from 'playwright-core';
import { limit } from '../machine';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launch, openShell, type Session } from './support';
import type { ServerView } from '../../src/lib/bridge/commands.gen';
import { category, channel, member, OTHER_OWNER, serverView } from '../unit/view-fixtures';

let session: Session;
beforeAll(async () => {
	session = await launch();
});
afterAll(async () => {
	await session?.close();
});

const VIEW: ServerView = serverView({
	owner: OTHER_OWNER,
	permissions: 0,
	categories: [
		category(10, 'Text', [
			channel(20, 'allgemein', { permissions: 2 ** 22 - 1, category: 10 }),
			channel(21, 'nebenan', { permissions: 2 ** 22 - 1, category: 10 })
		])
	],
	members: [member(1, 'anna'), member(2, 'bert', { display_name: 'Bert' })]
});

interface Counts {
	nodes: number;
	listeners: number;
	/** Message objects (and the page's reactive copies of them) still reachable. */
	messages: number;
}

/** Objects reachable from the page for which `test` (the source of a function of one object) answers true. */
async function reachable(cdp: CDPSession, test: string): Promise<number> {
	const objectGroup = 'counts';
	const proto = await cdp.send('Runtime.evaluate', { expression: 'Object.prototype', objectGroup });
	const all = await cdp.send('Runtime.queryObjects', { prototypeObjectId: proto.result.objectId!, objectGroup });
	const found = await cdp.send('Runtime.callFunctionOn', {
		objectId: all.objects.objectId!,
		functionDeclaration: `function () {
			const test = ${test};
			let n = 0;
			for (const o of this) {
				try {
					if (o && typeof o === 'object' && test(o)) n++;
				} catch (e) {}
			}
			return n;
		}`,
		returnByValue: true
	});
	await cdp.send('Runtime.releaseObjectGroup', { objectGroup });
	return found.result.value as number;
}

async function collectGarbage(page: Page, cdp: CDPSession): Promise<void> {
	// let pending frames and tasks finish, then collect twice (weak references clear in the second)
	await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 50))));
	await cdp.send('HeapProfiler.collectGarbage');
	await cdp.send('HeapProfiler.collectGarbage');
}

async function counts(page: Page, cdp: CDPSession): Promise<Counts> {
	await collectGarbage(page, cdp);
	const dom = await cdp.send('Memory.getDOMCounters');
	const messages = await reachable(cdp, `(o) => typeof o.timestamp_ms === 'number' && 'author' in o && 'channel' in o`);
	return { nodes: dom.nodes, listeners: dom.jsEventListeners, messages };
}

describe('a window left open', () => {
	it('holds no more after hundreds more received messages, in the open channel and beside it', async () => {
		const { page, errors } = await openShell(session, { view: VIEW, replies: { notify: 'true' } });
		await page.locator('[data-testid="stage"] .log').waitFor();
		const cdp = await page.context().newCDPSession(page);

		// every tenth message mentions the reader and every fifth gets a reaction; every
		// seventh brings one more to the other channel (unread, mentions); the fake shell
		// forgets its records between batches
		const arrive = async (from: number, count: number) => {
			for (let start = from; start < from + count; start += 50) {
				const end = Math.min(start + 50, from + count);
				await page.evaluate(
					({ start, end }) => {
						const fake = window.__fakeShell;
						const sent: Promise<void>[] = [];
						const deliver = (id: number, channel: number) => {
							const mention = id % 10 === 0;
							const message = {
								id,
								channel,
								author: 2,
								body: { kind: 'plaintext', data: `Nachricht ${id}${mention ? ' <@1>' : ''}` },
								mentions: mention ? [1] : [],
								timestamp_ms: Date.now()
							};
							sent.push(fake.emit('orvanta://message', JSON.stringify({ instance: 1, message })));
							if (id % 5 === 0) {
								const reaction = { instance: 1, channel, message: id, user: 2, emoji: '👍', added: true };
								sent.push(fake.emit('orvanta://reaction', JSON.stringify(reaction)));
							}
						};
						for (let id = start; id < end; id++) {
							deliver(id, 20);
							if (id % 7 === 0) deliver(1_000_000 + id, 21);
						}
						return Promise.all(sent).then(() => {
							fake.calls.length = 0;
						});
					},
					{ start, end }
				);
				// a locator, not an element handle: a handle would keep its message alive
				await page.locator(`[data-message="${end - 1}"]`).waitFor();
			}
		};
		const shown = () => page.locator('[data-testid="stage"] article.message').count();

		// the open channel keeps its newest 100 to 150 messages: both counts are taken at
		// the same point of that cycle (51 messages long), so they may differ only by what is kept
		await arrive(1, 300);
		const early = await counts(page, cdp);
		const earlyShown = await shown();
		// more than the limits below, so that one node, listener or message kept per message fails
		await arrive(301, 51 * 8);
		const late = await counts(page, cdp);
		expect(earlyShown).toBeLessThanOrEqual(150);
		expect(await shown()).toBe(earlyShown);
		// the log still follows the newest message
		expect(await page.locator('[data-testid="stage"] .log').evaluate((log) => log.scrollHeight - log.scrollTop - log.clientHeight)).toBeLessThan(40);

		expect(late.messages - early.messages).toBeLessThan(20);
		expect(late.nodes - early.nodes).toBeLessThan(300);
		expect(late.listeners - early.listeners).toBeLessThan(20);
		expect(errors).toEqual([]);
	}, limit(120_000));

	it('keeps no emoji dataset once the picker is closed, and shows it again when reopened', async () => {
		const { page, errors } = await openShell(session, { view: VIEW });
		const cdp = await page.context().newCDPSession(page);
		// a record of the dataset, or an entry of the picker's groups made from it
		const emojiData = () => reachable(cdp, `(o) => typeof o.emoji === 'string' && 'version' in o || typeof o.unicode === 'string' && typeof o.search === 'string'`);
		const cells = page.locator('[data-testid="emoji-picker"] .cell');

		for (let round = 0; round < 2; round++) {
			await page.getByRole('button', { name: 'Insert emoji' }).click();
			await page.locator('[data-testid="emoji-picker"] .scroll:not(:has(p.state))').waitFor();
			// a group's cells are drawn once the group comes near the view, a frame or more after it is laid out
			await expect.poll(() => cells.count(), { timeout: 10_000 }).toBeGreaterThan(100);
			await collectGarbage(page, cdp);
			expect(await emojiData()).toBeGreaterThan(1000);

			await page.keyboard.press('Escape');
			await page.locator('[data-testid="emoji-picker"]').waitFor({ state: 'detached' });
			await collectGarbage(page, cdp);
			expect(await emojiData()).toBe(0);
		}
		expect(errors).toEqual([]);
	}, limit(60_000));

	it('makes the cells of the picker as their group nears the visible part of the list, in the place the group kept for them', async () => {
		const { page, errors } = await openShell(session, { view: VIEW });
		const cells = page.locator('[data-testid="emoji-picker"] .cell');
		const list = page.locator('[data-testid="emoji-picker"] .scroll');
		await page.getByRole('button', { name: 'Insert emoji' }).click();
		await page.locator('[data-testid="emoji-picker"] .scroll:not(:has(p.state))').waitFor();
		// the recently used and the first group: a few hundred of some 1,900
		await page.locator('[data-testid="emoji-picker"] .cell[data-key="😀"]').waitFor();
		const opened = await cells.count();
		expect(opened).toBeGreaterThan(100);
		expect(opened).toBeLessThan(500);
		const height = await list.evaluate((l) => l.scrollHeight);

		// the end of the list: the flags are made, the groups scrolled past are not
		await list.evaluate((l) => (l.scrollTop = l.scrollHeight));
		await page.locator('[data-testid="emoji-picker"] .cell[data-key="🇩🇪"]').waitFor();
		expect(await cells.count()).toBeLessThan(1000);

		// focus in the list makes all of them, and each group takes the height it kept, to a row
		await cells.first().focus();
		await page.waitForFunction(() => document.querySelectorAll('[data-testid="emoji-picker"] .cell').length > 1800);
		const groups = await list.locator('section').count();
		expect(Math.abs((await list.evaluate((l) => l.scrollHeight)) - height)).toBeLessThanOrEqual(36 * groups);
		expect(errors).toEqual([]);
	}, limit(60_000));
});
