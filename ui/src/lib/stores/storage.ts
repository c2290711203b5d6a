/**
 * The web view's local storage with every access guarded: a storage that is
 * missing or throws reads as empty, and failed writes are ignored.
 */
export interface SafeStorage {
	get(key: string): string | null;
	set(key: string, value: string): void;
	remove(key: string): void;
	/** The key's JSON value, or null when it is absent or unreadable. */
	getJson(key: string): unknown;
	setJson(key: string, value: unknown): void;
}

/** Page-local values only (never backend data, which needs the lossless reader). */
export function guardedStorage(storage: Storage | null | undefined): SafeStorage {
	const get = (key: string): string | null => {
		try {
			return storage ? storage.getItem(key) : null;
		} catch {
			return null;
		}
	};
	const set = (key: string, value: string) => {
		try {
			storage?.setItem(key, value);
		} catch {
			// storage full or disabled
		}
	};
	return {
		get,
		set,
		remove(key) {
			try {
				storage?.removeItem(key);
			} catch {
				// ignored like a failed write
			}
		},
		getJson(key) {
			const text = get(key);
			if (text === null) return null;
			try {
				return JSON.parse(text);
			} catch {
				return null;
			}
		},
		setJson(key, value) {
			set(key, JSON.stringify(value));
		}
	};
}

/** The page's own local storage, when it has one. */
export function pageStorage(): SafeStorage {
	let storage: Storage | null = null;
	try {
		storage = globalThis.localStorage ?? null;
	} catch {
		storage = null;
	}
	return guardedStorage(storage);
}
