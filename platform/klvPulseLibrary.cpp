// The sound server's client library is opened on its first use, not when the program starts:
// linked, it brings a dozen libraries with it (sound file formats, codecs, D-Bus, systemd) that the
// dynamic loader maps and binds before main runs, on every start of every program built on klv.
// The translator's window asks the sound server for nothing before its tray icon is up. The
// functions below stand in for the libpulse functions klv calls.
#include <pulse/pulseaudio.h>

#include "base/klvLazyLibrary.h"

namespace {

// The function-local static is built on the first call of any wrapper below. C++ runs that
// initialization once even when threads race. The file name is the library's versioned soname.
klv::TklvLazyLibrary& PulseLibrary() {
  static klv::TklvLazyLibrary library("libpulse.so.0", "The sound server");
  return library;
}

} // namespace

// Used as the first statement of each wrapper. It makes the local name real, called on the next
// line, refer to the library's function of the same name, taken from PulseLibrary().
#define KLV_PULSE_REAL(name) KLV_LAZY_FUNCTION(PulseLibrary(), name)

// Each wrapper forwards its arguments and result unchanged. Callers compiled against
// pulse/pulseaudio.h therefore see the same behaviour as calling libpulse directly.
KLV_STAND_IN pa_channel_map* pa_channel_map_init_extend(pa_channel_map* m, unsigned channels,
                                                        pa_channel_map_def_t def) {
  KLV_PULSE_REAL(pa_channel_map_init_extend);
  return real(m, channels, def);
}

KLV_STAND_IN int pa_context_connect(pa_context* c, const char* server, pa_context_flags_t flags,
                                    const pa_spawn_api* api) {
  // TklvPulseConnection::Connect passes a null server, which libpulse takes as the default server,
  // and passes PA_CONTEXT_NOAUTOSPAWN unless told otherwise.
  KLV_PULSE_REAL(pa_context_connect);
  return real(c, server, flags, api);
}

KLV_STAND_IN void pa_context_disconnect(pa_context* c) {
  KLV_PULSE_REAL(pa_context_disconnect);
  real(c);
}

KLV_STAND_IN int pa_context_errno(const pa_context* c) {
  // LastError turns this number into text through pa_strerror.
  KLV_PULSE_REAL(pa_context_errno);
  return real(c);
}

KLV_STAND_IN pa_operation* pa_context_get_server_info(pa_context* c, pa_server_info_cb_t cb, void* userdata) {
  KLV_PULSE_REAL(pa_context_get_server_info);
  return real(c, cb, userdata);
}

KLV_STAND_IN pa_operation* pa_context_get_source_info_list(pa_context* c, pa_source_info_cb_t cb, void* userdata) {
  KLV_PULSE_REAL(pa_context_get_source_info_list);
  return real(c, cb, userdata);
}

KLV_STAND_IN pa_context_state_t pa_context_get_state(const pa_context* c) {
  KLV_PULSE_REAL(pa_context_get_state);
  return real(c);
}

KLV_STAND_IN pa_context* pa_context_new(pa_mainloop_api* mainloop, const char* name) {
  KLV_PULSE_REAL(pa_context_new);
  return real(mainloop, name);
}

KLV_STAND_IN pa_time_event* pa_context_rttime_new(const pa_context* c, pa_usec_t usec, pa_time_event_cb_t cb,
                                                  void* userdata) {
  // TklvPulseConnection::Wait passes an absolute time built from pa_rtclock_now, and treats a null
  // result as an expired timer.
  KLV_PULSE_REAL(pa_context_rttime_new);
  return real(c, usec, cb, userdata);
}

KLV_STAND_IN void pa_context_set_state_callback(pa_context* c, pa_context_notify_cb_t cb, void* userdata) {
  // Close clears the context's state callback with null arguments before disconnecting, so
  // OnContextState cannot run on a closed connection.
  KLV_PULSE_REAL(pa_context_set_state_callback);
  real(c, cb, userdata);
}

KLV_STAND_IN void pa_context_unref(pa_context* c) {
  KLV_PULSE_REAL(pa_context_unref);
  real(c);
}

KLV_STAND_IN size_t pa_frame_size(const pa_sample_spec* spec) {
  KLV_PULSE_REAL(pa_frame_size);
  return real(spec);
}

KLV_STAND_IN void pa_mainloop_free(pa_mainloop* m) {
  KLV_PULSE_REAL(pa_mainloop_free);
  real(m);
}

KLV_STAND_IN pa_mainloop_api* pa_mainloop_get_api(pa_mainloop* m) {
  KLV_PULSE_REAL(pa_mainloop_get_api);
  return real(m);
}

