/* Loaded with LD_PRELOAD into a process whose files under one folder are to be replayed as a power
 * cut would leave them. At each flush (fsync, fdatasync) of something under the folder, and right
 * after each answer the process reports, it writes to a journal:
 *   C <n>                  a crash point: the tree below, as the names stand at that moment
 *   T <type> <ino> <path>  an entry of that tree (type d or f), path relative to the folder
 *   D <ino> <blob>         the bytes the flush put on the disk: a copy of the whole file in <blob>
 *   L <ino>                the entries a flush of a folder put on the disk, as lines
 *   l <type> <ino> <name>
 *   N <ino>                a file or folder made anew (an inode number used again starts afresh)
 *   A <text>               an answer (qf_fs_journal_answer)
 * Environment: QF_FS_JOURNAL_ROOT (the folder), QF_FS_JOURNAL_DIR (where the journal and the
 * copies go, outside the folder). Without them every call passes straight through. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static char root[PATH_MAX];
static size_t root_len;
static char journal_dir[PATH_MAX];
static FILE* journal;
static unsigned long next_blob, next_point;

static int (*real_fsync)(int);
static int (*real_fdatasync)(int);
static int (*real_open)(const char*, int, ...);
static int (*real_openat)(int, const char*, int, ...);
static int (*real_mkdir)(const char*, mode_t);
static int (*real_mkdirat)(int, const char*, mode_t);

__attribute__((constructor)) static void start(void) {
    real_fsync = dlsym(RTLD_NEXT, "fsync");
    real_fdatasync = dlsym(RTLD_NEXT, "fdatasync");
    real_open = dlsym(RTLD_NEXT, "open");
    real_openat = dlsym(RTLD_NEXT, "openat");
    real_mkdir = dlsym(RTLD_NEXT, "mkdir");
    real_mkdirat = dlsym(RTLD_NEXT, "mkdirat");
    const char* r = getenv("QF_FS_JOURNAL_ROOT");
    const char* j = getenv("QF_FS_JOURNAL_DIR");
    if (r == NULL || j == NULL || realpath(r, root) == NULL) return;
    root_len = strlen(root);
    snprintf(journal_dir, sizeof journal_dir, "%s", j);
    char path[PATH_MAX + 64];
    snprintf(path, sizeof path, "%s/journal", journal_dir);
    journal = fopen(path, "we");
}

/* The path of a descriptor relative to the folder, or NULL when it lies outside. */
static const char* relative(int fd, char* buf, size_t size) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, buf, size - 1);
    if (n <= 0) return NULL;
    buf[n] = '\0';
    if (strncmp(buf, root, root_len) != 0 || (buf[root_len] != '\0' && buf[root_len] != '/')) return NULL;
    return buf[root_len] == '/' ? buf + root_len + 1 : "";
}

static void tree(const char* dir, const char* rel) {
    DIR* d = opendir(dir);
    if (d == NULL) return;
    struct dirent* e;
    while ((e = readdir(d)) != NULL) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        char full[PATH_MAX], sub[PATH_MAX];
        snprintf(full, sizeof full, "%s/%s", dir, e->d_name);
        snprintf(sub, sizeof sub, "%s%s%s", rel, *rel ? "/" : "", e->d_name);
        struct stat st;
        if (lstat(full, &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            fprintf(journal, "T d %lu %s\n", (unsigned long)st.st_ino, sub);
            tree(full, sub);
        } else if (S_ISREG(st.st_mode)) {
            fprintf(journal, "T f %lu %s\n", (unsigned long)st.st_ino, sub);
        }
    }
    closedir(d);
}

static void crash_point(void) {
    fprintf(journal, "C %lu\n", next_point++);
    tree(root, "");
}

