/* libcurl opened at its first use instead of at the program's start.
 *
 * The window's process needs HTTP only for a download, a delay test or the
 * core's API, but libcurl brings fourteen libraries with it (two TLS stacks,
 * LDAP, SASL, SSH, RTMP, p11-kit...): linked, they cost every start about
 * 20 ms before main (their loading and their constructors) and 4 MB of
 * mapped pages before anything is fetched. So on Linux the programs do not
 * link libcurl: this file defines the libcurl functions they call, and each
 * one opens libcurl.so.4 on the first call and hands the call over.
 *
 * Without libcurl every function fails the way libcurl does when it cannot
 * start (no handle, CURLE_FAILED_INIT, ...), which the callers already
 * report as a request that could not be made; the reason goes to standard
 * error once.
 *
 * C, not C++: the setopt functions take an enum before their "...", which
 * C++ does not allow with va_start. The names are defined in parentheses so
 * that curl.h's type-checking macros of the same names leave them alone.
 * macOS links the system's libcurl (it lives in the shared cache, so it
 * costs nothing there). */
#include <curl/curl.h>
#include <dlfcn.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>

typedef void (*AnyFunction)(void);

/* The library's own entry points, looked up once. */
static struct {
  int loaded;
  CURLcode (*global_init)(long);
  CURL* (*easy_init)(void);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  struct curl_slist* (*slist_append)(struct curl_slist*, const char*);
  void (*slist_free_all)(struct curl_slist*);
  void (*free)(void*);
  CURLSH* (*share_init)(void);
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
  CURLSHcode (*share_cleanup)(CURLSH*);
  CURLM* (*multi_init)(void);
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMcode (*multi_wait)(CURLM*, struct curl_waitfd[], unsigned int, int, int*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  CURLMcode (*multi_cleanup)(CURLM*);
  CURLU* (*url)(void);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLUcode (*url_get)(CURLU*, CURLUPart, char**, unsigned int);
  void (*url_cleanup)(CURLU*);
} lib;

static pthread_once_t loadOnce = PTHREAD_ONCE_INIT;

static int find(void* handle, const char* name, void* out) {
  void* f = dlsym(handle, name);
  *(void**)out = f;  /* POSIX: a function's address fits an object pointer */
  return f != NULL;
}

static void load(void) {
  /* Kept open for the process's life: libcurl and OpenSSL are not made to
   * be unloaded. */
  void* h = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (h == NULL) {
    const char* why = dlerror();
    fprintf(stderr, "libcurl 无法加载，下载与测速不可用：%s\n", why ? why : "libcurl.so.4");
    return;
  }
  lib.loaded = find(h, "curl_global_init", &lib.global_init) &&
               find(h, "curl_easy_init", &lib.easy_init) &&
               find(h, "curl_easy_setopt", &lib.easy_setopt) &&
               find(h, "curl_easy_perform", &lib.easy_perform) &&
               find(h, "curl_easy_getinfo", &lib.easy_getinfo) &&
               find(h, "curl_easy_cleanup", &lib.easy_cleanup) &&
               find(h, "curl_easy_strerror", &lib.easy_strerror) &&
               find(h, "curl_slist_append", &lib.slist_append) &&
               find(h, "curl_slist_free_all", &lib.slist_free_all) &&
               find(h, "curl_free", &lib.free) && find(h, "curl_share_init", &lib.share_init) &&
               find(h, "curl_share_setopt", &lib.share_setopt) &&
               find(h, "curl_share_cleanup", &lib.share_cleanup) &&
               find(h, "curl_multi_init", &lib.multi_init) &&
               find(h, "curl_multi_add_handle", &lib.multi_add_handle) &&
               find(h, "curl_multi_remove_handle", &lib.multi_remove_handle) &&
               find(h, "curl_multi_perform", &lib.multi_perform) &&
               find(h, "curl_multi_wait", &lib.multi_wait) &&
               find(h, "curl_multi_info_read", &lib.multi_info_read) &&
               find(h, "curl_multi_cleanup", &lib.multi_cleanup) && find(h, "curl_url", &lib.url) &&
               find(h, "curl_url_set", &lib.url_set) && find(h, "curl_url_get", &lib.url_get) &&
               find(h, "curl_url_cleanup", &lib.url_cleanup);
  if (!lib.loaded) fprintf(stderr, "libcurl 缺少所需的函数，下载与测速不可用\n");
}

/* Thread-safe: the first caller loads, the others wait for it. */
static int ready(void) {
  pthread_once(&loadOnce, load);
  return lib.loaded;
}

CURLcode(curl_global_init)(long flags) { return ready() ? lib.global_init(flags) : CURLE_FAILED_INIT; }

CURL*(curl_easy_init)(void) { return ready() ? lib.easy_init() : NULL; }

/* The value's type follows from the option's number, as in libcurl itself:
 * a long, an object pointer, a function pointer, a curl_off_t or (from
 * 40000 on) a blob's pointer. */
CURLcode(curl_easy_setopt)(CURL* h, CURLoption option, ...) {
  va_list ap;
  CURLcode rc;
  if (!ready()) return CURLE_FAILED_INIT;
  va_start(ap, option);
  /* The branches differ in va_arg's type, which the clone check misses. */
  if (option < CURLOPTTYPE_OBJECTPOINT) {  // NOLINT(bugprone-branch-clone)
    rc = lib.easy_setopt(h, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT || option >= CURLOPTTYPE_OFF_T + 10000) {
    rc = lib.easy_setopt(h, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = lib.easy_setopt(h, option, va_arg(ap, AnyFunction));
  } else {
    rc = lib.easy_setopt(h, option, va_arg(ap, curl_off_t));
  }
  va_end(ap);
  return rc;
}

CURLcode(curl_easy_perform)(CURL* h) { return ready() ? lib.easy_perform(h) : CURLE_FAILED_INIT; }

/* Every piece of information comes back through a pointer. */
CURLcode(curl_easy_getinfo)(CURL* h, CURLINFO info, ...) {
  va_list ap;
  CURLcode rc;
  if (!ready()) return CURLE_FAILED_INIT;
  va_start(ap, info);
  rc = lib.easy_getinfo(h, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

void(curl_easy_cleanup)(CURL* h) {
  if (ready()) lib.easy_cleanup(h);
}

const char*(curl_easy_strerror)(CURLcode rc) {
  return ready() ? lib.easy_strerror(rc) : "网络组件 libcurl 无法加载";
}

struct curl_slist*(curl_slist_append)(struct curl_slist* list, const char* text) {
  return ready() ? lib.slist_append(list, text) : NULL;
}

void(curl_slist_free_all)(struct curl_slist* list) {
  if (ready()) lib.slist_free_all(list);
}

void(curl_free)(void* p) {
  if (ready()) lib.free(p);
}

CURLSH*(curl_share_init)(void) { return ready() ? lib.share_init() : NULL; }

/* The sharing choices are ints, the rest callbacks and their data. */
CURLSHcode(curl_share_setopt)(CURLSH* share, CURLSHoption option, ...) {
  va_list ap;
  CURLSHcode rc;
  if (!ready()) return CURLSHE_NOT_BUILT_IN;
  va_start(ap, option);
  if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE) {  // NOLINT(bugprone-branch-clone)
    rc = lib.share_setopt(share, option, va_arg(ap, int));
  } else if (option == CURLSHOPT_LOCKFUNC || option == CURLSHOPT_UNLOCKFUNC) {
    rc = lib.share_setopt(share, option, va_arg(ap, AnyFunction));
  } else {
    rc = lib.share_setopt(share, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

CURLSHcode(curl_share_cleanup)(CURLSH* share) {
  return ready() ? lib.share_cleanup(share) : CURLSHE_INVALID;
}

CURLM*(curl_multi_init)(void) { return ready() ? lib.multi_init() : NULL; }

CURLMcode(curl_multi_add_handle)(CURLM* m, CURL* h) {
  return ready() ? lib.multi_add_handle(m, h) : CURLM_INTERNAL_ERROR;
}

CURLMcode(curl_multi_remove_handle)(CURLM* m, CURL* h) {
  return ready() ? lib.multi_remove_handle(m, h) : CURLM_INTERNAL_ERROR;
}

CURLMcode(curl_multi_perform)(CURLM* m, int* running) {
  return ready() ? lib.multi_perform(m, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode(curl_multi_wait)(CURLM* m, struct curl_waitfd extra[], unsigned int count, int timeoutMs,
                           int* readyCount) {
  return ready() ? lib.multi_wait(m, extra, count, timeoutMs, readyCount) : CURLM_INTERNAL_ERROR;
}

CURLMsg*(curl_multi_info_read)(CURLM* m, int* queued) {
  return ready() ? lib.multi_info_read(m, queued) : NULL;
}

CURLMcode(curl_multi_cleanup)(CURLM* m) { return ready() ? lib.multi_cleanup(m) : CURLM_INTERNAL_ERROR; }

CURLU*(curl_url)(void) { return ready() ? lib.url() : NULL; }

CURLUcode(curl_url_set)(CURLU* u, CURLUPart part, const char* content, unsigned int flags) {
  return ready() ? lib.url_set(u, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode(curl_url_get)(CURLU* u, CURLUPart part, char** out, unsigned int flags) {
  return ready() ? lib.url_get(u, part, out, flags) : CURLUE_OUT_OF_MEMORY;
}

void(curl_url_cleanup)(CURLU* u) {
  if (ready()) lib.url_cleanup(u);
}
