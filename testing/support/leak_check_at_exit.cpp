// Linked into every test program: the leak check at exit runs before the
// libraries' own exit handlers, not after them.
//
// The sanitizer's check at exit is the first exit handler registered, so it
// runs last. OpenSSL registers one as its library is loaded, which deletes
// its thread-specific keys; a thread that ends after that (a pool thread of
// gRPC or of the media framework, ending while the program exits) then
// never frees its error queue, and the check reported it now and then: 904
// bytes from CRYPTO_zalloc in programs whose last TLS calls end as they
// exit. This handler is registered as the program starts, after every
// library has loaded, so it runs before theirs: the check then sees what
// running threads hold through their thread-specific data, and a thread
// that ends before it has freed its own. The check runs once; the one at
// exit then does nothing.
#include <cstdlib>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#include <sanitizer/lsan_interface.h>

namespace {

[[maybe_unused]] const int kEarlyLeakCheck = std::atexit([] { __lsan_do_leak_check(); });

}  // namespace
#endif
#endif
