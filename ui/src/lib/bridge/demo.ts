/**
 * The in-page backend used when the page runs in an ordinary browser.
 *
 * `DemoBackend` has every member of `Api` and answers from memory, one made-up
 * server per login; `DemoFileStore` stands in for the file API. Both reject
 * with the same {code, detail} shape as the real backend and hand out copies
 * only, so a caller never shares objects with the demo's state. Voice, video,
 * screen sharing, system integration, the debug log and updates are not
 * emulated; their screens check `demo` themselves.
 */
import type { Api } from './api';
import type { UiError } from './core';
import type { FilesApi } from './direct';
import { adminBackend } from './demo-backend/admin';
import { fileStore } from './demo-backend/files';
import { messagesBackend } from './demo-backend/messages';
import { sessionBackend } from './demo-backend/session';
import { structureBackend } from './demo-backend/structure';
import { createWorld } from './demo-backend/world';

/** Every member of `Api`, answering as the backend's declared replies (commands.gen.ts). */
export type DemoBackend = Omit<Api, 'demo'> & { readonly demo: true };

export type DemoFileStore = FilesApi;

export interface Demo {
	backend: DemoBackend;
	files: DemoFileStore;
}

export { ALL_PERMISSIONS, CONVERSATION_PERMISSIONS, DEMO_SETTINGS_KEY, GREETING_DELAY_MS, MEMBER_DEFAULT, recomputeRoles } from './demo-backend/world';

export function createDemo(): Demo {
	const world = createWorld();
	const backend: DemoBackend = {
		demo: true,
		...sessionBackend(world),
		...messagesBackend(world),
		...structureBackend(world),
		...adminBackend(world)
	};
	return { backend, files: fileStore(world) };
}

export type { UiError };