KLV_STAND_IN int pa_mainloop_iterate(pa_mainloop* m, int block, int* retval) {
  KLV_PULSE_REAL(pa_mainloop_iterate);
  return real(m, block, retval);
}

KLV_STAND_IN pa_mainloop* pa_mainloop_new(void) {
  KLV_PULSE_REAL(pa_mainloop_new);
  return real();
}

KLV_STAND_IN void pa_operation_cancel(pa_operation* o) {
  // WaitFor calls this only for an operation that is still running after its wait ended, which
  // means a timeout or a failed context.
  KLV_PULSE_REAL(pa_operation_cancel);
  real(o);
}

KLV_STAND_IN pa_operation_state_t pa_operation_get_state(const pa_operation* o) {
  KLV_PULSE_REAL(pa_operation_get_state);
  return real(o);
}

KLV_STAND_IN void pa_operation_set_state_callback(pa_operation* o, pa_operation_notify_cb_t cb, void* userdata) {
  // WaitFor sets the operation's callback to Signal for the length of one wait and resets it to
  // null before releasing the operation.
  KLV_PULSE_REAL(pa_operation_set_state_callback);
  real(o, cb, userdata);
}

KLV_STAND_IN void pa_operation_unref(pa_operation* o) {
  KLV_PULSE_REAL(pa_operation_unref);
  real(o);
}

KLV_STAND_IN pa_usec_t pa_rtclock_now(void) {
  KLV_PULSE_REAL(pa_rtclock_now);
  return real();
}

KLV_STAND_IN int pa_sample_spec_valid(const pa_sample_spec* spec) {
  KLV_PULSE_REAL(pa_sample_spec_valid);
  return real(spec);
}

KLV_STAND_IN int pa_stream_connect_playback(pa_stream* s, const char* dev, const pa_buffer_attr* attr,
                                            pa_stream_flags_t flags, const pa_cvolume* volume, pa_stream* syncStream) {
  KLV_PULSE_REAL(pa_stream_connect_playback);
  return real(s, dev, attr, flags, volume, syncStream);
}

KLV_STAND_IN int pa_stream_connect_record(pa_stream* s, const char* dev, const pa_buffer_attr* attr,
                                          pa_stream_flags_t flags) {
  KLV_PULSE_REAL(pa_stream_connect_record);
  return real(s, dev, attr, flags);
}

KLV_STAND_IN int pa_stream_disconnect(pa_stream* s) {
  KLV_PULSE_REAL(pa_stream_disconnect);
  return real(s);
}

KLV_STAND_IN pa_operation* pa_stream_drain(pa_stream* s, pa_stream_success_cb_t cb, void* userdata) {
  KLV_PULSE_REAL(pa_stream_drain);
  return real(s, cb, userdata);
}

KLV_STAND_IN int pa_stream_drop(pa_stream* p) {
  KLV_PULSE_REAL(pa_stream_drop);
  return real(p);
}

KLV_STAND_IN pa_operation* pa_stream_flush(pa_stream* s, pa_stream_success_cb_t cb, void* userdata) {
  KLV_PULSE_REAL(pa_stream_flush);
  return real(s, cb, userdata);
}

KLV_STAND_IN pa_stream_state_t pa_stream_get_state(const pa_stream* p) {
  KLV_PULSE_REAL(pa_stream_get_state);
  return real(p);
}

KLV_STAND_IN const pa_timing_info* pa_stream_get_timing_info(pa_stream* s) {
  KLV_PULSE_REAL(pa_stream_get_timing_info);
  return real(s);
}

KLV_STAND_IN pa_stream* pa_stream_new(pa_context* c, const char* name, const pa_sample_spec* ss,
                                      const pa_channel_map* map) {
  KLV_PULSE_REAL(pa_stream_new);
  return real(c, name, ss, map);
}

KLV_STAND_IN int pa_stream_peek(pa_stream* p, const void** data, size_t* nbytes) {
  KLV_PULSE_REAL(pa_stream_peek);
  return real(p, data, nbytes);
}

KLV_STAND_IN size_t pa_stream_readable_size(const pa_stream* p) {
  KLV_PULSE_REAL(pa_stream_readable_size);
  return real(p);
}

KLV_STAND_IN void pa_stream_set_read_callback(pa_stream* p, pa_stream_request_cb_t cb, void* userdata) {
  KLV_PULSE_REAL(pa_stream_set_read_callback);
  real(p, cb, userdata);
}

KLV_STAND_IN void pa_stream_set_state_callback(pa_stream* s, pa_stream_notify_cb_t cb, void* userdata) {
  KLV_PULSE_REAL(pa_stream_set_state_callback);
  real(s, cb, userdata);
}

