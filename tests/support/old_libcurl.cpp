// A stand-in for the libcurl.so.4 of an older system (7.68.0, Ubuntu 20.04's): it has every
// function the bridge looks up, and says it is a version older than the oldest the bridge works
// with. Loaded with LD_LIBRARY_PATH in place of the real one, it must be turned down with the
// version found and the one needed, before any of its other functions is called.
// Built with CORVANE_OLD_LIBCURL_7_64, it is macOS 11's 7.64.1 instead, from before
// curl_multi_poll (7.66): still the version is the reason given, not the missing function.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdlib>

namespace {

// Called only when the bridge went on despite the version: that is the test's failure.
[[noreturn]] void mustNotBeCalled() {
  std::abort();
}

}  // namespace

extern "C" {

curl_version_info_data* curl_version_info(CURLversion) {
  static curl_version_info_data info = [] {
    curl_version_info_data d{};
    d.age = CURLVERSION_SIXTH;
#ifdef CORVANE_OLD_LIBCURL_7_64
    d.version = "7.64.1";
    d.version_num = 0x074001;
#else
    d.version = "7.68.0";
    d.version_num = 0x074400;
#endif
    d.host = "x86_64-pc-linux-gnu";
    d.ssl_version = "OpenSSL/1.1.1f";
    return d;
  }();
  return &info;
}

CURLcode curl_global_init(long) {
  mustNotBeCalled();
}
CURL* curl_easy_init() {
  mustNotBeCalled();
}
void curl_easy_reset(CURL*) {
  mustNotBeCalled();
}
void curl_easy_cleanup(CURL*) {
  mustNotBeCalled();
}
CURLcode curl_easy_setopt(CURL*, CURLoption, ...) {
  mustNotBeCalled();
}
CURLcode curl_easy_getinfo(CURL*, CURLINFO, ...) {
  mustNotBeCalled();
}
const char* curl_easy_strerror(CURLcode) {
  mustNotBeCalled();
}
CURLM* curl_multi_init() {
  mustNotBeCalled();
}
CURLMcode curl_multi_cleanup(CURLM*) {
  mustNotBeCalled();
}
CURLMcode curl_multi_add_handle(CURLM*, CURL*) {
  mustNotBeCalled();
}
CURLMcode curl_multi_remove_handle(CURLM*, CURL*) {
  mustNotBeCalled();
}
CURLMcode curl_multi_perform(CURLM*, int*) {
  mustNotBeCalled();
}
CURLMsg* curl_multi_info_read(CURLM*, int*) {
  mustNotBeCalled();
}
#ifndef CORVANE_OLD_LIBCURL_7_64
CURLMcode curl_multi_poll(CURLM*, curl_waitfd*, unsigned int, int, int*) {
  mustNotBeCalled();
}
#endif
const char* curl_multi_strerror(CURLMcode) {
  mustNotBeCalled();
}
curl_slist* curl_slist_append(curl_slist*, const char*) {
  mustNotBeCalled();
}
void curl_slist_free_all(curl_slist*) {
  mustNotBeCalled();
}
CURLSH* curl_share_init() {
  mustNotBeCalled();
}
CURLSHcode curl_share_setopt(CURLSH*, CURLSHoption, ...) {
  mustNotBeCalled();
}
CURLSHcode curl_share_cleanup(CURLSH*) {
  mustNotBeCalled();
}

}  // extern "C"
