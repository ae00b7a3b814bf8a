/* OpenSSL for the built-in libcurl, loaded when it is first needed rather than at start.
 *
 * libcurl calls OpenSSL through the stand-ins that openssl_on_demand.py writes: each jumps through
 * orvek_openssl_slots, which point at a resolver until OpenSSL is loaded. Loading happens once, on
 * the first TLS connection (the patched curl asks orvek_openssl_unavailable() there, so that a
 * missing library fails that connection with a message) or on any earlier call.
 *
 * The library is found as the dynamic loader finds any other: the run paths of the executable,
 * which lead to the self-contained tree's own copy, and then the system's. */

#include <dlfcn.h>
#include <openssl/opensslv.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define ORVEK_TEXT(x) #x
#define ORVEK_VERSION_TEXT(x) ORVEK_TEXT(x)

extern void *orvek_openssl_slots[];
extern const char orvek_openssl_names[];
extern const unsigned orvek_openssl_count;

__attribute__((visibility("hidden"))) const char *orvek_openssl_unavailable(void);
__attribute__((visibility("hidden"))) void orvek_openssl_resolve(void);

static pthread_once_t loaded = PTHREAD_ONCE_INIT;
static char failure[512];

/* What every call becomes when OpenSSL cannot be had: 0, NULL or nothing, which libcurl takes for
   the failure of that call, and the connection fails with the reason above. */
static long unavailable_call(void) { return 0; }

static void publish(void *const *targets) {
    for (unsigned i = 0; i < orvek_openssl_count; ++i)
        __atomic_store_n(&orvek_openssl_slots[i], targets ? targets[i] : (void *)unavailable_call, __ATOMIC_RELEASE);
}

static void load(void) {
    static const char library[] = "libssl.so." ORVEK_VERSION_TEXT(OPENSSL_SHLIB_VERSION);
    void *ssl = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (!ssl) {
        snprintf(failure, sizeof failure, "HTTPS needs OpenSSL %d, which could not be loaded: %s",
                 OPENSSL_VERSION_MAJOR, dlerror());
    }
    void **targets = ssl ? calloc(orvek_openssl_count, sizeof *targets) : NULL;
    if (ssl && !targets) snprintf(failure, sizeof failure, "HTTPS could not be set up: out of memory");
    const char *name = orvek_openssl_names;
    for (unsigned i = 0; targets && i < orvek_openssl_count; ++i, name += strlen(name) + 1) {
        /* libssl's handle reaches libcrypto too: it is one of its dependencies. */
        targets[i] = dlsym(ssl, name);
        if (!targets[i]) {
            snprintf(failure, sizeof failure, "HTTPS needs OpenSSL %d, and the %s found has no %s", OPENSSL_VERSION_MAJOR,
                     library, name);
            free(targets);
            targets = NULL;
        }
    }
    if (failure[0]) fprintf(stderr, "%s\n", failure);
    publish(targets);
    free(targets);
}

const char *orvek_openssl_unavailable(void) {
    pthread_once(&loaded, load);
    return failure[0] ? failure : NULL;
}

void orvek_openssl_resolve(void) { pthread_once(&loaded, load); }
