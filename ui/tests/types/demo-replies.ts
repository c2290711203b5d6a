/**
 * Answers of the in-page backend the type check must refuse: the demo
 * answers each `api` member with the reply the backend declares for its
 * command (commands.gen.ts), and keeps its servers as the server view the
 * backend sends. An answer shaped otherwise fails the check here the way it
 * would in the demo itself.
 */
import type { DemoBackend } from '../../src/lib/bridge/demo';
import type { DemoInstance } from '../../src/lib/bridge/demo-backend/world';

export const wrongAnswers: Partial<DemoBackend> = {
	// the right answers compile
	createCategory: async () => 7,
	endSession: async () => null,
	// @ts-expect-error: a preview carries the server's protocol version
	joinPreview: async () => ({ name: 'Kiesel', join_policy: 'open', setup_required: false }),
	// @ts-expect-error: a new channel is answered with its id
	createChannel: async () => ({ id: 1 }),
	// @ts-expect-error: a session's start is `created_ms`
	sessions: async () => [{ id: 1, created: 0, current: true }],
	// @ts-expect-error: a bot's figures are inside `stats`
	listBots: async () => [{ id: 1, username: 'b', created_by: 1, created_ms: 0, user: null, registered_ms: null, messages_sent: 0 }]
};

export function wrongState(inst: DemoInstance): void {
	const [member] = inst.state.members;
	inst.state.members = [{ ...member, avatar: 5 }];
	// @ts-expect-error: a member without a picture has no `avatar`, never null
	inst.state.members = [{ ...member, avatar: null }];
	// @ts-expect-error: the settings always name the server's sounds
	inst.state.settings = { ...inst.state.settings, sounds: undefined };
	// @ts-expect-error: a voice state has all four flags
	inst.state.voice_states['2'] = { muted: true };
}
