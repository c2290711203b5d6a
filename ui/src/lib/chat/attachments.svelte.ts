/**
 * The composer's attachment queue: files waiting to go out with the next
 * message, each uploaded as soon as it is added. An upload that answers after
 * its item was removed deletes the stored file again.
 */
import type { InstanceId } from '$lib/bridge/api';
import type { Id } from '$lib/bridge/json';

export const MAX_ATTACHMENTS = 10;

export interface QueueItem {
	key: number;
	name: string;
	size: number;
	type: string;
	preview: string | null;
	id: Id | null;
	error: string | null;
}

export interface QueueDeps {
	upload(instance: InstanceId, file: Blob, name: string): Promise<{ id: Id }>;
	remove(instance: InstanceId, file: Id): Promise<unknown>;
	preview(file: Blob): string | null;
	release(url: string): void;
	errorText(error: unknown): string;
	translate(key: string, values?: Record<string, unknown>): string;
	formatBytes(bytes: number): string;
}

let nextKey = 1;

export class AttachmentQueue {
	items = $state<QueueItem[]>([]);
	notice = $state<string | null>(null);
	#deps: QueueDeps;
	#running = new Map<number, Promise<void>>();
	#instance = new Map<number, InstanceId>();

	constructor(deps: QueueDeps) {
		this.#deps = deps;
	}

	get uploading(): boolean {
		return this.items.some((i) => i.id === null && i.error === null);
	}
	get ready(): boolean {
		return this.items.length > 0 && this.items.every((i) => i.id !== null);
	}
	get failed(): boolean {
		return this.items.some((i) => i.error !== null);
	}

	/** Adds a batch of files in order; `limit` is the upload limit in bytes, when known. */
	add(instance: InstanceId, files: { file: Blob; name: string }[], limit: number | null): void {
		this.notice = null;
		for (const { file, name } of files) {
			if (this.items.length >= MAX_ATTACHMENTS) {
				this.notice = this.#deps.translate('stage.attach.tooMany', { max: MAX_ATTACHMENTS });
				return;
			}
			if (limit !== null && file.size > limit) {
				this.notice = this.#deps.translate('stage.attach.tooLarge', { name, max: this.#deps.formatBytes(limit) });
				continue;
			}
			const key = nextKey++;
			this.items.push({ key, name, size: file.size, type: file.type, preview: this.#deps.preview(file), id: null, error: null });
			this.#instance.set(key, instance);
			const run = this.#deps.upload(instance, file, name).then(
				(reply) => {
					const item = this.items.find((i) => i.key === key);
					if (item) item.id = reply.id;
					else this.#deps.remove(instance, reply.id).catch(() => {});
				},
				(error) => {
					const item = this.items.find((i) => i.key === key);
					if (item) item.error = this.#deps.errorText(error);
				}
			);
			this.#running.set(key, run);
			void run.finally(() => this.#running.delete(key));
		}
	}

	/** Removes an item: releases its preview and deletes its uploaded file (failures ignored). */
	remove(key: number): void {
		const index = this.items.findIndex((i) => i.key === key);
		if (index < 0) return;
		const [item] = this.items.splice(index, 1);
		if (item.preview) this.#deps.release(item.preview);
		const instance = this.#instance.get(key);
		this.#instance.delete(key);
		if (item.id !== null && instance !== undefined) this.#deps.remove(instance, item.id).catch(() => {});
	}

	/** Removes every item (stage left for another channel or instance) and clears the notice. */
	clear(): void {
		for (const item of [...this.items]) this.remove(item.key);
		this.notice = null;
	}

	/** Waits until every running upload has answered. */
	async settled(): Promise<void> {
		while (this.#running.size > 0) await Promise.all([...this.#running.values()]);
	}

	/** After a successful send the files belong to the message: only the previews are released. */
	sent(): void {
		for (const item of this.items) {
			if (item.preview) this.#deps.release(item.preview);
			this.#instance.delete(item.key);
		}
		this.items = [];
		this.notice = null;
	}
}
