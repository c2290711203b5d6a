// libpulse, loaded by the first question to the sound server rather than at
// start: with it come libsndfile and its codecs (FLAC, Vorbis, MP3), none of
// which the window needs to open.
#pragma once

#include <pulse/pulseaudio.h>

#include <string>

namespace orvanta::media {

// The functions the program calls, as (member, libpulse's name).
#define ORVANTA_PULSE_FUNCTIONS(X)                                    \
  X(bytes_per_second, pa_bytes_per_second)                            \
  X(context_connect, pa_context_connect)                              \
  X(context_disconnect, pa_context_disconnect)                        \
  X(context_errno, pa_context_errno)                                  \
  X(context_get_server_info, pa_context_get_server_info)              \
  X(context_get_sink_info_list, pa_context_get_sink_info_list)        \
  X(context_get_source_info_list, pa_context_get_source_info_list)    \
  X(context_get_state, pa_context_get_state)                          \
  X(context_new, pa_context_new)                                      \
  X(context_unref, pa_context_unref)                                  \
  X(mainloop_dispatch, pa_mainloop_dispatch)                          \
  X(mainloop_free, pa_mainloop_free)                                  \
  X(mainloop_get_api, pa_mainloop_get_api)                            \
  X(mainloop_new, pa_mainloop_new)                                    \
  X(mainloop_poll, pa_mainloop_poll)                                  \
  X(mainloop_prepare, pa_mainloop_prepare)                            \
  X(operation_cancel, pa_operation_cancel)                            \
  X(operation_get_state, pa_operation_get_state)                      \
  X(operation_unref, pa_operation_unref)                              \
  X(sample_size, pa_sample_size)                                      \
  X(stream_begin_write, pa_stream_begin_write)                        \
  X(stream_connect_playback, pa_stream_connect_playback)              \
  X(stream_connect_record, pa_stream_connect_record)                  \
  X(stream_cork, pa_stream_cork)                                      \
  X(stream_disconnect, pa_stream_disconnect)                          \
  X(stream_drop, pa_stream_drop)                                      \
  X(stream_get_state, pa_stream_get_state)                            \
  X(stream_new, pa_stream_new)                                        \
  X(stream_peek, pa_stream_peek)                                      \
  X(stream_readable_size, pa_stream_readable_size)                    \
  X(stream_set_moved_callback, pa_stream_set_moved_callback)          \
  X(stream_set_overflow_callback, pa_stream_set_overflow_callback)    \
  X(stream_set_read_callback, pa_stream_set_read_callback)            \
  X(stream_set_state_callback, pa_stream_set_state_callback)          \
  X(stream_set_underflow_callback, pa_stream_set_underflow_callback)  \
  X(stream_set_write_callback, pa_stream_set_write_callback)          \
  X(stream_unref, pa_stream_unref)                                    \
  X(stream_write, pa_stream_write)                                    \
  X(strerror, pa_strerror)                                            \
  X(threaded_mainloop_free, pa_threaded_mainloop_free)                \
  X(threaded_mainloop_get_api, pa_threaded_mainloop_get_api)          \
  X(threaded_mainloop_lock, pa_threaded_mainloop_lock)                \
  X(threaded_mainloop_new, pa_threaded_mainloop_new)                  \
  X(threaded_mainloop_set_name, pa_threaded_mainloop_set_name)        \
  X(threaded_mainloop_start, pa_threaded_mainloop_start)              \
  X(threaded_mainloop_stop, pa_threaded_mainloop_stop)                \
  X(threaded_mainloop_unlock, pa_threaded_mainloop_unlock)

// One pointer per row of ORVANTA_PULSE_FUNCTIONS. The same list is expanded twice, here into
// members and in bind_all into bind calls, so the two cannot drift apart and a new function takes
// one new row. That row must name a function declared by the PulseAudio headers, because the
// member takes its type from the declaration; a misspelt name fails to compile instead of failing
// at load time. Callers go through the table, as in libpulse()->context_new(...), since a direct
// call to pa_context_new would make the program need the library at link time.
struct Pulse {
// The operand of decltype is never evaluated, so naming the function here leaves no symbol for the
// linker to resolve. X(sample_size, pa_sample_size) becomes "decltype(&::pa_sample_size)
// sample_size = nullptr;", a pointer with the exact signature of the C function. The leading ::
// looks the name up in the global namespace, where the C headers declare it.
#define ORVANTA_PULSE_MEMBER(member, name) decltype(&::name) member = nullptr;
  // Rows have no separator of their own: each expansion must bring its ending, a semicolon here
  // and && in bind_all. The helper macro is undefined straight afterwards so that it does not
  // reach the files that include this header, while the list itself must stay defined for
  // pulse_library.cpp.
  ORVANTA_PULSE_FUNCTIONS(ORVANTA_PULSE_MEMBER)
#undef ORVANTA_PULSE_MEMBER
};

// The library with every function bound, once for the process, from any
// thread; nullptr when it cannot be loaded.
const Pulse* libpulse();

// Why libpulse() is nullptr: the loader's reason.
std::string libpulse_unavailable();

}  // namespace orvanta::media
