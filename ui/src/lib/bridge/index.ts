/**
 * The page's one way to the backend. Everything is chosen once, when this
 * module loads: inside the desktop shell the wrappers talk to the shell's page
 * object; in an ordinary browser `api` and `files` are the demo backend's,
 * whose module is loaded on first use so that the shell's page never loads it.
 */
import { createShellApi, type Api } from './api';
import { BridgeCore, type CallArgs, type JsonCommand, type LogLevel } from './core';
import type { Demo } from './demo';
import { isJsonObject, type JsonValue } from './json';
import type { DownloadMessage } from './views';
import { createDirectCalls, createShellEvents, createShellFiles, type FilesApi } from './direct';
import { detectShell, type OrvantaShell } from './shell';

export interface Bridge {
	readonly inShell: boolean;
	readonly core: BridgeCore;
	readonly api: Api;
	readonly files: FilesApi;
	readonly direct: ReturnType<typeof createDirectCalls>;
	readonly shellEvents: ReturnType<typeof createShellEvents>;
}

/**
 * An object whose methods call the same methods of `pick(await loaded)`; the
 * members of `own` are answered at once. Calls keep their order: each waits
 * for the same promise.
 */
function forwardTo<T extends object>(loaded: Promise<Demo>, pick: (demo: Demo) => T, own: Partial<T>): T {
	return new Proxy(own, {
		get(target, key) {
			if (key in target) return Reflect.get(target, key);
			if (typeof key === 'symbol' || key === 'then') return undefined;
			return (...args: unknown[]) =>
				loaded.then((demo) => {
					const member: unknown = Reflect.get(pick(demo), key);
					if (typeof member !== 'function') throw new TypeError(`${key} is not a demo operation`);
					return member.apply(pick(demo), args);
				});
		}
	}) as T;
}

export function createBridge(shell: OrvantaShell | null): Bridge {
	const core = new BridgeCore(shell);
	if (shell) {
		return {
			inShell: true,
			core,
			api: createShellApi(core),
			files: createShellFiles(core),
			direct: createDirectCalls(core),
			shellEvents: createShellEvents(core)
		};
	}
	const demo = import('./demo').then((module) => module.createDemo());
	return {
		inShell: false,
		core,
		api: forwardTo(demo, (d) => d.backend, { demo: true }),
		files: forwardTo(demo, (d) => d.files, {}),
		direct: createDirectCalls(core),
		shellEvents: createShellEvents(core)
	};
}

const bridge = createBridge(detectShell());

export const inShell = bridge.inShell;
export const api = bridge.api;
export const files = bridge.files;
export const direct = bridge.direct;
export const shellEvents = bridge.shellEvents;

export const callCommand = <C extends JsonCommand>(command: C, ...args: CallArgs<C>) =>
	bridge.core.callCommand(command, ...args);
export const logToBackend = (level: LogLevel, message: string) => bridge.core.logToBackend(level, message);
export const installErrorHooks = () => bridge.core.installErrorHooks();
/** The shell's own facilities ("plugin:<facility>|<operation>"), unlogged; inside the shell only. */
export const shellInvoke = <T = unknown>(command: `plugin:${string}`, args?: Record<string, unknown>) =>
	bridge.core.invokeFacility(command, args) as Promise<T>;
/** The progress channel of "plugin:updater|download_and_install": each message as the backend describes it. */
export const downloadChannel = (handler: (message: DownloadMessage) => void) =>
	bridge.core.channel((message) => {
		if (isJsonObject(message)) handler(message as DownloadMessage);
	});
export const shellListen = (event: string, handler: (payload: JsonValue) => void) => bridge.core.listen(event, handler);

export { describeError, isUiError, ByteChannel, type UiError, type LogLevel, type Bytes } from './core';
export type { Api, ConnectionStatus, ConnectRequest, InstanceId, OverrideHolder, ReactionEvent } from './api';
export { MAX_OWN_SOUND_BYTES, type FilesApi, type UploadOptions } from './direct';
export {
	Permission,
	hasPermission,
	soundEvents,
	memberName,
	setAliasResolver,
	isServerAddress,
	isInviteLink,
	type PermissionFlag,
	type SoundEvent,
	type NamedMember
} from './constants';
export { parseJson, stringifyJson, toId, sameId, idText, compareIds, isJsonObject, type Id, type JsonValue } from './json';
export type { DemoBackend, DemoFileStore } from './demo';
export { SHELL_GLOBAL, type OrvantaShell, type ShellReply } from './shell';
