/** The bots page's rules: the name rule, the summary figures and each bot's connection line. */
import type { Id } from '$lib/bridge/json';

export const BOT_REFRESH_MS = 15000;
const NAME_RULE = /^[a-z0-9_.-]{2,32}$/;
export const botNameValid = (name: string) => NAME_RULE.test(name);

export interface BotEntry {
	id: Id;
	username: string;
	user: Id | null;
	creator: Id;
	created_ms: number;
	connections_open?: number;
	connections_total?: number;
	messages_sent?: number;
	last_message_ms?: number | null;
	last_connected_ms?: number | null;
	last_disconnected_ms?: number | null;
}

export const isRegistered = (bot: BotEntry) => bot.user !== null && bot.user !== undefined;
const online = (bot: BotEntry) => isRegistered(bot) && (bot.connections_open ?? 0) > 0;

export function botSummary(bots: readonly BotEntry[]): { registered: number; online: number; pending: number } {
	return {
		registered: bots.filter(isRegistered).length,
		online: bots.filter(online).length,
		pending: bots.filter((b) => !isRegistered(b)).length
	};
}

/** Registered bots first, then pending ones, each in the order received. */
export const orderedBots = (bots: readonly BotEntry[]) => [...bots.filter(isRegistered), ...bots.filter((b) => !isRegistered(b))];

/** Text key and time of a registered bot's connection state. */
export function connectionState(bot: BotEntry): { key: string; when?: number } {
	if ((bot.connections_open ?? 0) > 0 && bot.last_connected_ms) return { key: 'admin.bots.connectedSince', when: bot.last_connected_ms };
	if (!bot.last_disconnected_ms) return { key: 'admin.bots.neverConnected' };
	return { key: 'admin.bots.lastSeen', when: bot.last_disconnected_ms };
}

export function botStatus(bot: BotEntry): string {
	if (!isRegistered(bot)) return 'admin.bots.statusPending';
	return online(bot) ? 'admin.bots.statusOnline' : 'admin.bots.statusOffline';
}
