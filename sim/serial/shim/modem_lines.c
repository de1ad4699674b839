/* Test-only modem-line shim, preloaded into Wine: answers the DTR/RTS
 * ioctls that a pty refuses and logs every line change with a monotonic
 * time stamp to the file named by MODEMLINK_LINE_LOG. A pty carries no
 * parity: line settings with parity that it refuses are applied without. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#define MAX_FDS 4096

static int (*real_ioctl)(int, unsigned long, ...);
static int (*real_tcsetattr)(int, int, const struct termios*);
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
/* DTR and RTS state by descriptor number, both off at first; ioctl reads and changes it under the
   lock. */
static int lines[MAX_FDS];

static int is_pty_slave(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return 0;
    unsigned m = major(st.st_rdev);
    /* Linux gives the slave ends of ptys the major numbers 136 to 143. */
    return m >= 136 && m <= 143;
}

static void log_change(int fd, int before, int after) {
    const char* path = getenv("MODEMLINK_LINE_LOG");
    if (!path || !*path || before == after) return;
    char link[64], target[256];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    /* readlink adds no terminator, hence the spare byte in the buffer; a failed call leaves an
       empty name. */
    target[n > 0 ? n : 0] = 0;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    FILE* f = fopen(path, "a");
    if (!f) return;
    fprintf(f, "%lld.%06ld %s DTR=%d RTS=%d\n", (long long)ts.tv_sec, ts.tv_nsec / 1000, target,
            (after & TIOCM_DTR) ? 1 : 0, (after & TIOCM_RTS) ? 1 : 0);
    fclose(f);
}

int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    /* RTLD_NEXT finds the definition after this one; calling ioctl by name would recurse. */
    if (!real_ioctl) real_ioctl = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
    int r = real_ioctl(fd, request, arg);
    /* The real driver goes first, so a port that handles its own lines is untouched. Only the four
       modem-line requests that fail on a pty slave are emulated. */
    if (r == 0 || fd < 0 || fd >= MAX_FDS) return r;
    if (request != TIOCMGET && request != TIOCMSET && request != TIOCMBIS && request != TIOCMBIC) return r;
    if (!is_pty_slave(fd)) return r;
    int* bits = (int*)arg;
    pthread_mutex_lock(&lock);
    int before = lines[fd];
    switch (request) {
    case TIOCMGET: *bits = lines[fd]; break;
    case TIOCMSET: lines[fd] = *bits & (TIOCM_DTR | TIOCM_RTS); break;
    case TIOCMBIS: lines[fd] |= *bits & (TIOCM_DTR | TIOCM_RTS); break;
    /* Clears just the named bits: with DTR and RTS on, passing RTS leaves DTR. */
    case TIOCMBIC: lines[fd] &= ~*bits; break;
    }
    /* Logged under the lock, so entries from several threads follow the order of the changes. */
    log_change(fd, before, lines[fd]);
    pthread_mutex_unlock(&lock);
    return 0;
}

int tcsetattr(int fd, int action, const struct termios* t) {
    if (!real_tcsetattr) real_tcsetattr = (int (*)(int, int, const struct termios*))dlsym(RTLD_NEXT, "tcsetattr");
    int r = real_tcsetattr(fd, action, t);
    /* Other errors, and refusals by devices that are not pty slaves, reach the caller unchanged. */
    if (r == 0 || errno != EINVAL || !is_pty_slave(fd)) return r;
    /* Works on a copy, so the caller's settings still ask for parity. The retry's result is
       returned as it is. */
    struct termios plain = *t;
    plain.c_cflag &= ~(tcflag_t)(PARENB | PARODD | CMSPAR);
    plain.c_iflag &= ~(tcflag_t)(INPCK | PARMRK);
    return real_tcsetattr(fd, action, &plain);
}
