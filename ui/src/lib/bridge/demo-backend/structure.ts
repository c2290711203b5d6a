/** The demo's channel tree (channels and categories), roles and permission overrides. */
import { stringifyJson } from '../json';
import type { DemoBackend } from '../demo';
import { ALL_PERMISSIONS, copy, num, channelLists, findChannel, recomputeRoles, type DemoWorld } from './world';

export function structureBackend(w: DemoWorld) {
	const { emitState, on, change } = w;
	return {
		createChannel: (instance, name, kind, category, overrides) =>
			change(instance, (inst) => {
				const target = inst.state.categories.find((c) => c.id === num(category));
				const created = {
					id: w.nextObject++,
					name,
					kind,
					permissions: ALL_PERMISSIONS,
					voice_members: [],
					category: target ? target.id : null,
					overrides: [...copy(overrides ?? [])]
				};
				(target ? target.channels : inst.state.uncategorized).push(created);
				return created.id;
			}),
		deleteChannel: (instance, channelId) =>
			change(instance, (inst) => {
				for (const list of channelLists(inst.state)) {
					const index = list.findIndex((c) => c.id === num(channelId));
					if (index >= 0) list.splice(index, 1);
				}
				return null;
			}),
		renameChannel: (instance, channelId, name) =>
			change(instance, (inst) => {
				const found = findChannel(inst.state, num(channelId));
				if (found) found.name = name.trim();
				return null;
			}),
		moveChannel: (instance, channelId, category, before) =>
			change(instance, (inst) => {
				const moving = findChannel(inst.state, num(channelId));
				const target =
					category === null || category === undefined
						? inst.state.uncategorized
						: inst.state.categories.find((c) => c.id === num(category))?.channels;
				if (!moving || !target) return null;
				for (const list of channelLists(inst.state)) {
					const index = list.indexOf(moving);
					if (index >= 0) list.splice(index, 1);
				}
				const at = before === null || before === undefined ? -1 : target.findIndex((c) => c.id === num(before));
				if (at < 0) target.push(moving);
				else target.splice(at, 0, moving);
				return null;
			}),
		createCategory: (instance, name) =>
			change(instance, (inst) => {
				const id = w.nextObject++;
				inst.state.categories.push({ id, name, channels: [], overrides: [] });
				return id;
			}),
		renameCategory: (instance, category, name) =>
			change(instance, (inst) => {
				const found = inst.state.categories.find((c) => c.id === num(category));
				if (found) found.name = name.trim();
				return null;
			}),
		deleteCategory: (instance, category) =>
			on(instance, (inst) => {
				const index = inst.state.categories.findIndex((c) => c.id === num(category));
				if (index < 0) return null;
				const [removed] = inst.state.categories.splice(index, 1);
				inst.state.uncategorized.push(...removed.channels);
				emitState(num(instance), inst);
				return null;
			}),
		moveCategory: (instance, category, before) =>
			change(instance, (inst) => {
				const list = inst.state.categories;
				const index = list.findIndex((c) => c.id === num(category));
				if (index < 0) return null;
				const [moving] = list.splice(index, 1);
				const at = before === null || before === undefined ? -1 : list.findIndex((c) => c.id === num(before));
				if (at < 0) list.push(moving);
				else list.splice(at, 0, moving);
				return null;
			}),

		createRole: (instance, name, color, position, permissions) =>
			change(instance, (inst) => {
				const id = w.nextObject++;
				inst.state.roles.push({ id, name, color, position, permissions, group: null });
				recomputeRoles(inst.state);
				return id;
			}),
		updateRole: (instance, role, name, color, permissions) =>
			change(instance, (inst) => {
				const found = inst.state.roles.find((r) => r.id === num(role));
				if (found) Object.assign(found, { name, color, permissions });
				recomputeRoles(inst.state);
				return null;
			}),
		deleteRole: (instance, role) =>
			change(instance, (inst) => {
				inst.state.roles = inst.state.roles.filter((r) => r.id !== num(role));
				recomputeRoles(inst.state);
				return null;
			}),
		moveRole: (instance, role, before) =>
			change(instance, (inst) => {
				const list = inst.state.roles;
				const index = list.findIndex((r) => r.id === num(role));
				if (index >= 0) {
					const [moving] = list.splice(index, 1);
					const at = before === null || before === undefined ? -1 : list.findIndex((r) => r.id === num(before));
					if (at < 0) list.push(moving);
					else list.splice(at, 0, moving);
					list.forEach((r, i) => (r.position = list.length - 1 - i));
				}
				recomputeRoles(inst.state);
				return null;
			}),
		setMemberRole: (instance, user, role, assigned, scope) =>
			change(instance, (inst) => {
				const target = inst.state.members.find((m) => m.user === num(user));
				const roleId = num(role);
				if (target) {
					if (scope && scope.type !== 'server') {
						const text = stringifyJson(scope);
						target.scoped_roles = target.scoped_roles.filter((s) => !(s.role === roleId && stringifyJson(s.scope) === text));
						if (assigned) target.scoped_roles.push({ role: roleId, scope: copy(scope) });
					} else if (assigned) {
						if (!target.roles.includes(roleId)) target.roles.push(roleId);
					} else {
						target.roles = target.roles.filter((r) => r !== roleId);
					}
				}
				recomputeRoles(inst.state);
				return null;
			}),
		setOverrides: (instance, target, overrides) =>
			change(instance, (inst) => {
				const holder =
					target.kind === 'category'
						? inst.state.categories.find((c) => c.id === num(target.id))
						: findChannel(inst.state, num(target.id));
				if (holder) holder.overrides = [...copy(overrides)];
				return null;
			})
	} satisfies Partial<DemoBackend>;
}
