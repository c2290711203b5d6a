/**
 * Locale-aware formatting of dates, times, relative times, numbers, byte sizes
 * and lists. The formatting locale is the first system language in the current
 * interface language (so "de-CH" keeps Swiss conventions), else the interface
 * language itself; the region settings adjust hour cycle and date length.
 */
import { languagePart, languageState, regionFormats, systemLanguages } from './language.svelte';

/** The locale used for formatting. */
export function formatLocale(): string {
	const current = languageState.current;
	return systemLanguages().find((tag) => languagePart(tag) === current) ?? current;
}

const cache = new Map<string, unknown>();

function cached<T>(kind: string, options: object, make: (locale: string) => T): T {
	const locale = formatLocale();
	const key = `${kind}|${locale}|${JSON.stringify(options)}`;
	let formatter = cache.get(key) as T | undefined;
	if (formatter === undefined) {
		formatter = make(locale);
		cache.set(key, formatter);
	}
	return formatter;
}

const dateTime = (options: Intl.DateTimeFormatOptions) =>
	cached('date', options, (locale) => new Intl.DateTimeFormat(locale, options));

const asDate = (value: Date | number) => (value instanceof Date ? value : new Date(value));

const withHourCycle = (options: Intl.DateTimeFormatOptions): Intl.DateTimeFormatOptions =>
	regionFormats.hourCycle ? { ...options, hourCycle: regionFormats.hourCycle } : options;

export type DateStyle = 'short' | 'medium' | 'long' | 'full';

/** A date without time, in `style`, else the region's date length, else "medium". */
export function formatDate(value: Date | number, style?: DateStyle): string {
	return dateTime({ dateStyle: style ?? regionFormats.dateStyle ?? 'medium' }).format(asDate(value));
}

/** A day in full: weekday, day, month and year ("Montag, 14. Dezember 2026"). */
export function formatDay(value: Date | number): string {
	return dateTime({ weekday: 'long', day: 'numeric', month: 'long', year: 'numeric' }).format(asDate(value));
}

/** A time of day, short, with the region's hour cycle when one is set. */
export function formatTime(value: Date | number): string {
	return dateTime(withHourCycle({ timeStyle: 'short' })).format(asDate(value));
}

/**
 * A message's time: hours and minutes with two digits each, on the region's
 * clock when one is set, else the locale's ("14:05", "02:05 PM").
 */
export function formatClock(value: Date | number): string {
	return dateTime(withHourCycle({ hour: '2-digit', minute: '2-digit' })).format(asDate(value));
}

/** Date in the region's length (else "medium") and a short time. */
export function formatDateTime(value: Date | number): string {
	return dateTime(withHourCycle({ dateStyle: regionFormats.dateStyle ?? 'medium', timeStyle: 'short' })).format(
		asDate(value)
	);
}

/** The hour cycle the locale uses for a numeric hour: "h12" or "h23". */
export function usualHourCycle(): 'h12' | 'h23' {
	const cycle = dateTime({ hour: 'numeric' }).resolvedOptions().hourCycle;
	return cycle === 'h11' || cycle === 'h12' ? 'h12' : 'h23';
}

/** The locale's first day of the week, 1 = Monday … 7 = Sunday; Monday when unknown. */
export function usualFirstDay(): number {
	const day = cached('week', {}, (locale) => {
		try {
			const loc = new Intl.Locale(locale) as Intl.Locale & {
				getWeekInfo?: () => { firstDay?: number };
				weekInfo?: { firstDay?: number };
			};
			return (loc.getWeekInfo?.() ?? loc.weekInfo)?.firstDay ?? null;
		} catch {
			return null;
		}
	});
	return typeof day === 'number' && Number.isInteger(day) && day >= 1 && day <= 7 ? day : 1;
}

/** Name of weekday `day` (1 = Monday … 7 = Sunday). */
export function weekdayName(day: number, style: 'long' | 'short' | 'narrow' = 'long'): string {
	// 1 January 2024 was a Monday
	return dateTime({ weekday: style, timeZone: 'UTC' }).format(new Date(Date.UTC(2024, 0, day)));
}

const SECOND = 1000;
const UNITS: [Intl.RelativeTimeFormatUnit, number][] = [
	['year', 365 * 86400 * SECOND],
	['month', 30 * 86400 * SECOND],
	['week', 7 * 86400 * SECOND],
	['day', 86400 * SECOND],
	['hour', 3600 * SECOND],
	['minute', 60 * SECOND],
	['second', SECOND]
];

/** `value` relative to `now` ("vor 1 Minute", "in 2 minutes", "yesterday"). */
export function relativeTime(value: Date | number, now: Date | number = Date.now()): string {
	const diff = asDate(value).getTime() - asDate(now).getTime();
	const size = Math.abs(diff);
	const [unit, length] = UNITS.find(([, len]) => len <= size) ?? UNITS[UNITS.length - 1];
	// Math.round rounds halves upward, toward the later time
	const amount = Math.round(diff / length) + 0; // + 0 turns -0 into 0
	return cached('relative', { numeric: 'auto' }, (locale) => new Intl.RelativeTimeFormat(locale, { numeric: 'auto' })).format(
		amount,
		unit
	);
}

/** A number in the locale's format. */
export function formatNumber(value: number | bigint, options: Intl.NumberFormatOptions = {}): string {
	return cached('number', options, (locale) => new Intl.NumberFormat(locale, options)).format(value);
}

const BYTE_UNITS = ['byte', 'kilobyte', 'megabyte', 'gigabyte', 'terabyte'];

/** A byte count in decimal units (482 kB, 1.5 MB). */
export function formatBytes(bytes: number): string {
	let value = bytes;
	let unit = 0;
	while (Math.abs(value) >= 1000 && unit < BYTE_UNITS.length - 1) {
		value /= 1000;
		unit++;
	}
	const digits = unit === 0 || Math.abs(value) >= 100 ? 0 : 1;
	return formatNumber(value, {
		style: 'unit',
		unit: BYTE_UNITS[unit],
		unitDisplay: 'short',
		maximumFractionDigits: digits
	});
}

/** A list in the locale's format ("A, B und C"). */
export function formatList(items: string[], type: Intl.ListFormatType = 'conjunction'): string {
	return cached('list', { type }, (locale) => new Intl.ListFormat(locale, { type })).format(items);
}
