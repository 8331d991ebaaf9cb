// File and directory helpers on POSIX calls; name matching through TRE.
#include "kordo/file_utils.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <tre/tre.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kordo/platform.h"

namespace Kordo {
namespace {

// dir without one trailing '/'.
std::string WithoutTrailingSlash(const char* dir) {
    // "/tmp/" becomes "/tmp" and "/" becomes an empty string, so a caller can add '/' and a name
    // without doubling the slash.
    std::string d(dir);
    if (!d.empty() && d.back() == '/')
        d.pop_back();
    return d;
}

// A null pattern accepts every name, while one that does not compile accepts none. The match
// ignores case and is not anchored: "log" also finds "Catalog.txt".
bool NameMatches(const char* pattern, const char* name) {
    if (!pattern)
        return true;
    regex_t re;
    if (tre_regncomp(&re, pattern, strlen(pattern), REG_EXTENDED | REG_ICASE | REG_NOSUB) != 0)
        return false;
    const bool match = tre_regexec(&re, name, 0, nullptr, 0) == 0;
    tre_regfree(&re);
    return match;
}

// Describes the entry as the system has it, following a symbolic link.
void DescribeEntry(DIR* listing, const dirent* ent, PortabFindEntry* out) {
    out->attributes = 0;
    out->size = 0;
    out->lastWriteNs = 0;
    // strncpy writes no terminator when the name fills the buffer, so the last byte is set by
    // hand.
    strncpy(out->fileName, ent->d_name, sizeof(out->fileName) - 1);
    out->fileName[sizeof(out->fileName) - 1] = '\0';
    struct stat st;
    const int dfd = dirfd(listing);
    // The second call describes the link itself when its target is missing. If both fail, for
    // instance because the entry has just been removed, only the type from the listing is left to
    // use.
    if (fstatat(dfd, ent->d_name, &st, 0) != 0 && fstatat(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (ent->d_type == DT_DIR)
            out->attributes = KORDO_FILE_ATTRIBUTE_DIRECTORY;
        return;
    }
    if (S_ISDIR(st.st_mode))
        out->attributes = KORDO_FILE_ATTRIBUTE_DIRECTORY;
    else
        out->size = static_cast<uint64_t>(st.st_size);
    // Seconds and nanoseconds join in one number: 2 s and 5 ns give 2000000005.
    out->lastWriteNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

// Whatever is not a directory counts as a file here, devices and sockets included.
bool Qualifies(const PortabFindEntry& e, int flags, const char* pattern) {
    const bool isDir = (e.attributes & KORDO_FILE_ATTRIBUTE_DIRECTORY) != 0;
    const bool kind = isDir ? (flags & KORDO_FIND_DIRECTORIES) != 0 : (flags & KORDO_FIND_FILES) != 0;
    return kind && NameMatches(pattern, e.fileName);
}

// write may take less than it was offered: if 4 of 10 bytes go out, the loop goes on with the
// remaining 6. An interrupted call is repeated and loses nothing.
int WriteAll(int fd, const char* buf, size_t len) {
    while (len > 0) {
        const ssize_t n = write(fd, buf, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        buf += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

// Copies the rest of in to out: 0 or errno.
int CopyContent(int in, int out) {
    char buf[65536];
    for (;;) {
        const ssize_t n = read(in, buf, sizeof(buf));
        if (n == 0)
            return 0;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (int err = WriteAll(out, buf, static_cast<size_t>(n)))
            return err;
    }
}

}  // namespace

bool PortabFindFile(PortabFindData* data, int flags, const char* pattern) {
    if (!data || !data->dir)
        return false;
    // A null name marks a new search, so the caller must clear it before the first call. Later
    // calls go on with the open listing and still need the same dir, from which each path is
    // rebuilt.
    const bool first = data->name == nullptr;
    const std::string dir = WithoutTrailingSlash(data->dir);
    if (first) {
        data->path = nullptr;
        data->hFind = opendir(dir.empty() ? "/" : dir.c_str());
        if (!data->hFind)
            return false;
    }
    for (;;) {
        errno = 0;
        const dirent* ent = readdir(data->hFind);
        if (!ent)
            break;
        DescribeEntry(data->hFind, ent, &data->findData);
        if (!Qualifies(data->findData, flags, pattern))
            continue;
        // name points into findData, so the next call overwrites it. Setting it also tells
        // PortabFindClose that there is something to release.
        data->name = data->findData.fileName;
        free(data->path);
        // For "/tmp" and "a.txt" len is 4 + 1 + 5 = 10 and 11 bytes are allocated. The last memcpy
        // takes 10 - 4 = 6 bytes, which is the name with its NUL.
        const size_t len = dir.size() + 1 + strlen(data->name);
        data->path = static_cast<char*>(malloc(len + 1));
        if (!data->path)
            return false;
        memcpy(data->path, dir.data(), dir.size());
        data->path[dir.size()] = '/';
        memcpy(data->path + dir.size() + 1, data->name, len - dir.size());
        return true;
    }
    // A search without any hit leaves name null, and PortabFindClose would then return early, so
    // the listing is closed here. After an earlier hit it stays open until PortabFindClose.
    if (first) {
        closedir(data->hFind);
        data->hFind = nullptr;
    }
    return false;
}

void PortabFindClose(PortabFindData* data) {
    if (!data || !data->name)
        return;
    data->name = nullptr;
    if (data->hFind) {
        closedir(data->hFind);
        data->hFind = nullptr;
    }
    free(data->path);
    data->path = nullptr;
}

int CopyFileA(const char* source, const char* target, bool overwrite) {
    if (!source || !target)
        return KORDO_ERROR_INVALID_PARAMETER;
    // O_NONBLOCK only so that a FIFO at the source cannot hang the open.
    const int in = open(source, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (in < 0)
        return static_cast<int>(TranslateSystemErrno(errno));
    struct stat srcSt;
    // The error is saved at once because the close below may change errno.
    int statErr = fstat(in, &srcSt) != 0 ? errno : 0;
    if (statErr == 0 && !S_ISREG(srcSt.st_mode))
        statErr = EACCES;  // directories and devices are not copied
    if (statErr != 0) {
        close(in);
        return static_cast<int>(TranslateSystemErrno(statErr));
    }
    // Only the permission bits are passed on, and the umask still applies to them. A target that
    // already exists keeps its own mode.
    const mode_t mode = srcSt.st_mode & 0777;
    // Without overwrite the creation itself decides: no check-then-copy race,
    // and O_EXCL never follows a link planted at the target.
    const int openFlags = O_WRONLY | O_CREAT | O_CLOEXEC | (overwrite ? 0 : O_EXCL);
    const int out = open(target, openFlags, mode);
    if (out < 0) {
        const int err = errno;
        close(in);
        return static_cast<int>(TranslateSystemErrno(err));
    }
    int err = 0;
    // Only without overwrite is it certain that this call made the target. A failed overwrite
    // therefore leaves the file in place, perhaps partly written, instead of deleting it.
    bool created = !overwrite;
    struct stat dstSt;
    if (fstat(out, &dstSt) != 0) {
        err = errno;
    } else if (dstSt.st_dev == srcSt.st_dev && dstSt.st_ino == srcSt.st_ino) {
        // Truncating the target would destroy the source.
        err = EINVAL;
        created = false;
    } else if (ftruncate(out, 0) != 0) {
        err = errno;
    } else {
        err = CopyContent(in, out);
    }
    // close can be the first call to report a failed write, so its result counts unless an earlier
    // error is already held.
    if (close(out) != 0 && err == 0)
        err = errno;
    close(in);
    if (err != 0 && created)
        unlink(target);
    return static_cast<int>(TranslateSystemErrno(err));
}

int SyncFile(int fd) {
    return fsync(fd) == 0 ? 0 : errno;
}

int SyncFile(FILE* stream) {
    if (!stream)
        return EINVAL;
    // fsync covers only what the stream has handed to the kernel, so the caller must flush its
    // buffer first.
    const int fd = fileno(stream);
    return fd < 0 ? errno : SyncFile(fd);
}

// The range is ignored and the whole file is synced, which includes the part asked for.
int SyncFileRange(FILE* stream, uint64_t, uint64_t, unsigned) {
    return SyncFile(stream);
}

int SyncFileRange(int fd, uint64_t, uint64_t, unsigned) {
    return SyncFile(fd);
}

int CreateDirectoryA(const char* path, int) {
    if (!path)
        return KORDO_ERROR_INVALID_PARAMETER;
    if (mkdir(path, 0777) == 0)
        return 0;
    // mkdir reports EEXIST for anything already at the path, so this result does not prove that it
    // is a directory.
    if (errno == EEXIST)
        return KORDO_FILE_DIR_EXISTS;
    return static_cast<int>(TranslateSystemErrno(errno));
}

// On success the caller owns the open descriptor, and the lock lasts until FileUnlock. On failure
// *fd is not written.
int FileLock(const char* path, int* fd) {
    if (!path || !fd)
        return EINVAL;
    // No truncation at open: a failed attempt must not wipe the holder's
    // file, and a link planted at the path is never followed.
    const int f = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (f < 0)
        return errno;
    // flock locks belong to the open file, so a second descriptor conflicts
    // even inside one process, as the lock file's users expect.
    if (flock(f, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        close(f);
        return err == EWOULDBLOCK ? KORDO_FILE_LOCKED : static_cast<int>(TranslateSystemErrno(err));
    }
    // The old content is dropped only now, when the lock is held.
    if (ftruncate(f, 0) != 0) {
        const int err = errno;
        close(f);
        return err;
    }
    *fd = f;
    return 0;
}

int FileUnlock(int fd) {
    // This probe lets a bad descriptor come back as plain errno before flock is tried.
    if (fcntl(fd, F_GETFD) < 0)
        return errno;
    if (flock(fd, LOCK_UN) != 0)
        return static_cast<int>(TranslateSystemErrno(errno));
    return close(fd) == 0 ? 0 : errno;
}

// Returns -1 for null arguments and errno for failed calls, with *length unchanged in both cases.
// Bytes still in the stream's buffer are not counted.
int GetFileLength(FILE* stream, uint64_t* length) {
    if (!stream || !length)
        return -1;
    const int fd = fileno(stream);
    if (fd < 0)
        return errno;
    struct stat st;
    if (fstat(fd, &st) != 0)
        return errno;
    *length = static_cast<uint64_t>(st.st_size);
    return 0;
}

}  // namespace Kordo
