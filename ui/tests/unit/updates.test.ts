import { describe, expect, it, vi } from 'vitest';
import { limit } from '../machine';
import { Updates, type DownloadEvent, type UpdateDeps, type UpdateHandle } from '../../src/lib/window/updates.svelte';

function deferred<T = any>() {
	let resolve!: (value: T) => void;
	const promise = new Promise<T>((a) => (resolve = a));
	return { promise, resolve };
}

/** An update store over fakes; `answers` are the replies to the confirmation questions in order. */
function setup(over: Partial<UpdateDeps> = {}, answers: boolean[] = []) {
	const notices: [string, string | undefined][] = [];
	const logs: [string, string][] = [];
	const questions: string[] = [];
	const deps: UpdateDeps & { [k: string]: any } = {
		demo: false,
		updatesConfigured: vi.fn(async () => true),
		appVersion: vi.fn(async () => '0.4.0'),
		check: vi.fn(async (): Promise<UpdateHandle | null> => ({ rid: 1, version: '0.5.0' })),
		downloadAndInstall: vi.fn(async () => {}),
		release: vi.fn(async () => {}),
		restart: vi.fn(async () => {}),
		autoUpdate: () => true,
		ask: vi.fn(async (request) => {
			questions.push(request.title);
			return answers.shift() ?? false;
		}),
		notify: (text, kind) => void notices.push([text, kind]),
		log: (level, message) => void logs.push([level, message]),
		translate: (key, values) => `${key}${values ? JSON.stringify(values) : ''}`,
		errorText: (e: any) => `text:${e?.code ?? e}`,
		describeError: (e: any) => `${e?.code ?? e}`,
		...over
	};
	return { deps, updates: new Updates(deps), notices, logs, questions };
}

describe('update check at start', () => {
	it.each([
		{ name: 'build without update key', over: { updatesConfigured: async () => false } },
		{ name: 'autoUpdate off', over: { autoUpdate: () => false } },
		{ name: 'demo backend', over: { demo: true } }
	])('$name: no check', async ({ over }) => {
		const { deps, updates } = setup(over);
		await updates.startup();
		expect(deps.check).not.toHaveBeenCalled();
		expect(updates.phase).toBe('idle');
	});

	it('the demo backend asks nothing and counts as not configured', async () => {
		const { deps, updates } = setup({ demo: true });
		await updates.load();
		expect(updates.configured).toBe(false);
		expect(deps.updatesConfigured).not.toHaveBeenCalled();
	});

	it('a failing automatic check writes only the warn line, no notice', async () => {
		const { updates, notices, logs } = setup({ check: async () => Promise.reject({ code: 'timeout' }) });
		await updates.startup();
		expect(logs).toEqual([['warn', 'update check failed: timeout']]);
		expect(notices).toEqual([]);
		expect([updates.phase, updates.error]).toEqual(['failed', 'text:timeout']);
	});

	it('offers a found version once; after a refusal a later automatic check does not ask again but "Install" does', async () => {
		const { updates, questions } = setup({}, [false]);
		await updates.startup();
		expect(questions).toEqual(['updates.availableTitle{"version":"0.5.0"}']);
		expect([updates.phase, updates.available, updates.declined]).toEqual(['available', '0.5.0', true]);
		await updates.check(false);
		expect(questions).toHaveLength(1);
		await updates.offer();
		expect(questions).toHaveLength(2);
	});
});

