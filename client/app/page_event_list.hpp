// The backend's events to the front end, declared once: the C++ enum
// `PageEvent` with each event's name (events.hpp) and the page's `PageEvents`
// map from name to payload type (ui/src/lib/bridge/commands.gen.ts, written
// by orvanta-ts-types) are both made from this list. The page subscribes to
// each event through a typed helper and its type check fails while an event
// of this list has none.
//
// X(EnumName, "name", "payload type on the page"). The payload types are the
// page's view types (ui/src/lib/bridge/views.ts, imported there as `View`).
#pragma once

#define ORVANTA_PAGE_EVENTS(X)                                                          \
  X(State, "orvanta://state", "View.StatePayload")                                      \
  X(Message, "orvanta://message", "View.MessagePayload")                                \
  X(Reaction, "orvanta://reaction", "View.ReactionPayload")                             \
  X(Connection, "orvanta://connection", "View.ConnectionPayload")                       \
  X(Sound, "orvanta://sound", "View.SoundPayload")                                      \
  X(Join, "orvanta://join", "null")                                                     \
  X(SettingsChanged, "orvanta://settings_changed", "View.SettingsChangedPayload")       \
  X(GlobalShortcut, "orvanta://global_shortcut", "View.GlobalShortcutEvent")            \
  X(Voice, "orvanta://voice", "View.VoiceStatusEvent")                                  \
  X(VoiceLevel, "orvanta://voice-level", "View.VoiceLevelEvent")                        \
  X(VideoKeyframe, "orvanta://video-keyframe", "View.VideoSource")                      \
  X(ScreenEnded, "orvanta://screen-ended", "View.UiError | null")
