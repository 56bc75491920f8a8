/* wait_for_company: a preload object that holds every write to a spool
 * file until a second thread is writing to a spool file too, so a test
 * can tell whether the threads of a host reach the library's writes at
 * the same time (an interpreter lock held across the call would keep the
 * second one out).
 *
 *   TERVIN_COMPANY_FILE=/abs/marker LD_PRELOAD=/path/libwait_for_company.so python3 host.py
 *
 * Interface:
 * - While TERVIN_COMPANY_FILE is set and not empty, a write(2) to a file
 *   whose name ends in ".ndjson" waits, for at most two seconds, until two
 *   such writes are under way at once; when they are, the marker file is
 *   created. The write is then made and its result returned as it was.
 *   Other writes go to the kernel untouched.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static atomic_int writing;

static int is_spool_file(int fd) {
    static const char suffix[] = ".ndjson";
    char link[64];
    char target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, target, sizeof target - 1);
    const ssize_t suffix_length = (ssize_t)sizeof suffix - 1;
    if (length < suffix_length) return 0;
    target[length] = '\0';
    return strcmp(target + length - suffix_length, suffix) == 0;
}

static void wait_for_a_second_writer(const char *marker) {
    atomic_fetch_add(&writing, 1);
    for (int waited_ms = 0; waited_ms < 2000 && atomic_load(&writing) < 2; waited_ms++)
        usleep(1000);
    if (atomic_load(&writing) >= 2) {
        const int fd = (int)syscall(SYS_openat, AT_FDCWD, marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) close(fd);
    }
    atomic_fetch_sub(&writing, 1);
}

ssize_t write(int fd, const void *data, size_t count) {
    const char *marker = getenv("TERVIN_COMPANY_FILE");
    if (marker != NULL && marker[0] != '\0' && is_spool_file(fd)) wait_for_a_second_writer(marker);
    return (ssize_t)syscall(SYS_write, fd, data, count);
}
