/** The bots page's rules: the name rule, the summary figures and each bot's connection line. */
import type { Bot } from '$lib/bridge/commands.gen';

export const BOT_REFRESH_MS = 15000;
const NAME_RULE = /^[a-z0-9_.-]{2,32}$/;
export const botNameValid = (name: string) => NAME_RULE.test(name);

/** One bot entry as `bots_list` answers it. */
export type BotEntry = Bot;

export const isRegistered = (bot: BotEntry) => bot.user !== null;
const online = (bot: BotEntry) => isRegistered(bot) && bot.stats.connections_open > 0;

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
	const { connections_open, last_connected_ms, last_disconnected_ms } = bot.stats;
	if (connections_open > 0 && last_connected_ms) return { key: 'admin.bots.connectedSince', when: last_connected_ms };
	if (!last_disconnected_ms) return { key: 'admin.bots.neverConnected' };
	return { key: 'admin.bots.lastSeen', when: last_disconnected_ms };
}

export function botStatus(bot: BotEntry): string {
	if (!isRegistered(bot)) return 'admin.bots.statusPending';
	return online(bot) ? 'admin.bots.statusOnline' : 'admin.bots.statusOffline';
}
