// The 22 permission flags, declared once: the bit constants and names of
// `Permissions` (values.hpp) and the page's `Permission` object
// (ui/src/lib/bridge/lists.gen.ts, written by orvanta-ts-types) are both made
// from this list.
//
// X(NAME, bit)
#pragma once

#define ORVANTA_PERMISSIONS(X) \
  X(VIEW_CHANNEL, 0)           \
  X(READ_HISTORY, 1)           \
  X(SEND_MESSAGES, 2)          \
  X(ADD_REACTIONS, 3)          \
  X(JOIN_VOICE, 4)             \
  X(SPEAK, 5)                  \
  X(MUTE_MEMBERS, 6)           \
  X(MOVE_MEMBERS, 7)           \
  X(KICK_MEMBERS, 8)           \
  X(BAN_MEMBERS, 9)            \
  X(MANAGE_CHANNEL, 10)        \
  X(MANAGE_ROLES, 11)          \
  X(ADMINISTRATOR, 12)         \
  X(MANAGE_SERVER, 13)         \
  X(CREATE_INVITES, 14)        \
  X(MANAGE_INVITES, 15)        \
  X(MANAGE_FILES, 16)          \
  X(MANAGE_EMOJIS, 17)         \
  X(MENTION_EVERYONE, 18)      \
  X(MANAGE_BOTS, 19)           \
  X(STREAM, 20)                \
  X(VIDEO, 21)
