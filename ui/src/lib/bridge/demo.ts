/**
 * The in-page backend used when the page runs in an ordinary browser.
 *
 * `DemoBackend` has every member of `Api` and answers from memory;
 * `DemoFileStore` stands in for the file API. Both reject with the same
 * {code, detail} shape as the real backend and hand out copies only.
 *
 * This is the minimal form: no logins exist, so every instance command rejects
 * with "not_connected", signing in and joining reject with "unreachable", and
 * only the settings (kept in local storage) and the subscriptions work.
 */
import type { Api, ConnectionStatus, InstanceId, ReactionEvent, Reply } from './api';
import type { UiError } from './core';
import type { FilesApi } from './direct';
import { parseJson, stringifyJson } from './json';

export interface DemoBackend extends Api {
	readonly demo: true;
}

export type DemoFileStore = FilesApi;

export interface Demo {
	backend: DemoBackend;
	files: DemoFileStore;
}

export const DEMO_SETTINGS_KEY = 'orvanta.demo.settings';

const reject = (code: string): Promise<never> => Promise.reject({ code, detail: null } satisfies UiError);
const copy = <T>(value: T): T => parseJson(stringifyJson(value)) as T;

function loadSettings(): Record<string, unknown> {
	try {
		const parsed = parseJson(globalThis.localStorage?.getItem(DEMO_SETTINGS_KEY) ?? 'null');
		if (parsed !== null && typeof parsed === 'object' && !Array.isArray(parsed)) return parsed as Record<string, unknown>;
	} catch {
		// unreadable storage counts as empty
	}
	return { version: 1 };
}

export function createDemo(): Demo {
	const settings = loadSettings();
	const settingsHandlers: ((section: string, value: Reply) => void)[] = [];
	const noInstance = () => reject('not_connected');

	const saveSettings = () => {
		try {
			globalThis.localStorage?.setItem(DEMO_SETTINGS_KEY, stringifyJson(settings));
		} catch {
			// a failing write is ignored
		}
	};

	const backend: DemoBackend = {
		demo: true,
		restore: async () => [],
		connect: () => reject('unreachable'),
		disconnect: async () => null,
		getState: noInstance,
		reconnectInstance: noInstance,
		fetchMessages: noInstance,
		sendMessage: noInstance,
		react: noInstance,
		notify: async () => false,
		createChannel: noInstance,
		deleteChannel: noInstance,
		renameChannel: noInstance,
		moveChannel: noInstance,
		createCategory: noInstance,
		renameCategory: noInstance,
		deleteCategory: noInstance,
		moveCategory: noInstance,
		createRole: noInstance,
		updateRole: noInstance,
		deleteRole: noInstance,
		moveRole: noInstance,
		setMemberRole: noInstance,
		setOverrides: noInstance,
		createConversation: noInstance,
		leaveConversation: noInstance,
		updateProfile: noInstance,
		changePassword: noInstance,
		sessions: noInstance,
		endSession: noInstance,
		deleteAccount: noInstance,
		joinPreview: () => reject('unreachable'),
		joinResolve: () => reject('invite_link_invalid'),
		joinCheckSetup: () => reject('unreachable'),
		joinTake: async () => [],
		listInvites: noInstance,
		createInvite: noInstance,
		revokeInvite: noInstance,
		updateServer: noInstance,
		setServerPassword: noInstance,
		kickMember: noInstance,
		disconnectMember: noInstance,
		banMember: noInstance,
		unbanMember: noInstance,
		moderateVoice: noInstance,
		moveMember: noInstance,
		moderationLog: noInstance,
		createEmoji: noInstance,
		renameEmoji: noInstance,
		deleteEmoji: noInstance,
		listBots: noInstance,
		createBot: noInstance,
		deleteBot: noInstance,
		settingsGet: async () => copy(settings),
		settingsSet: async (section, values) => {
			const current = settings[section];
			const merged = {
				...(current !== null && typeof current === 'object' && !Array.isArray(current) ? current : {}),
				...copy(values)
			};
			settings[section] = merged;
			saveSettings();
			for (const handler of settingsHandlers) handler(section, copy(merged));
			return null;
		},
		onState: (_handler: (instance: InstanceId, view: Reply) => void) => {},
		onMessage: (_handler: (instance: InstanceId, message: Reply) => void) => {},
		onReaction: (_handler: (instance: InstanceId, reaction: ReactionEvent) => void) => {},
		onConnection: (_handler: (instance: InstanceId, status: ConnectionStatus) => void) => {},
		onSound: () => {},
		onJoinLink: () => {},
		onSettingsChanged: (handler) => {
			settingsHandlers.push(handler);
		}
	};

	const files: DemoFileStore = {
		upload: noInstance,
		list: noInstance,
		usage: noInstance,
		content: noInstance,
		save: noInstance,
		reveal: async () => null,
		remove: noInstance,
		setAvatar: noInstance
	};

	return { backend, files };
}
