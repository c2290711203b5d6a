import { describe, expect, it, vi } from 'vitest';
import { AttachmentQueue, type QueueDeps } from '../../src/lib/chat/attachments.svelte';
import { encodeContent, grouped, reactionNames, submit } from '../../src/lib/chat/compose';
import { member } from './view-fixtures';

function deferred<T>() {
	let resolve!: (v: T) => void;
	let reject!: (e: unknown) => void;
	const promise = new Promise<T>((a, b) => ((resolve = a), (reject = b)));
	return { promise, resolve, reject };
}

function makeQueue() {
	const uploads: { name: string; result: ReturnType<typeof deferred<{ id: number }>> }[] = [];
	const removed: [number, number][] = [];
	const deps: QueueDeps = {
		upload: (_instance, _file, name) => {
			const result = deferred<{ id: number }>();
			uploads.push({ name, result });
			return result.promise;
		},
		remove: async (instance, file) => void removed.push([instance, Number(file)]),
		preview: () => null,
		release: () => {},
		errorText: (e) => String((e as Error).message),
		translate: (key, values) => `${key}${values ? JSON.stringify(values) : ''}`,
		formatBytes: (n) => `${n} B`
	};
	return { queue: new AttachmentQueue(deps), uploads, removed };
}
const file = (size: number) => ({ file: new Blob([new Uint8Array(size)]), name: `f${size}` });
const tick = () => new Promise((r) => setTimeout(r, 0));

describe('attachment queue', () => {
	it('refuses an 11th file and accepts a file of exactly the upload limit', () => {
		const { queue, uploads } = makeQueue();
		queue.add(1, Array.from({ length: 9 }, () => file(1)), 10);
		queue.add(1, [file(11), file(10), file(1)], 10);
		expect(queue.items.map((i) => i.name)).toEqual([...Array(9).fill('f1'), 'f10']);
		expect(uploads).toHaveLength(10);
		expect(queue.notice).toBe('stage.attach.tooMany{"max":10}');
		queue.add(1, [file(11)], 10);
		expect(queue.notice).toBe('stage.attach.tooMany{"max":10}');
		queue.remove(queue.items[0].key);
		queue.add(1, [file(11)], 10);
		expect(queue.notice).toBe('stage.attach.tooLarge{"name":"f11","max":"10 B"}');
	});

	it('deletes the stored file when its item was removed during the upload', async () => {
		const { queue, uploads, removed } = makeQueue();
		queue.add(3, [file(1)], null);
		queue.clear();
		uploads[0].result.resolve({ id: 77 });
		await tick();
		expect(removed).toEqual([[3, 77]]);
	});
});

describe('sending', () => {
	const send = () => vi.fn(async (_content: string, _ids: unknown[]) => null);
	const same = (t: string) => t;

	it.each([
		['   ', 'not sent'],
		['', 'not sent']
	])('a text %j without files is not sent', async (text) => {
		const { queue } = makeQueue();
		const out = send();
		expect(await submit(text, queue, same, out, String)).toEqual({ sent: false, error: null });
		expect(out).not.toHaveBeenCalled();
	});

	it('sends blanks around a text as typed and only files with the content ""', async () => {
		const { queue, uploads } = makeQueue();
		const out = send();
		expect(await submit('  hi  ', queue, same, out, String)).toEqual({ sent: true });
		queue.add(1, [file(2)], null);
		uploads[0].result.resolve({ id: 5 });
		expect(await submit('  ', queue, same, out, String)).toEqual({ sent: true });
		expect(out.mock.calls).toEqual([
			['  hi  ', []],
			['', [5]]
		]);
		expect(queue.items).toEqual([]);
	});

	it('an upload failing while the send waits keeps text and files and reports the failure', async () => {
		const { queue, uploads } = makeQueue();
		const out = send();
		queue.add(1, [file(1), file(2)], null);
		uploads[0].result.resolve({ id: 5 });
		const pending = submit('look', queue, same, out, String);
		uploads[1].result.reject(new Error('too big'));
		expect(await pending).toEqual({ sent: false, error: 'too big' });
		expect(out).not.toHaveBeenCalled();
		expect(queue.items.map((i) => [i.name, i.id, i.error])).toEqual([
			['f1', 5, null],
			['f2', null, 'too big']
		]);
	});

	it('a failed send keeps the queue and returns the error text', async () => {
		const { queue, uploads } = makeQueue();
		queue.add(1, [file(1)], null);
		uploads[0].result.resolve({ id: 5 });
		const out = vi.fn(async () => {
			throw new Error('offline');
		});
		expect(await submit('x', queue, same, out, (e) => (e as Error).message)).toEqual({ sent: false, error: 'offline' });
		expect(queue.items).toHaveLength(1);
	});

	it('encodes mentions before custom emoji and leaves code alone', () => {
		const members = [member(7, 'Ada')];
		const emojis = [{ id: 60, name: 'orvanta' }];
		expect(encodeContent('@ada :orvanta: `:orvanta: @ada`', members, emojis)).toBe('<@7> <:orvanta:60> `:orvanta: @ada`');
		expect(encodeContent(' \n ', members, emojis)).toBe('');
	});
});

describe('grouping and reaction names', () => {
	const at = (h: number, m: number, s = 0) => new Date(2026, 5, 10, h, m, s).getTime();
	it.each([
		[{ author: 1, timestamp_ms: at(10, 0) }, { author: 1, timestamp_ms: at(10, 4, 59) }, true],
		[{ author: 1, timestamp_ms: at(10, 0) }, { author: 1, timestamp_ms: at(10, 5) }, false],
		[{ author: 1, timestamp_ms: at(23, 58) }, { author: 1, timestamp_ms: at(23, 58) + 3 * 60_000 }, false],
		[{ author: 1, timestamp_ms: at(10, 0) }, { author: 2, timestamp_ms: at(10, 1) }, false],
		[undefined, { author: 1, timestamp_ms: at(10, 0) }, false]
	])('%j then %j grouped: %s', (previous, message, expected) => {
		expect(grouped(previous, message)).toBe(expected);
	});

	it('shows three names and counts the rest; the own user is "you"', () => {
		const members = new Map([2, 3, 4].map((u) => [u, member(u, `u${u}`)]));
		expect(reactionNames([2, 1, 9, 4], 1, (u) => members.get(Number(u)), 'you', '?')).toEqual({ names: ['u2', 'you', '?'], more: 1 });
	});
});
