/**
 * The roles page's rules: which moves are possible, where a role moved down
 * lands, and when the role form differs from the role in the view.
 */
import { sameId, type Id } from '$lib/bridge/json';

export interface RoleEntry {
	id: Id;
	name: string;
	color?: string | null;
	position?: number;
	permissions?: number;
}
export interface RoleForm {
	name: string;
	color: string | null;
	permissions: number;
}

const includes = (ids: readonly Id[], id: Id) => ids.some((x) => sameId(x, id));

export function roleForm(role: RoleEntry): RoleForm {
	return { name: role.name, color: role.color ?? null, permissions: Number(role.permissions ?? 0) >>> 0 };
}

/** Name (untrimmed), colour or permissions differ from the role as the view has it. */
export function roleDirty(form: RoleForm, role: RoleEntry): boolean {
	const stored = roleForm(role);
	return form.name !== stored.name || form.color !== stored.color || form.permissions >>> 0 !== stored.permissions;
}

/** Up needs the role and the one directly above to be manageable. */
export function canMoveUp(roles: readonly RoleEntry[], manageable: readonly Id[], selected: Id): boolean {
	const i = roles.findIndex((r) => sameId(r.id, selected));
	return i > 0 && includes(manageable, selected) && includes(manageable, roles[i - 1].id);
}

/** Down needs the role to be manageable and not the last one. */
export function canMoveDown(roles: readonly RoleEntry[], manageable: readonly Id[], selected: Id): boolean {
	const i = roles.findIndex((r) => sameId(r.id, selected));
	return i >= 0 && i < roles.length - 1 && includes(manageable, selected);
}

/**
 * The `before` of a move one step down: the first role after the one directly
 * below whose position is lower than that one's (so roles sharing its
 * position are passed too), or null for the bottom.
 */
export function moveDownBefore(roles: readonly RoleEntry[], selected: Id): Id | null {
	const i = roles.findIndex((r) => sameId(r.id, selected));
	const below = roles[i + 1];
	if (!below) return null;
	const level = below.position ?? 0;
	return roles.slice(i + 2).find((r) => (r.position ?? 0) < level)?.id ?? null;
}

/** Why the move buttons are locked, or null. */
export function moveNote(roles: readonly RoleEntry[], manageable: readonly Id[], selected: Id): 'locked' | 'above' | null {
	const i = roles.findIndex((r) => sameId(r.id, selected));
	if (!includes(manageable, selected)) return 'locked';
	if (i > 0 && !includes(manageable, roles[i - 1].id)) return 'above';
	return null;
}

/** Toggles one permission bit. */
export function withPermission(bits: number, bit: number, on: boolean): number {
	return (on ? bits | bit : bits & ~bit) >>> 0;
}
