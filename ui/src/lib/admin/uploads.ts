/**
 * The upload limits form: byte counts shown as MB or GB, the further types
 * text, validation (first failing rule wins) and the patch of what changed.
 */
import type { ServerSettings, UploadLimits } from '$lib/bridge/views';
export type Unit = 'MB' | 'GB';
export const UNIT_BYTES: Record<Unit, number> = { MB: 1000000, GB: 1000000000 };

export const TYPE_PRESETS = [
	{ type: 'image/*', key: 'admin.uploads.types.images' },
	{ type: 'video/*', key: 'admin.uploads.types.video' },
	{ type: 'audio/*', key: 'admin.uploads.types.audio' },
	{ type: 'text/*', key: 'admin.uploads.types.text' },
	{ type: 'application/pdf', key: 'admin.uploads.types.pdf' }
] as const;

const TYPE_RULE = /^[a-z0-9.+-]+\/(\*|[a-z0-9.+-]+)$/i;
export const validType = (type: string) => TYPE_RULE.test(type);

export type { UploadLimits };
export const DEFAULT_LIMITS: UploadLimits = { max_file_size: 26214400, max_storage: null, max_user_storage: null, allowed_types: [] };
export const DEFAULT_MAX_EMOJIS = 200;

export interface Amount {
	/** As typed; a number field's text. */
	amount: string;
	unit: Unit;
}

const round2 = (n: number) => Math.round(n * 100) / 100;

/** A byte count as an amount (two decimals at most) and its unit. */
export function toAmount(bytes: number): Amount {
	const unit: Unit = bytes >= UNIT_BYTES.GB ? 'GB' : 'MB';
	return { amount: String(round2(bytes / UNIT_BYTES[unit])), unit };
}

/**
 * Bytes of an entered amount: the stored count itself while the field still
 * shows what was derived from it, else amount × unit, rounded.
 */
export function toBytes(entered: Amount, stored: number | null): number {
	if (stored !== null) {
		const shown = toAmount(stored);
		if (shown.unit === entered.unit && Number(shown.amount) === Number(entered.amount)) return stored;
	}
	return Math.round(Number(entered.amount) * UNIT_BYTES[entered.unit]);
}

/** The further types: split at white space, "," or ";", trimmed, lower-cased, empty parts dropped. */
export function splitTypes(text: string): string[] {
	return text
		.split(/[\s,;]+/)
		.map((t) => t.trim().toLowerCase())
		.filter((t) => t !== '');
}

export interface UploadsForm {
	fileSize: Amount;
	storageOn: boolean;
	storage: Amount;
	userStorageOn: boolean;
	userStorage: Amount;
	typesOn: boolean;
	presets: string[];
	extraTypes: string;
	maxEmojis: string;
}

/** The form loaded from the view's settings; limits that are off keep their proposals. */
export function uploadsForm(limits: UploadLimits, maxEmojis: number): UploadsForm {
	const presetTypes: string[] = TYPE_PRESETS.map((p) => p.type);
	return {
		fileSize: toAmount(limits.max_file_size),
		storageOn: limits.max_storage !== null,
		storage: limits.max_storage !== null ? toAmount(limits.max_storage) : { amount: '10', unit: 'GB' },
		userStorageOn: limits.max_user_storage !== null,
		userStorage: limits.max_user_storage !== null ? toAmount(limits.max_user_storage) : { amount: '1', unit: 'GB' },
		typesOn: limits.allowed_types.length > 0,
		presets: limits.allowed_types.filter((t) => presetTypes.includes(t)),
		extraTypes: limits.allowed_types.filter((t) => !presetTypes.includes(t)).join(', '),
		maxEmojis: String(maxEmojis)
	};
}

/** The types to allow: ticked presets, then the further ones, each once; none while the restriction is off. */
export function allowedTypes(form: UploadsForm): string[] {
	if (!form.typesOn) return [];
	const out: string[] = [];
	for (const type of [...form.presets, ...splitTypes(form.extraTypes)]) if (!out.includes(type)) out.push(type);
	return out;
}

const positive = (text: string) => {
	const n = Number(text);
	return text.trim() !== '' && Number.isFinite(n) && n > 0;
};
// Above zero and still at least one byte once turned into bytes: a tiny
// amount would otherwise round to a limit of nothing.
const positiveBytes = (a: Amount) => positive(a.amount) && Math.round(Number(a.amount) * UNIT_BYTES[a.unit]) >= 1;

/** The first rule the form breaks, as text key and values, or null. */
export function uploadsProblem(form: UploadsForm): { key: string; values?: Record<string, string> } | null {
	if (!positiveBytes(form.fileSize)) return { key: 'admin.uploads.invalidSize' };
	if ((form.storageOn && !positiveBytes(form.storage)) || (form.userStorageOn && !positiveBytes(form.userStorage)))
		return { key: 'admin.uploads.invalidStorage' };
	const invalid = splitTypes(form.extraTypes).filter((t) => !validType(t));
	if (form.typesOn && invalid.length > 0) return { key: 'admin.uploads.invalidTypes', values: { types: invalid.join(', ') } };
	if (form.typesOn && allowedTypes(form).length === 0) return { key: 'admin.uploads.noTypes' };
	const emojis = Number(form.maxEmojis);
	if (form.maxEmojis.trim() === '' || !Number.isInteger(emojis) || emojis < 0) return { key: 'admin.uploads.invalidEmojis' };
	return null;
}

/** `upload` (the whole object) when any limit changed, `max_emojis` when it changed. */
export function uploadsPatch(form: UploadsForm, limits: UploadLimits, maxEmojis: number): Record<string, unknown> {
	const next: UploadLimits = {
		max_file_size: toBytes(form.fileSize, limits.max_file_size),
		max_storage: form.storageOn ? toBytes(form.storage, limits.max_storage) : null,
		max_user_storage: form.userStorageOn ? toBytes(form.userStorage, limits.max_user_storage) : null,
		allowed_types: allowedTypes(form)
	};
	const patch: Record<string, unknown> = {};
	const sameTypes =
		next.allowed_types.length === limits.allowed_types.length && next.allowed_types.every((t, i) => t === limits.allowed_types[i]);
	if (
		next.max_file_size !== limits.max_file_size ||
		next.max_storage !== limits.max_storage ||
		next.max_user_storage !== limits.max_user_storage ||
		!sameTypes
	)
		patch.upload = next;
	const emojis = Number(form.maxEmojis);
	if (form.maxEmojis.trim() !== '' && emojis !== maxEmojis) patch.max_emojis = emojis;
	return patch;
}

/** The view's limits, with the defaults while there is no view. */
export function readLimits(settings: ServerSettings | undefined): { limits: UploadLimits; maxEmojis: number } {
	return { limits: settings?.upload ?? DEFAULT_LIMITS, maxEmojis: settings?.max_emojis ?? DEFAULT_MAX_EMOJIS };
}
