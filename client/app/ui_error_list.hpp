// The error codes a failed command, a connection report or a voice status
// hands to the front end: the client's own, declared here, followed by the
// server's (sdk/api/error_codes.hpp). The enum, the wire texts, the
// server-number mapping and the page's `UiErrorCode` union
// (ui/src/lib/bridge/commands.gen.ts) are all made from these two lists; the
// page's type check fails while a code has no text there.
//
// X(EnumName, wire_text). Append only: the page and saved reports know the
// wire texts.
#pragma once

#include "sdk/api/error_codes.hpp"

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
  X(ScreenDepth, screen_depth)                                                                  \
  X(ShortcutsNeedX11, shortcuts_need_x11)                                                       \
  X(TooLargeToShow, too_large_to_show)                                                          \
  X(LongerThanFile, longer_than_file)