KLV_STAND_IN void pa_stream_set_underflow_callback(pa_stream* p, pa_stream_notify_cb_t cb, void* userdata) {
  KLV_PULSE_REAL(pa_stream_set_underflow_callback);
  real(p, cb, userdata);
}

KLV_STAND_IN void pa_stream_set_write_callback(pa_stream* p, pa_stream_request_cb_t cb, void* userdata) {
  KLV_PULSE_REAL(pa_stream_set_write_callback);
  real(p, cb, userdata);
}

KLV_STAND_IN pa_operation* pa_stream_trigger(pa_stream* s, pa_stream_success_cb_t cb, void* userdata) {
  KLV_PULSE_REAL(pa_stream_trigger);
  return real(s, cb, userdata);
}

KLV_STAND_IN void pa_stream_unref(pa_stream* s) {
  KLV_PULSE_REAL(pa_stream_unref);
  real(s);
}

KLV_STAND_IN pa_operation* pa_stream_update_timing_info(pa_stream* p, pa_stream_success_cb_t cb, void* userdata) {
  KLV_PULSE_REAL(pa_stream_update_timing_info);
  return real(p, cb, userdata);
}

KLV_STAND_IN size_t pa_stream_writable_size(const pa_stream* p) {
  KLV_PULSE_REAL(pa_stream_writable_size);
  return real(p);
}

KLV_STAND_IN int pa_stream_write(pa_stream* p, const void* data, size_t nbytes, pa_free_cb_t freeCallback,
                                 int64_t offset, pa_seek_mode_t seek) {
  KLV_PULSE_REAL(pa_stream_write);
  return real(p, data, nbytes, freeCallback, offset, seek);
}

KLV_STAND_IN const char* pa_strerror(int error) {
  KLV_PULSE_REAL(pa_strerror);
  // The returned text belongs to libpulse; LastError copies it into a std::string.
  return real(error);
}

KLV_STAND_IN void pa_threaded_mainloop_free(pa_threaded_mainloop* m) {
  KLV_PULSE_REAL(pa_threaded_mainloop_free);
  real(m);
}

KLV_STAND_IN pa_mainloop_api* pa_threaded_mainloop_get_api(pa_threaded_mainloop* m) {
  KLV_PULSE_REAL(pa_threaded_mainloop_get_api);
  return real(m);
}

KLV_STAND_IN int pa_threaded_mainloop_in_thread(pa_threaded_mainloop* m) {
  // TLock and Wait rely on this: TLock skips locking on the loop's thread, and Wait refuses to
  // sleep there because nothing else would wake it.
  KLV_PULSE_REAL(pa_threaded_mainloop_in_thread);
  return real(m);
}

KLV_STAND_IN void pa_threaded_mainloop_lock(pa_threaded_mainloop* m) {
  KLV_PULSE_REAL(pa_threaded_mainloop_lock);
  // TLock calls this off the loop's thread and pairs it with pa_threaded_mainloop_unlock in its
  // destructor.
  real(m);
}

KLV_STAND_IN pa_threaded_mainloop* pa_threaded_mainloop_new(void) {
  KLV_PULSE_REAL(pa_threaded_mainloop_new);
  return real();
}

KLV_STAND_IN void pa_threaded_mainloop_signal(pa_threaded_mainloop* m, int waitForAccept) {
  KLV_PULSE_REAL(pa_threaded_mainloop_signal);
  // Signal passes 0, so a callback that wakes a waiter does not block until the waiter has run.
  real(m, waitForAccept);
}

KLV_STAND_IN int pa_threaded_mainloop_start(pa_threaded_mainloop* m) {
  KLV_PULSE_REAL(pa_threaded_mainloop_start);
  return real(m);
}

KLV_STAND_IN void pa_threaded_mainloop_stop(pa_threaded_mainloop* m) {
  KLV_PULSE_REAL(pa_threaded_mainloop_stop);
  // Close calls this only off the loop's thread and only after a successful start, as recorded in
  // FStarted.
  real(m);
}

KLV_STAND_IN void pa_threaded_mainloop_unlock(pa_threaded_mainloop* m) {
  KLV_PULSE_REAL(pa_threaded_mainloop_unlock);
  real(m);
}

KLV_STAND_IN void pa_threaded_mainloop_wait(pa_threaded_mainloop* m) {
  KLV_PULSE_REAL(pa_threaded_mainloop_wait);
  // The caller must hold the loop lock. It is released during the sleep, and the loop's thread
  // then runs callbacks that may call Signal.
  real(m);
}

KLV_STAND_IN size_t pa_usec_to_bytes(pa_usec_t t, const pa_sample_spec* spec) {
  KLV_PULSE_REAL(pa_usec_to_bytes);
  return real(t, spec);
}
