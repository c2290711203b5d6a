/** The texts shown for failed actions. */
import { isUiError, type UiError, type UiErrorCode } from '../bridge/core';
import { translate } from './language.svelte';

export { isUiError };

/**
 * Translation key of each backend error code (`kicked` has texts of its own,
 * with and without a reason). The type makes a code of the backend's list
 * without a text fail the type check.
 */
export const errorKeys: Readonly<Record<Exclude<UiErrorCode, 'kicked'>, string>> = {
	not_connected: 'errors.notConnected',
	invalid_url: 'errors.invalidUrl',
	not_logged_in: 'errors.unauthorized',
	unreachable: 'errors.unreachable',
	connection_lost: 'errors.connectionLost',
	session_rejected: 'errors.sessionRejected',
	unsupported_version: 'errors.unsupportedVersion',
	timeout: 'errors.timeout',
	resync_required: 'errors.resyncRequired',
	protocol: 'errors.protocol',
	no_voice_session: 'errors.noVoiceSession',
	audio_device: 'errors.audioDevice',
	voice_rejected: 'errors.voiceRejected',
	voice_removed: 'errors.voiceRemoved',
	voice_failed: 'errors.voiceFailed',
	screen_capture: 'errors.screenCapture',
	invite_link_invalid: 'errors.inviteLinkInvalid',
	save_failed: 'errors.saveFailed',
	encryption: 'errors.encryption',
	conversation_not_ready: 'errors.conversationNotReady',
	screen_depth: 'errors.screenDepth',
	shortcuts_need_x11: 'errors.shortcutsNeedX11',
	too_large_to_show: 'errors.tooLargeToShow',
	longer_than_file: 'errors.longerThanFile',
	unauthorized: 'errors.unauthorized',
	forbidden: 'errors.forbidden',
	not_found: 'errors.notFound',
	conflict: 'errors.conflict',
	invalid_input: 'errors.invalidInput',
	rate_limited: 'errors.rateLimited',
	registration_closed: 'errors.registrationClosed',
	setup_token_required: 'errors.setupTokenRequired',
	setup_token_invalid: 'errors.setupTokenInvalid',
	internal: 'errors.internal',
	invite_invalid: 'errors.inviteInvalid',
	invite_expired: 'errors.inviteExpired',
	server_password_wrong: 'errors.serverPasswordWrong',
	banned: 'errors.banned',
	password_wrong: 'errors.passwordWrong',
	file_too_large: 'errors.fileTooLarge',
	storage_full: 'errors.storageFull',
	user_storage_full: 'errors.userStorageFull',
	file_type_not_allowed: 'errors.fileTypeNotAllowed',
	emoji_limit_reached: 'errors.emojiLimitReached',
	owner_cannot_delete: 'errors.ownerCannotDelete',
	bot_token_invalid: 'errors.botTokenInvalid'
};

const hasDetail = (error: UiError): error is UiError & { detail: string } =>
	typeof error.detail === 'string' && error.detail !== '';

/** The text of a backend error by its code; the German detail is shown only as a kick reason or for unknown codes. */
export function uiErrorText(error: UiError): string {
	if (error.code === 'kicked') {
		return hasDetail(error) ? translate('errors.kickedReason', { reason: error.detail }) : translate('errors.kicked');
	}
	const key = Object.hasOwn(errorKeys, error.code) ? errorKeys[error.code as keyof typeof errorKeys] : undefined;
	if (key) return translate(key);
	return translate('errors.unknown', { detail: hasDetail(error) ? error.detail : error.code });
}

/** The text shown for any failure. */
export function errorText(error: unknown): string {
	if (isUiError(error)) {
		if (hasDetail(error)) console.debug(`Orvanta: ${error.code}: ${error.detail}`);
		return uiErrorText(error);
	}
	if (error instanceof Error) return error.message;
	return String(error);
}