/* A copy of the whole file the descriptor names, read through a descriptor of its own. */
static void copy_data(int fd, unsigned long ino) {
    char link[64], blob[PATH_MAX + 64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const int in = real_open(link, O_RDONLY | O_CLOEXEC);
    if (in < 0) return;
    const unsigned long id = next_blob++;
    snprintf(blob, sizeof blob, "%s/blob-%lu", journal_dir, id);
    const int out = real_open(blob, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out >= 0) {
        char buf[65536];
        off_t at = 0;
        for (;;) {
            const ssize_t n = pread(in, buf, sizeof buf, at);
            if (n <= 0) break;
            if (write(out, buf, (size_t)n) != n) break;
            at += n;
        }
        close(out);
        fprintf(journal, "D %lu blob-%lu\n", ino, id);
    }
    close(in);
}

static void listing(int fd, unsigned long ino) {
    const int copy = dup(fd);
    if (copy < 0) return;
    DIR* d = fdopendir(copy);
    if (d == NULL) {
        close(copy);
        return;
    }
    rewinddir(d);
    fprintf(journal, "L %lu\n", ino);
    struct dirent* e;
    while ((e = readdir(d)) != NULL) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        struct stat st;
        if (fstatat(copy, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))
            fprintf(journal, "l %c %lu %s\n", S_ISDIR(st.st_mode) ? 'd' : 'f', (unsigned long)st.st_ino, e->d_name);
    }
    closedir(d);
}

static void flushed(int fd) {
    char buf[PATH_MAX];
    if (journal == NULL || relative(fd, buf, sizeof buf) == NULL) return;
    struct stat st;
    if (fstat(fd, &st) != 0) return;
    crash_point();
    if (S_ISDIR(st.st_mode)) listing(fd, (unsigned long)st.st_ino);
    else if (S_ISREG(st.st_mode)) copy_data(fd, (unsigned long)st.st_ino);
    fflush(journal);
}

int fsync(int fd) {
    pthread_mutex_lock(&lock);
    flushed(fd);
    const int rc = real_fsync(fd);
    const int e = errno;
    pthread_mutex_unlock(&lock);
    errno = e;
    return rc;
}

int fdatasync(int fd) {
    pthread_mutex_lock(&lock);
    flushed(fd);
    const int rc = real_fdatasync(fd);
    const int e = errno;
    pthread_mutex_unlock(&lock);
    errno = e;
    return rc;
}

void qf_fs_journal_answer(const char* text) {
    if (journal == NULL) return;
    pthread_mutex_lock(&lock);
    fprintf(journal, "A %s\n", text);
    crash_point();
    fflush(journal);
    pthread_mutex_unlock(&lock);
}

static void made(int fd_or_dir, const char* path, int is_fd) {
    if (journal == NULL) return;
    struct stat st;
    const int rc = is_fd ? fstat(fd_or_dir, &st) : fstatat(fd_or_dir, path, &st, AT_SYMLINK_NOFOLLOW);
    if (rc != 0) return;
    pthread_mutex_lock(&lock);
    fprintf(journal, "N %lu\n", (unsigned long)st.st_ino);
    pthread_mutex_unlock(&lock);
}

static int opened(int dirfd, const char* path, int flags, mode_t mode) {
    const int creating = (flags & O_CREAT) != 0 && journal != NULL;
    struct stat before;
    const int existed = creating && fstatat(dirfd, path, &before, AT_SYMLINK_NOFOLLOW) == 0;
    const int fd = real_openat(dirfd, path, flags, mode);
    const int e = errno;
    if (fd >= 0 && ((creating && !existed) || (flags & O_TMPFILE) == O_TMPFILE)) made(fd, NULL, 1);
    errno = e;
    return fd;
}

static mode_t mode_of(int flags, va_list args) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(args, int) : 0;
}

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return opened(AT_FDCWD, path, flags, mode);
}
int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return opened(AT_FDCWD, path, flags, mode);
}
int openat(int dirfd, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return opened(dirfd, path, flags, mode);
}
int openat64(int dirfd, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    return opened(dirfd, path, flags, mode);
}
int creat(const char* path, mode_t mode) { return opened(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode); }
int creat64(const char* path, mode_t mode) { return opened(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode); }

int mkdir(const char* path, mode_t mode) {
    const int rc = real_mkdir(path, mode);
    const int e = errno;
    if (rc == 0) made(AT_FDCWD, path, 0);
    errno = e;
    return rc;
}
int mkdirat(int dirfd, const char* path, mode_t mode) {
    const int rc = real_mkdirat(dirfd, path, mode);
    const int e = errno;
    if (rc == 0) made(dirfd, path, 0);
    errno = e;
    return rc;
}