describe('check asked for by the user', () => {
	it('no newer version: phase "current" and a success notice with the installed version', async () => {
		const { updates, notices } = setup({ check: async () => null });
		await updates.check(true);
		expect(updates.phase).toBe('current');
		expect(notices).toEqual([['updates.current{"version":"0.4.0"}', 'success']]);
	});

	it('a failure becomes the notice "updates.checkFailed"', async () => {
		const { updates, notices } = setup({ check: async () => Promise.reject({ code: 'unreachable' }) });
		await updates.check(true);
		expect(notices).toEqual([['updates.checkFailed{"error":"text:unreachable"}', undefined]]);
	});

	// the updater's own failures are English texts of the network and signature code
	it.each([
		{ name: 'a coded backend error keeps its text', failure: { code: 'unreachable' }, error: 'text:unreachable', logged: 'unreachable' },
		{ name: "the updater's raw text", failure: "Couldn't resolve host name", error: 'updates.checkError', logged: "Couldn't resolve host name" },
		{ name: 'an error object', failure: new Error('bad manifest'), error: 'updates.checkError', logged: 'Error: bad manifest' }
	])('a failed check the user asked for: $name', async ({ failure, error, logged }) => {
		const { updates, notices, logs } = setup({ check: async () => Promise.reject(failure), describeError: (e: any) => e?.code ?? String(e) });
		await updates.check(true);
		expect([updates.phase, updates.error, updates.phaseText()]).toEqual(['failed', error, `updates.failedShort{"error":"${error}"}`]);
		expect(notices).toEqual([[`updates.checkFailed{"error":"${error}"}`, undefined]]);
		// the detail stays in the log
		expect(logs).toEqual([['warn', `update check failed: ${logged}`]]);
	});

	it('does nothing while a check runs, and releases the previous handle when the next returns', async () => {
		const first = deferred<UpdateHandle | null>();
		const check = vi.fn().mockReturnValueOnce(first.promise).mockResolvedValueOnce({ rid: 2, version: '0.5.1' });
		const { deps, updates } = setup({ check });
		const running = updates.check(true);
		await vi.waitFor(() => expect(updates.phase).toBe('checking'), { timeout: limit(1000) });
		await updates.check(true);
		expect(check).toHaveBeenCalledTimes(1);
		first.resolve({ rid: 1, version: '0.5.0' });
		await running;
		expect(deps.release).not.toHaveBeenCalled();
		await updates.check(true);
		expect(deps.release).toHaveBeenCalledWith(1);
	});
});

describe('install', () => {
	it.each<{ name: string; events: DownloadEvent[]; percent: number | null }>([
		{ name: 'announced length', events: [{ event: 'Started', data: { contentLength: 200 } }, { event: 'Progress', data: { chunkLength: 50 } }], percent: 25 },
		{ name: 'no length', events: [{ event: 'Started', data: {} }, { event: 'Progress', data: { chunkLength: 50 } }], percent: null },
		{ name: 'zero length', events: [{ event: 'Started', data: { contentLength: 0 } }, { event: 'Progress', data: { chunkLength: 50 } }], percent: null },
		{ name: 'more than announced', events: [{ event: 'Started', data: { contentLength: 10 } }, { event: 'Progress', data: { chunkLength: 50 } }], percent: 100 }
	])('progress with $name', async ({ events, percent }) => {
		const gate = deferred<void>();
		let seen: { phase: string; percent: number | null; text: string | null } | null = null;
		const { updates } = setup({
			downloadAndInstall: async (_h, onEvent) => {
				for (const e of events) onEvent(e);
				seen = { phase: updates.phase, percent: updates.percent, text: updates.phaseText() };
				await gate.promise;
			}
		}, [true, false]);
		const run = updates.check(true);
		await vi.waitFor(() => expect(seen).not.toBeNull(), { timeout: limit(1000) });
		expect(seen).toEqual({
			phase: 'downloading',
			percent,
			text: percent === null ? 'updates.downloading' : `updates.downloadingPercent{"percent":${percent}}`
		});
		gate.resolve();
		await run;
	});

	it('a refused restart leaves "ready"; a confirmed one restarts', async () => {
		const refused = setup({}, [true, false]);
		await refused.updates.check(true);
		expect([refused.updates.phase, refused.updates.progress, refused.updates.phaseText()]).toEqual(['ready', null, 'updates.readyShort']);
		expect(refused.deps.restart).not.toHaveBeenCalled();
		const confirmed = setup({}, [true, true]);
		await confirmed.updates.check(true);
		expect(confirmed.deps.restart).toHaveBeenCalledTimes(1);
	});

	it('a failed install logs an error line and shows "updates.installFailed"', async () => {
		const { updates, logs, notices } = setup({ downloadAndInstall: async () => Promise.reject({ code: 'signature' }) }, [true]);
		await updates.check(true);
		expect([updates.phase, updates.progress, updates.error]).toEqual(['failed', null, 'text:signature']);
		expect(logs).toEqual([['error', 'update install failed: signature']]);
		expect(notices).toEqual([['updates.installFailed{"error":"text:signature"}', undefined]]);
	});

	it("a failed install with the updater's raw text shows the translated one and logs the raw one", async () => {
		const { updates, logs } = setup({ downloadAndInstall: async () => Promise.reject('signature mismatch'), describeError: String }, [true]);
		await updates.check(true);
		expect(updates.error).toBe('updates.installError');
		expect(logs).toEqual([['error', 'update install failed: signature mismatch']]);
	});
});
