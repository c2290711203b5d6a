// Records of the server view that the administration tests share.
import type { MemberView } from '../../src/lib/bridge/commands.gen';
import { member as viewMember } from '../unit/view-fixtures';

/** A member of the server view with role 14 whom the viewer may kick, ban, mute and move; `extra` overrides. */
export const member = (user: number, username: string, extra: Partial<MemberView> = {}): MemberView =>
	viewMember(user, username, { roles: [14], kick: 'yes', ban: 'yes', mute: 'yes', move: 'yes', ...extra });
