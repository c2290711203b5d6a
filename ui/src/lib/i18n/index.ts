export {
	languageState,
	supportedLanguages,
	translate,
	setLanguage,
	setRegionWriter,
	applyRegion,
	regionFormats,
	slotMarker,
	splitSlots,
	systemLanguages,
	type Language,
	type RegionFormats
} from './language.svelte';
export {
	formatLocale,
	formatDate,
	formatDay,
	formatTime,
	formatClock,
	formatDateTime,
	usualHourCycle,
	usualFirstDay,
	weekdayName,
	relativeTime,
	formatNumber,
	formatBytes,
	formatList
} from './format';
export { isUiError, uiErrorText, errorText, errorKeys } from './errors';
export { default as TextWithSlots } from './TextWithSlots.svelte';
