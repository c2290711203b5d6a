// The navigator's pure rules: where a channel or category goes when moved by
// one place or dropped, and the override lists the access and override editors
// write.
import { describe, expect, it } from 'vitest';
import { Permission } from '../../src/lib/bridge/constants';
import {
	categoryDropBefore,
	categoryStep,
	channelDropBefore,
	channelStep,
	dragStarted,
	isSameCategoryPlace,
	isSamePlace,
	type Section
} from '../../src/lib/navigator/moves';
import {
	accessChanged,
	accessMatches,
	accessMembers,
	applyAccess,
	choiceOf,
	isPrivate,
	normalForm,
	privateChannelOverrides,
	savedOverrides,
	setChoice,
	type Override
} from '../../src/lib/navigator/overrides';
import { ACCESS_GRANT, PERMISSION_GROUPS } from '../../src/lib/navigator/permissions';

const ch = (id: number) => ({ id });
// categories 10 (channels 1, 2, 3) and 20 (channel 4), then the section without a category (5, 6)
const SECTIONS: Section[] = [
	{ category: 10, channels: [ch(1), ch(2), ch(3)] },
	{ category: 20, channels: [ch(4)] },
	{ category: null, channels: [ch(5), ch(6)] }
];

describe('moving a channel by one place', () => {
	it.each([
		// channel, direction, expected place (null: not offered)
		[1, 'up', null],
		[2, 'up', { category: 10, before: 1 }],
		[1, 'down', { category: 10, before: 3 }],
		[2, 'down', { category: 10, before: null }],
		[3, 'down', { category: 20, before: 4 }],
		[4, 'up', { category: 10, before: null }],
		[4, 'down', { category: null, before: 5 }],
		[5, 'up', { category: 20, before: null }],
		[6, 'down', null]
	] as const)('channel %i %s', (channel, direction, expected) => {
		expect(channelStep(SECTIONS, channel, direction)).toEqual(expected);
	});

	it('moves the last channel of the last category to the top of an empty, hidden section without a category', () => {
		const sections: Section[] = [
			{ category: 10, channels: [ch(1)] },
			{ category: null, channels: [] }
		];
		expect(channelStep(sections, 1, 'down')).toEqual({ category: null, before: null });
	});

	it('moves into an empty category at its end', () => {
		const sections: Section[] = [
			{ category: 10, channels: [] },
			{ category: 20, channels: [ch(4)] },
			{ category: null, channels: [] }
		];
		expect(channelStep(sections, 4, 'up')).toEqual({ category: 10, before: null });
	});

	it.each([
		// a place equal to the present one is not a move
		[{ category: 10, before: 2 }, 2, true], // before itself
		[{ category: 10, before: 3 }, 2, true], // before its successor
		[{ category: 10, before: null }, 3, true], // the last one at the end
		[{ category: 10, before: null }, 2, false],
		[{ category: 20, before: 3 }, 2, false], // same neighbour id, other section
		[{ category: 10, before: 1 }, 2, false],
		[{ category: null, before: null }, 6, true],
		[{ category: 10, before: null }, 6, false]
	] as const)('%o for channel %i counts as the same place: %s', (place, channel, same) => {
		expect(isSamePlace(SECTIONS, channel, place)).toBe(same);
	});

	it('sends nothing for a drop on the lower half of the row directly above, or on its own row', () => {
		// row of channel 1 spans 0..20, channel 2 20..40: dragging channel 2
		const lowerHalfAbove = channelDropBefore(15, 0, 20, 1, 2);
		const ownUpper = channelDropBefore(25, 20, 20, 2, 3);
		const ownLower = channelDropBefore(35, 20, 20, 2, 3);
		for (const before of [lowerHalfAbove, ownUpper, ownLower]) expect(isSamePlace(SECTIONS, 2, { category: 10, before })).toBe(true);
		expect(isSamePlace(SECTIONS, 2, { category: 10, before: channelDropBefore(5, 0, 20, 1, 2) })).toBe(false);
	});
});

