/**
 * The demo's logins and the instances they open, joining by link or
 * address, the account, the settings and the page's event handlers.
 */
import type { ConnectRequest } from '../api';
import { isJsonObject, parseJson, stringifyJson } from '../json';
import { DEMO_ACCOUNT_PASSWORD, DEMO_SETUP_TOKEN, checkRegistration, linkServerAddress, normaliseServerAddress, parseInviteLink, serverNameFrom, setupRequiredFrom, uiError } from '../demo-rules';
import type { DemoBackend } from '../demo';
import { GREETING_DELAY_MS, copy, num, type DemoInstance, seed, type DemoWorld } from './world';

export function sessionBackend(w: DemoWorld) {
	const { settings, instances, fileStores, stateHandlers, messageHandlers, reactionHandlers, connectionHandlers, settingsHandlers, saveSettings, on, change, meOf, trimmedOrNull, preview, sync, deliver } = w;
	return {
		restore: async () => copy([...instances.values()].map((inst) => inst.info)),

		connect: (request: ConnectRequest) =>
			sync(() => {
				const address = normaliseServerAddress(request.serverUrl);
				if (request.register) {
					if (setupRequiredFrom(address)) {
						if (!request.setupToken) throw uiError('setup_token_required');
						if (request.setupToken.trim() !== DEMO_SETUP_TOKEN) throw uiError('setup_token_invalid');
					} else {
						checkRegistration(address, request.invite, request.serverPassword);
					}
				}
				const username = (request.username ?? '').trim() || 'du';
				const existing = [...instances.values()].find(
					(inst) => inst.info.server_url === address && inst.info.username === username
				);
				const id = existing ? existing.info.id : w.nextInstance++;
				const now = Date.now();
				const name = serverNameFrom(address);
				const seeded = seed(name, username, now);
				const inst: DemoInstance = {
					info: { id, server_url: address, username, name, remembered: !!request.remember },
					state: seeded.state,
					usages: seeded.usages,
					sessions: seeded.sessions,
					messages: seeded.messages,
					bots: null,
					log: []
				};
				instances.set(id, inst);
				fileStores.delete(id);
				setTimeout(() => {
					if (instances.get(id) !== inst) return;
					const text = '@everyone Schön, dass du da bist. Schau dich ruhig um.';
					deliver(id, inst, { id: w.nextObject++, channel: 21, author: 2, body: { kind: 'plaintext', data: text }, timestamp_ms: Date.now(), mention_everyone: true });
				}, GREETING_DELAY_MS);
				return { info: inst.info, view: inst.state };
			}),

		disconnect: async (instance) => {
			instances.delete(num(instance));
			fileStores.delete(num(instance));
			return null;
		},
		getState: (instance) => on(instance, (inst) => inst.state),
		reconnectInstance: (instance) =>
			on(instance, () => {
				for (const handler of connectionHandlers) handler(num(instance), { state: 'connected' });
				return null;
			}),

		updateProfile: (instance, displayName, about) =>
			change(instance, (inst) => {
				const me = meOf(inst);
				me.display_name = trimmedOrNull(displayName);
				me.about = trimmedOrNull(about);
				return null;
			}),
		changePassword: (instance, current) =>
			on(instance, (inst) => {
				if (current !== DEMO_ACCOUNT_PASSWORD) throw uiError('password_wrong');
				inst.sessions = inst.sessions.filter((s) => s.current);
				return null;
			}),
		sessions: (instance) => on(instance, (inst) => inst.sessions),
		endSession: (instance, id) =>
			on(instance, (inst) => {
				const index = inst.sessions.findIndex((s) => s.id === num(id));
				if (index < 0) throw uiError('not_found');
				inst.sessions.splice(index, 1);
				return null;
			}),
		deleteAccount: (instance, password) =>
			on(instance, () => {
				if (password !== DEMO_ACCOUNT_PASSWORD) throw uiError('password_wrong');
				throw uiError('owner_cannot_delete');
			}),

		joinPreview: (serverUrl, invite) => sync(() => preview(serverUrl, invite)),
		joinResolve: (link) =>
			sync(() => {
				const parsed = parseInviteLink(link);
				if (!parsed) throw uiError('invite_link_invalid', link);
				const server_url = linkServerAddress(parsed);
				return { server_url, code: parsed.code, preview: preview(server_url, parsed.code) };
			}),
		joinCheckSetup: (serverUrl, setupToken) =>
			sync(() => {
				const address = normaliseServerAddress(serverUrl);
				if (!setupRequiredFrom(address) || (setupToken ?? '').trim() !== DEMO_SETUP_TOKEN) throw uiError('setup_token_invalid');
				return null;
			}),
		joinTake: async () => {
			const location = globalThis.location;
			if (!location) return [];
			const link = new URLSearchParams(location.search).get('join');
			if (link === null) return [];
			globalThis.history?.replaceState(globalThis.history.state, '', location.pathname + location.hash);
			return [link];
		},

		settingsGet: async () => copy(settings),
		settingsSet: (section, values) =>
			sync(() => {
				if (section === '' || section === 'version') throw uiError('invalid_input', section);
				const current = settings[section];
				const next: Record<string, unknown> = isJsonObject(current) ? copy(current) : {};
				for (const [key, value] of Object.entries(copy(values))) {
					if (value === null) delete next[key];
					else next[key] = value;
				}
				// What the settings file holds: JSON values only.
				const stored = parseJson(stringifyJson(next));
				if (!isJsonObject(stored)) throw uiError('invalid_input', section);
				settings[section] = stored;
				saveSettings();
				for (const handler of settingsHandlers) handler(section, copy(stored));
				return copy(stored);
			}),

		onState: (handler) => void stateHandlers.push(handler),
		onMessage: (handler) => void messageHandlers.push(handler),
		onReaction: (handler) => void reactionHandlers.push(handler),
		onConnection: (handler) => void connectionHandlers.push(handler),
		onSound: () => {},
		onJoinLink: () => {},
		onSettingsChanged: (handler) => void settingsHandlers.push(handler)
	} satisfies Partial<DemoBackend>;
}
