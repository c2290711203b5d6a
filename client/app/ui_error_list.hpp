// The error codes a failed command, a connection report or a voice status
// hands to the front end, declared once. The enum, the wire texts, the
// server-number mapping and the page's `UiErrorCode` union
// (ui/src/lib/bridge/commands.gen.ts) are all made from these two lists.
//
// X(EnumName, wire_text). Append only: the page and saved reports know the
// wire texts, and a server code's position in its list is the server's number
// for it.
#pragma once

// Codes of the client itself.
#define ORVANTA_CLIENT_ERROR_CODES(X)                                                           \
  X(NotConnected, not_connected)                                                                \
  X(InvalidUrl, invalid_url)                                                                    \
  X(NotLoggedIn, not_logged_in)                                                                 \
  X(Unreachable, unreachable)                                                                   \
  X(ConnectionLost, connection_lost)                                                            \
  X(SessionRejected, session_rejected)                                                          \
  X(Kicked, kicked)                                                                             \
  X(UnsupportedVersion, unsupported_version)                                                    \
  X(Timeout, timeout)                                                                           \
  X(ResyncRequired, resync_required)                                                            \
  X(Protocol, protocol)                                                                         \
  X(NoVoiceSession, no_voice_session)                                                           \
  X(AudioDevice, audio_device)                                                                  \
  X(VoiceRejected, voice_rejected)                                                              \
  X(VoiceRemoved, voice_removed)                                                                \
  X(VoiceFailed, voice_failed)                                                                  \
  X(ScreenCapture, screen_capture)                                                              \
  X(InviteLinkInvalid, invite_link_invalid)                                                     \
  X(SaveFailed, save_failed)                                                                    \
  X(Encryption, encryption)                                                                     \
  X(ConversationNotReady, conversation_not_ready)                                               \
  X(ScreenDepth, screen_depth)

// The server's codes, in the server's order (position k is the server's k).
#define ORVANTA_SERVER_ERROR_CODES(X)                                                           \
  X(Unauthorized, unauthorized)                                                                 \
  X(Forbidden, forbidden)                                                                       \
  X(NotFound, not_found)                                                                        \
  X(Conflict, conflict)                                                                         \
  X(InvalidInput, invalid_input)                                                                \
  X(RateLimited, rate_limited)                                                                  \
  X(RegistrationClosed, registration_closed)                                                    \
  X(SetupTokenRequired, setup_token_required)                                                   \
  X(SetupTokenInvalid, setup_token_invalid)                                                     \
  X(Internal, internal)                                                                         \
  X(InviteInvalid, invite_invalid)                                                              \
  X(InviteExpired, invite_expired)                                                              \
  X(ServerPasswordWrong, server_password_wrong)                                                 \
  X(Banned, banned)                                                                             \
  X(PasswordWrong, password_wrong)                                                              \
  X(FileTooLarge, file_too_large)                                                               \
  X(StorageFull, storage_full)                                                                  \
  X(UserStorageFull, user_storage_full)                                                         \
  X(FileTypeNotAllowed, file_type_not_allowed)                                                  \
  X(EmojiLimitReached, emoji_limit_reached)                                                     \
  X(OwnerCannotDelete, owner_cannot_delete)                                                     \
  X(BotTokenInvalid, bot_token_invalid)