describe('moving a category by one place', () => {
	const cats = [ch(10), ch(20), ch(30), ch(40)];
	it.each([
		[10, 'up', undefined],
		[20, 'up', 10],
		[10, 'down', 30],
		[30, 'down', null], // second to last goes to the end
		[40, 'down', undefined]
	] as const)('category %i %s: before %s', (category, direction, before) => {
		expect(categoryStep(cats, category, direction)).toBe(before);
	});

	it.each([
		[20, 20, true],
		[20, 30, true],
		[40, null, true],
		[20, null, false],
		[20, 10, false],
		[30, 10, false]
	] as const)('category %i before %s is the same place: %s', (category, before, same) => {
		expect(isSameCategoryPlace(cats, category, before)).toBe(same);
	});

	it('drops before a section only within its top band of at most 24 px', () => {
		// a 100 px section at 200: the band is 24 px; a 30 px one: 15 px
		expect(categoryDropBefore(223, 200, 100, 20, 30)).toBe(20);
		expect(categoryDropBefore(224, 200, 100, 20, 30)).toBe(30);
		expect(categoryDropBefore(214, 200, 30, 20, null)).toBe(20);
		expect(categoryDropBefore(215, 200, 30, 20, null)).toBe(null);
		// the top band of its own successor leaves the dragged category where it is
		expect(isSameCategoryPlace(cats, 20, categoryDropBefore(301, 300, 100, 30, 40))).toBe(true);
	});

	it('starts a drag at 5 px from the press point', () => {
		expect(dragStarted(3, 4)).toBe(true);
		expect(dragStarted(4, 2)).toBe(false);
	});
});

const V = Permission.VIEW_CHANNEL;
const everyone = (allow: number, deny: number): Override => ({ target: { type: 'everyone' }, allow, deny });
const member = (id: number, allow: number, deny = 0): Override => ({ target: { type: 'member', id }, allow, deny });
const role = (id: number, allow: number, deny = 0): Override => ({ target: { type: 'role', id }, allow, deny });

describe('access lists', () => {
	it('has the access grant of the catalogue', () => {
		expect(ACCESS_GRANT).toBe(0x30003f);
		expect(PERMISSION_GROUPS.flatMap((g) => g.entries).length).toBe(22);
	});

	it('reads privacy and access members', () => {
		const list = [role(7, V), member(2, V), everyone(0, V | Permission.SEND_MESSAGES), member(3, Permission.SPEAK), member(4, ACCESS_GRANT)];
		expect(isPrivate(list)).toBe(true);
		expect(accessMembers(list)).toEqual([2, 4]);
		expect(isPrivate([everyone(0, Permission.SEND_MESSAGES), role(1, 0, V)])).toBe(false);
	});

	it.each<[string, Override[], boolean, number[], number, Override[]]>([
		['making private appends the everyone denial and the chosen members', [], true, [2, 3], ACCESS_GRANT, [everyone(0, V), member(2, ACCESS_GRANT), member(3, ACCESS_GRANT)]],
		[
			'a chosen member keeps their other bits and loses a denial of granted bits',
			[member(2, Permission.MANAGE_CHANNEL | V, Permission.SPEAK | Permission.KICK_MEMBERS)],
			true,
			[2],
			ACCESS_GRANT,
			[member(2, Permission.MANAGE_CHANNEL | ACCESS_GRANT, Permission.KICK_MEMBERS), everyone(0, V)]
		],
		[
			'a member taken off the list loses only the access bits',
			[everyone(0, V), member(2, Permission.MANAGE_CHANNEL | ACCESS_GRANT), member(3, ACCESS_GRANT)],
			true,
			[],
			ACCESS_GRANT,
			[everyone(0, V), member(2, Permission.MANAGE_CHANNEL)]
		],
		[
			'turning privacy off lifts only the everyone denial and keeps the grants',
			[everyone(0, V), member(2, ACCESS_GRANT), role(5, 0, Permission.SEND_MESSAGES)],
			false,
			[2],
			ACCESS_GRANT,
			[member(2, ACCESS_GRANT), role(5, 0, Permission.SEND_MESSAGES)]
		],
		[
			'an everyone override with other bits stays when privacy is lifted',
			[everyone(Permission.ADD_REACTIONS, V | Permission.SPEAK)],
			false,
			[],
			ACCESS_GRANT,
			[everyone(Permission.ADD_REACTIONS, Permission.SPEAK)]
		],
		[
			'a chosen id is consumed once: a second override of the same member loses the access bits',
			[member(2, V), member(2, V | Permission.MANAGE_ROLES)],
			true,
			[2],
			ACCESS_GRANT,
			[member(2, ACCESS_GRANT), member(2, Permission.MANAGE_ROLES), everyone(0, V)]
		],
		[
			'the grant is what the editor is given',
			[],
			true,
			[9],
			V | Permission.READ_HISTORY,
			[everyone(0, V), member(9, V | Permission.READ_HISTORY)]
		]
	])('%s', (_, overrides, makePrivate, members, grant, expected) => {
		const before = structuredClone(overrides);
		expect(applyAccess(overrides, makePrivate, members, grant)).toEqual(expected);
		expect(overrides).toEqual(before);
	});

	it('creates a private channel with only the denial for the owner, else with the own grant limited to server permissions', () => {
		expect(privateChannelOverrides(1, true, 0xffffffff)).toEqual([everyone(0, V)]);
		const limited = V | Permission.SEND_MESSAGES | Permission.MANAGE_CHANNEL;
		expect(privateChannelOverrides(4, false, limited)).toEqual([everyone(0, V), member(4, V | Permission.SEND_MESSAGES)]);
	});

	it('enables saving only for a change in privacy or in the set of members', () => {
		const stored = [everyone(0, V), member(2, V), member(3, V)];
		expect(accessChanged(stored, true, [3, 2])).toBe(false);
		expect(accessChanged(stored, false, [2, 3])).toBe(true);
		expect(accessChanged(stored, true, [2])).toBe(true);
		expect(accessChanged([], false, [])).toBe(false);
	});

	it('matches members by user name or shown name, never the owner or someone chosen, at most six', () => {
		const members = [
			{ user: 1, username: 'anna', owner: true },
			{ user: 2, username: 'bert', display_name: 'Bert Brecht' },
			{ user: 3, username: 'carl', display_name: 'BERTHOLD' },
			...Array.from({ length: 8 }, (_, i) => ({ user: 10 + i, username: `bert${i}` }))
		];
		const shown = (m: { username: string; display_name?: string | null }) => m.display_name || m.username;
		expect(accessMatches(members, [2], '  Bert ', shown).map((m) => m.user)).toEqual([3, 10, 11, 12, 13, 14]);
		expect(accessMatches(members, [], 'ann', shown)).toEqual([]);
	});
});

