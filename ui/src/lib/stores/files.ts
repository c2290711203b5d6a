/**
 * Stored files as page-local addresses, which of them show inline, and the
 * file chooser.
 */
import type { InstanceId } from '$lib/bridge/api';
import { idText, type Id } from '$lib/bridge/json';

export type FileBytes = (instance: InstanceId, file: Id) => Promise<Uint8Array>;

/**
 * Bytes of stored files the page keeps as page-local URLs. Enough for every
 * custom emoji and icon of a few servers and the pictures of a long
 * conversation; past it, the files used longest ago give their bytes up.
 */
export const FILE_URL_BUDGET = 32 * 1024 * 1024;

/**
 * Page-local URLs of stored files, fetched once per instance and file and
 * shared by every element that shows one; a failed fetch is forgotten so the
 * next call tries again. When the bytes held pass `budget`, the URLs used
 * longest ago are released (`release`); an element already showing one keeps
 * its picture, and the next call fetches the file again.
 */
export function createFileUrls(
	fetchBytes: FileBytes,
	urlFor: (bytes: Uint8Array, type: string) => string,
	release: (url: string) => void = (url) => URL.revokeObjectURL(url),
	budget = FILE_URL_BUDGET
) {
	// in order of use, least recently used first
	const cache = new Map<string, { url: Promise<string>; held?: { url: string; size: number } }>();
	let held = 0;
	const evict = (keep: string) => {
		for (const [key, entry] of cache) {
			if (held <= budget) return;
			if (key === keep || !entry.held) continue;
			cache.delete(key);
			held -= entry.held.size;
			release(entry.held.url);
		}
	};
	return function fileUrl(instance: InstanceId, file: Id, contentType: string): Promise<string> {
		const key = `${instance}:${idText(file)}`;
		let entry = cache.get(key);
		if (entry) {
			cache.delete(key);
			cache.set(key, entry);
			return entry.url;
		}
		const fresh: { url: Promise<string>; held?: { url: string; size: number } } = {
			url: fetchBytes(instance, file).then((bytes) => {
				const url = urlFor(bytes, contentType);
				if (cache.get(key) === fresh) {
					fresh.held = { url, size: bytes.byteLength };
					held += bytes.byteLength;
					evict(key);
				}
				return url;
			})
		};
		fresh.url.catch(() => {
			if (cache.get(key) === fresh) cache.delete(key);
		});
		cache.set(key, fresh);
		return fresh.url;
	};
}

export const blobUrl = (bytes: Uint8Array, type: string) => URL.createObjectURL(new Blob([bytes as BlobPart], { type }));

/** True for images the page shows inline (no SVG, which could carry scripts). */
export function isDisplayableImage(contentType: string): boolean {
	return contentType.startsWith('image/') && contentType !== 'image/svg+xml';
}

/** Opens the file chooser; resolves with the first chosen file, or undefined when cancelled. */
export function pickFile(accept: string): Promise<File | undefined> {
	return new Promise((resolve) => {
		const input = document.createElement('input');
		input.type = 'file';
		input.accept = accept;
		input.addEventListener('change', () => resolve(input.files?.[0] ?? undefined), { once: true });
		input.addEventListener('cancel', () => resolve(undefined), { once: true });
		input.click();
	});
}
