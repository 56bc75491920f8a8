// Pause and failure points for the fault tests. They exist only in the
// test build of the daemon (tervin-central-seamed, TERVIN_TEST_SEAMS); in
// the shipped binary every call below is an empty inline function.
//
// TERVIN_CENTRAL_SEAM_DIR names a directory. A point named in
// TERVIN_CENTRAL_PAUSE (comma-separated) creates "<dir>/paused-<point>"
// the first time it is reached and then sleeps for good: the test kills the
// process there. A point held with "<dir>/hold-<point>" waits there while
// that file exists, and says so with "<dir>/held-<point>". While
// "<dir>/fail-append" exists, every journal write fails with ENOSPC after
// writing part of its bytes.
#pragma once

namespace tervin::central {

#ifdef TERVIN_TEST_SEAMS
void seam_pause(const char *point);
void seam_hold(const char *point);
bool seam_fail_append();
#else
inline void seam_pause(const char *) {}
inline void seam_hold(const char *) {}
inline bool seam_fail_append() { return false; }
#endif

}  // namespace tervin::central
