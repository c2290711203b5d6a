/** The moderation flows' questions, notices and commands as the page's screens use them. */
import { api } from '$lib/bridge';
import { errorText, translate } from '$lib/i18n';
import { overlays } from '$lib/stores';
import type { ModerationDeps } from './moderation';

export const pageModeration: ModerationDeps = {
	prompt: (request) => overlays.prompt(request),
	notify: (text, kind) => overlays.notify(text, kind),
	translate,
	errorText,
	kick: (instance, user, reason) => api.kickMember(instance, user, reason),
	ban: (instance, user, reason) => api.banMember(instance, user, reason),
	disconnect: (instance, user) => api.disconnectMember(instance, user)
};
