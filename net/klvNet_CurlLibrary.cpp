// libcurl is opened on its first use, not when the program starts. Linked the usual way it brings
// some twenty-five libraries with it (Kerberos, LDAP, SSH, RTMP, GnuTLS, ...) that the dynamic
// loader maps and binds before main runs: about 16 ms on every start of every program built on
// klv, the translator's window and `klv-openai --help` among them, whether it makes a request
// or not. The functions below stand in for the libcurl functions klv calls.
#include <cstdarg>

#include <curl/curl.h>

#include "base/klvLazyLibrary.h"

namespace {

// libcurl under its run-time name, its soname since libcurl 7.16.
klv::TklvLazyLibrary& CurlLibrary() {
  static klv::TklvLazyLibrary library("libcurl.so.4", "HTTP");
  return library;
}

} // namespace

#define KLV_CURL_REAL(name) KLV_LAZY_FUNCTION(CurlLibrary(), name)

// curl_easy_setopt and curl_easy_getinfo take one argument after the option, whose type the
// option's number says: below 10000 a long, up to 20000 a pointer to data, up to 30000 a
// callback, up to 40000 a curl_off_t, above that a pointer to a blob.
using TklvAnyCallback = void (*)();

// The signatures are libcurl's, whose own definitions start their arguments after an enum too;
// clang warns about the enum's promotion, which every ABI klv runs on passes as an int.
#ifdef __clang__
#pragma clang diagnostic ignored "-Wvarargs"
#endif

KLV_STAND_IN CURLcode(curl_easy_setopt)(CURL* handle, CURLoption option, ...) {
  KLV_CURL_REAL(curl_easy_setopt);
  std::va_list args;
  va_start(args, option);
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = real(handle, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    result = real(handle, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    result = real(handle, option, va_arg(args, TklvAnyCallback));
  } else if (option < CURLOPTTYPE_BLOB) {
    result = real(handle, option, va_arg(args, curl_off_t));
  } else {
    result = real(handle, option, va_arg(args, void*));
  }
  va_end(args);
  return result;
}

// Every piece of information is returned through a pointer.
KLV_STAND_IN CURLcode(curl_easy_getinfo)(CURL* handle, CURLINFO info, ...) {
  KLV_CURL_REAL(curl_easy_getinfo);
  std::va_list args;
  va_start(args, info);
  void* where = va_arg(args, void*);
  va_end(args);
  return real(handle, info, where);
}

KLV_STAND_IN CURLcode curl_global_init(long flags) {
  KLV_CURL_REAL(curl_global_init);
  return real(flags);
}

KLV_STAND_IN CURL* curl_easy_init() {
  KLV_CURL_REAL(curl_easy_init);
  return real();
}

KLV_STAND_IN CURLcode curl_easy_perform(CURL* handle) {
  KLV_CURL_REAL(curl_easy_perform);
  return real(handle);
}

KLV_STAND_IN void curl_easy_reset(CURL* handle) {
  KLV_CURL_REAL(curl_easy_reset);
  real(handle);
}

KLV_STAND_IN void curl_easy_cleanup(CURL* handle) {
  KLV_CURL_REAL(curl_easy_cleanup);
  real(handle);
}

KLV_STAND_IN const char* curl_easy_strerror(CURLcode code) {
  KLV_CURL_REAL(curl_easy_strerror);
  return real(code);
}

KLV_STAND_IN curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  KLV_CURL_REAL(curl_slist_append);
  return real(list, text);
}

KLV_STAND_IN void curl_slist_free_all(curl_slist* list) {
  KLV_CURL_REAL(curl_slist_free_all);
  real(list);
}

KLV_STAND_IN curl_mime* curl_mime_init(CURL* handle) {
  KLV_CURL_REAL(curl_mime_init);
  return real(handle);
}

KLV_STAND_IN void curl_mime_free(curl_mime* mime) {
  KLV_CURL_REAL(curl_mime_free);
  real(mime);
}

KLV_STAND_IN curl_mimepart* curl_mime_addpart(curl_mime* mime) {
  KLV_CURL_REAL(curl_mime_addpart);
  return real(mime);
}

KLV_STAND_IN CURLcode curl_mime_name(curl_mimepart* part, const char* name) {
  KLV_CURL_REAL(curl_mime_name);
  return real(part, name);
}

KLV_STAND_IN CURLcode curl_mime_type(curl_mimepart* part, const char* type) {
  KLV_CURL_REAL(curl_mime_type);
  return real(part, type);
}

KLV_STAND_IN CURLcode curl_mime_data(curl_mimepart* part, const char* data, size_t size) {
  KLV_CURL_REAL(curl_mime_data);
  return real(part, data, size);
}

KLV_STAND_IN CURLcode curl_mime_filedata(curl_mimepart* part, const char* fileName) {
  KLV_CURL_REAL(curl_mime_filedata);
  return real(part, fileName);
}

KLV_STAND_IN CURLM* curl_multi_init() {
  KLV_CURL_REAL(curl_multi_init);
  return real();
}

KLV_STAND_IN CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
  KLV_CURL_REAL(curl_multi_add_handle);
  return real(multi, handle);
}

KLV_STAND_IN CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
  KLV_CURL_REAL(curl_multi_remove_handle);
  return real(multi, handle);
}

KLV_STAND_IN CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  KLV_CURL_REAL(curl_multi_perform);
  return real(multi, running);
}

KLV_STAND_IN CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned int extraCount, int timeoutMs,
                                       int* ready) {
  KLV_CURL_REAL(curl_multi_poll);
  return real(multi, extra, extraCount, timeoutMs, ready);
}

KLV_STAND_IN CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) {
  KLV_CURL_REAL(curl_multi_info_read);
  return real(multi, queued);
}

KLV_STAND_IN CURLMcode curl_multi_cleanup(CURLM* multi) {
  KLV_CURL_REAL(curl_multi_cleanup);
  return real(multi);
}
