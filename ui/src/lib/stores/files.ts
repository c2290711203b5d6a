/**
 * Stored files as page-local addresses, which of them show inline, and the
 * file chooser.
 */
import type { InstanceId } from '$lib/bridge/api';
import { idText, type Id } from '$lib/bridge/json';

export type FileBytes = (instance: InstanceId, file: Id) => Promise<Uint8Array>;

/**
 * Page-local URLs of stored files, fetched once per instance and file and kept
 * for the life of the page; a failed fetch is forgotten so the next call tries again.
 */
export function createFileUrls(fetchBytes: FileBytes, urlFor: (bytes: Uint8Array, type: string) => string) {
	const cache = new Map<string, Promise<string>>();
	return function fileUrl(instance: InstanceId, file: Id, contentType: string): Promise<string> {
		const key = `${instance}:${idText(file)}`;
		let entry = cache.get(key);
		if (!entry) {
			entry = fetchBytes(instance, file).then((bytes) => urlFor(bytes, contentType));
			entry.catch(() => cache.delete(key));
			cache.set(key, entry);
		}
		return entry;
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
