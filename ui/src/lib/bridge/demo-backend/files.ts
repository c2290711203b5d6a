/** The demo's file store: uploads kept in memory, usage, saving and the avatar. */
import { byteLength, toBytes, type Bytes } from '../core';
import type { UploadOptions } from '../direct';
import { uiError } from '../demo-rules';
import type { DemoFileStore } from '../demo';
import { MAX_STORAGE, copy, num, type DemoWorld } from './world';

export function fileStore(w: DemoWorld) {
	const { instances, attachmentRegistry, emitState, meOf, sync, storeOf, known, withStore } = w;
	return {
		async upload(instance, file: Bytes, options: UploadOptions = {}) {
			const store = storeOf(instance);
			const inst = instances.get(num(instance))!;
			const own = file as Partial<File>;
			const contents = await toBytes(file);
			const record = {
				id: w.nextFile++,
				uploader: inst.state ? inst.state.me : 0,
				name: options.name || (typeof own.name === 'string' && own.name) || 'file',
				content_type: (typeof own.type === 'string' && own.type) || 'application/octet-stream',
				size: byteLength(file),
				sha256: '',
				created_ms: Date.now()
			};
			store.set(record.id, { record, usages: [], contents });
			attachmentRegistry.set(record.id, { id: record.id, name: record.name, content_type: record.content_type, size: record.size });
			inst.state.files.push(copy(record));
			emitState(num(instance), inst);
			return record.id;
		},
		list: (instance) => withStore(instance, (store) => [...store.values()].map((f) => ({ ...f.record, usages: f.usages }))),
		usage: (instance) =>
			withStore(instance, (store) => ({
				used_bytes: [...store.values()].reduce((sum, f) => sum + f.record.size, 0),
				max_storage: MAX_STORAGE
			})),
		content: async (instance, file) => {
			const entry = known(storeOf(instance), file);
			if (!entry.contents) throw uiError('not_found');
			return new Uint8Array(entry.contents);
		},
		save: (instance, file, name) =>
			sync(() => {
				const entry = known(storeOf(instance), file);
				if (!entry.contents) throw uiError('not_found');
				const url = URL.createObjectURL(new Blob([entry.contents as BlobPart], { type: entry.record.content_type }));
				const anchor = document.createElement('a');
				anchor.href = url;
				anchor.download = name;
				anchor.click();
				setTimeout(() => URL.revokeObjectURL(url), 10_000);
				return null;
			}),
		reveal: async () => null,
		remove: (instance, file) =>
			withStore(instance, (store) => {
				known(store, file);
				store.delete(num(file));
				return null;
			}),
		setAvatar: (instance, file) =>
			withStore(instance, (store) => {
				const chosen = file === null || file === undefined ? null : known(store, file);
				const inst = instances.get(num(instance))!;
				const me = inst.state.me;
				for (const entry of store.values()) entry.usages = entry.usages.filter((u) => u.type !== 'avatar');
				if (chosen) chosen.usages.push({ type: 'avatar', user: me });
				const own = meOf(inst);
				if (chosen) own.avatar = chosen.record.id;
				else delete own.avatar;
				emitState(num(instance), inst);
				return null;
			})
	} satisfies DemoFileStore;
}
