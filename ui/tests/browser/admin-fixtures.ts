// Records of the server view that the administration tests share.

/** A member of the server view with role 14 whom the viewer may kick, ban, mute and move; `extra` overrides. */
export const member = (user: number, username: string, extra: Record<string, unknown> = {}) => ({
	user,
	username,
	display_name: null,
	roles: [14],
	scoped_roles: [],
	kick: 'yes',
	ban: 'yes',
	mute: 'yes',
	move: 'yes',
	...extra
});