describe('override editor', () => {
	it('sets one of three choices per bit, creating the target at the end', () => {
		let list = [member(2, ACCESS_GRANT), role(5, Permission.SPEAK)];
		list = setChoice(list, { type: 'everyone' }, Permission.SEND_MESSAGES, 'deny');
		expect(list.at(-1)).toEqual(everyone(0, Permission.SEND_MESSAGES));
		list = setChoice(list, { type: 'everyone' }, Permission.SEND_MESSAGES, 'allow');
		expect(choiceOf(list, { type: 'everyone' }, Permission.SEND_MESSAGES)).toBe('allow');
		expect(list.at(-1)).toEqual(everyone(Permission.SEND_MESSAGES, 0));
		list = setChoice(list, { type: 'role', id: 5 }, Permission.SPEAK, 'inherit');
		expect(choiceOf(list, { type: 'role', id: 5 }, Permission.SPEAK)).toBe('inherit');
		// member entries pass through untouched, and the empty role entry is not saved
		expect(savedOverrides(list)).toEqual([member(2, ACCESS_GRANT), everyone(Permission.SEND_MESSAGES, 0)]);
	});

	it('keeps administration flags set elsewhere on a role override', () => {
		const stored = [role(5, Permission.ADMINISTRATOR | Permission.SPEAK)];
		const edited = setChoice(stored, { type: 'role', id: 5 }, Permission.SPEAK, 'deny');
		expect(savedOverrides(edited)).toEqual([role(5, Permission.ADMINISTRATOR, Permission.SPEAK)]);
		expect(PERMISSION_GROUPS.slice(0, 3).some((g) => g.entries.some((e) => e.flag === 'ADMINISTRATOR'))).toBe(false);
	});

	it('compares lists in normal form: order and empty entries do not count', () => {
		const a = [role(5, V), everyone(0, V), member(2, 0, 0)];
		const b = [everyone(0, V), role(5, V)];
		expect(normalForm(a)).toBe(normalForm(b));
		expect(normalForm(setChoice(b, { type: 'role', id: 5 }, V, 'inherit'))).not.toBe(normalForm(b));
		// a change and its undoing leave nothing to save
		const undone = setChoice(setChoice(b, { type: 'role', id: 6 }, V, 'allow'), { type: 'role', id: 6 }, V, 'inherit');
		expect(normalForm(undone)).toBe(normalForm(b));
	});
});
