/**
 * The page's one way to the backend. Everything is chosen once, when this
 * module loads: inside the desktop shell the wrappers talk to the shell's page
 * object; in an ordinary browser `api` and `files` are the demo backend's.
 */
import { createShellApi, type Api } from './api';
import { BridgeCore, type LogLevel } from './core';
import { createDemo } from './demo';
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
	const demo = createDemo();
	return {
		inShell: false,
		core,
		api: demo.backend,
		files: demo.files,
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

export const callCommand = (command: string, args?: Record<string, unknown>) => bridge.core.callCommand(command, args);
export const logToBackend = (level: LogLevel, message: string) => bridge.core.logToBackend(level, message);
export const installErrorHooks = () => bridge.core.installErrorHooks(window);
/** The shell's own facilities ("plugin:<facility>|<operation>"), unlogged; inside the shell only. */
export const shellInvoke = (command: string, args?: Record<string, unknown>) => bridge.core.invoke(command, args);
export const shellChannel = (handler: (message: any) => void) => bridge.core.channel(handler);
export const shellListen = (event: string, handler: (payload: any) => void) => bridge.core.listen(event, handler);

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
export { parseJson, stringifyJson, toId, sameId, idText, compareIds, type Id, type JsonValue } from './json';
export type { DemoBackend, DemoFileStore } from './demo';
export { SHELL_GLOBAL, type OrvantaShell, type ShellReply } from './shell';
