// The backend's events to the front end, declared once: the C++ enum
// `PageEvent` with each event's name (events.hpp) and the page's `PageEvents`
// map from name to payload type (ui/src/lib/bridge/commands.gen.ts, written
// by orvanta-ts-types) are both made from this list. Each event's payload is
// the record its subsystem names in `PageEventPayload` (events.hpp): the bus
// sends nothing else under the event, and the page's type of it is written
// from that record's description. The page subscribes to each event through a
// typed helper and its type check fails while an event of this list has none.
//
// X(EnumName, "name").
#pragma once

#define ORVANTA_PAGE_EVENTS(X)                    \
  X(State, "orvanta://state")                     \
  X(Message, "orvanta://message")                 \
  X(Reaction, "orvanta://reaction")               \
  X(Connection, "orvanta://connection")           \
  X(Sound, "orvanta://sound")                     \
  X(Join, "orvanta://join")                       \
  X(SettingsChanged, "orvanta://settings_changed") \
  X(GlobalShortcut, "orvanta://global_shortcut")  \
  X(Voice, "orvanta://voice")                     \
  X(VoiceLevel, "orvanta://voice-level")          \
  X(VideoKeyframe, "orvanta://video-keyframe")    \
  X(ScreenEnded, "orvanta://screen-ended")
