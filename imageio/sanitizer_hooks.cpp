// SPDX-License-Identifier: Apache-2.0
// Reports that the image library itself causes, for sanitizer builds.
//
// Leaks: OpenImageIO 2.4's PNG reader leaves its libpng error handler by
// longjmp when a file is cut short, skipping the destructor of the error
// text it has just fetched; reading a truncated PNG therefore leaks that
// string inside the library; the function is named in the library's
// versioned namespace, as the library's own header spells it, so the
// suppression follows the version built against. Allocation stacks are
// unwound the slow way so that they reach through the library's frames to
// the function named here.
// And the sanitizer runtime itself, starting a thread, asks glibc for the
// thread's attributes, for which glibc 2.36 allocates an affinity record
// that the runtime never frees: a leak of the runtime's, on threads that
// the image library or the task library start.
//
// Races: OpenImageIO and OpenEXR compress and convert on their own worker
// threads, and Debian builds them without ThreadSanitizer, which cannot
// see their synchronization; reports whose stacks run through them are
// about their threads, not ours.
//
// The sanitizer runtimes look these functions up in the executable, so
// they are visible. Linked into dmap in sanitizer builds, into the tests
// and into the fuzz targets that read or write image files.

#include <OpenImageIO/oiioversion.h>

#define DMAP_SANITIZER_HOOK extern "C" __attribute__((visibility("default")))

DMAP_SANITIZER_HOOK const char* __lsan_default_suppressions() {
    return "leak:" OIIO_NAMESPACE_STRING
           "::ImageInput::geterror\n"
           "leak:GetThreadStackTopAndBottom\n";
}

DMAP_SANITIZER_HOOK const char* __lsan_default_options() {
    return "fast_unwind_on_malloc=0";
}

DMAP_SANITIZER_HOOK const char* __tsan_default_suppressions() {
    return "race:libOpenImageIO_Util.so\n"
           "race:libOpenImageIO.so\n"
           "race:libOpenEXR\n"
           "race:libIlmThread\n"
           // cpp-httplib's request parsing, on the preview's connection
           // threads: reported inside the library's own code.
           "race:libcpp-httplib.so\n";
}
