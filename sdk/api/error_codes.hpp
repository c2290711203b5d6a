// The server's error codes, declared once, in the server's order: position k
// is the server's number k. `api::ErrorCode` with its wire names
// (api_error.hpp) and the client's `UiErrorCode` with the page's union
// (client/app/ui_error_list.hpp) are made from this list.
//
// X(EnumName, wire_text). Append only: servers, the page and saved reports
// know the wire texts and the numbers.
#pragma once

#define ORVANTA_SERVER_ERROR_CODES(X)                   \
  X(Unauthorized, unauthorized)                         \
  X(Forbidden, forbidden)                               \
  X(NotFound, not_found)                                \
  X(Conflict, conflict)                                 \
  X(InvalidInput, invalid_input)                        \
  X(RateLimited, rate_limited)                          \
  X(RegistrationClosed, registration_closed)            \
  X(SetupTokenRequired, setup_token_required)           \
  X(SetupTokenInvalid, setup_token_invalid)             \
  X(Internal, internal)                                 \
  X(InviteInvalid, invite_invalid)                      \
  X(InviteExpired, invite_expired)                      \
  X(ServerPasswordWrong, server_password_wrong)         \
  X(Banned, banned)                                     \
  X(PasswordWrong, password_wrong)                      \
  X(FileTooLarge, file_too_large)                       \
  X(StorageFull, storage_full)                          \
  X(UserStorageFull, user_storage_full)                 \
  X(FileTypeNotAllowed, file_type_not_allowed)          \
  X(EmojiLimitReached, emoji_limit_reached)             \
  X(OwnerCannotDelete, owner_cannot_delete)             \
  X(BotTokenInvalid, bot_token_invalid)
