import { vi } from 'vitest';
import { guardedStorage } from '../../src/lib/stores/storage';


/** A promise with its settle functions, to decide the order of replies. */
export function deferred<T = any>() {
	let resolve!: (value: T) => void;
	let reject!: (error: unknown) => void;
	const promise = new Promise<T>((a, b) => {
		resolve = a;
		reject = b;
	});
	return { promise, resolve, reject };
}

/** Storage in memory, shaped like the web view's. */
export function memoryStorage(initial: Record<string, string> = {}) {
	const map = new Map(Object.entries(initial));
	return {
		map,
		storage: guardedStorage({
			getItem: (k: string) => map.get(k) ?? null,
			setItem: (k: string, v: string) => void map.set(k, v),
			removeItem: (k: string) => void map.delete(k)
		} as Storage)
	};
}

export function fakeApi() {
	const handlers: Record<string, ((...args: any[]) => void)[]> = {};
	const on = (name: string) => (handler: (...args: any[]) => void) => void (handlers[name] ??= []).push(handler);
	const api = {
		demo: false,
		restore: vi.fn(async (): Promise<any> => []),
		connect: vi.fn(),
		disconnect: vi.fn(async () => null),
		getState: vi.fn((_id: number): Promise<any> => new Promise(() => {})),
		reconnectInstance: vi.fn(async () => null),
		fetchMessages: vi.fn(async (..._args: any[]): Promise<any> => []),
		notify: vi.fn(async () => false),
		settingsGet: vi.fn(async (): Promise<any> => ({ version: 1 })),
		settingsSet: vi.fn(async (_section: string, values: any): Promise<any> => values),
		onState: on('state'),
		onMessage: on('message'),
		onReaction: on('reaction'),
		onConnection: on('connection'),
		onSettingsChanged: on('settings')
	};
	const emit = (name: string, ...args: any[]) => (handlers[name] ?? []).forEach((h) => h(...args));
	return { api, emit };
}


export const info = (id: number, server_url = `https://s${id}.example.org`) => ({ id, server_url, username: 'anna', name: null, remembered: true });
