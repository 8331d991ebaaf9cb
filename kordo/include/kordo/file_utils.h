// File and directory helpers: a directory search with regular-expression
// name matching, file copy, commit to disk, directory creation, an
// exclusive lock file and a file's 64-bit length.
//
// Results (int): 0 for success; -1 for a null argument of GetFileLength;
// -1000 when CreateDirectoryA finds the directory already there; -1001 when
// FileLock finds the file locked by another holder; otherwise the error of
// the failing step: the library's system error number (see
// kordo/platform.h) for CopyFileA, CreateDirectoryA and the lock of
// FileLock/FileUnlock, or the C library's errno for the other steps, as
// each function says. Nothing here keeps state, locks or logs.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <cstdio>

#include "kordo/export.h"

namespace Kordo {

inline constexpr int KORDO_FILE_DIR_EXISTS = -1000;
inline constexpr int KORDO_FILE_LOCKED = -1001;

// Kind flags of PortabFindFile.
inline constexpr int KORDO_FIND_FILES = 1;
inline constexpr int KORDO_FIND_DIRECTORIES = 2;

// Set in PortabFindEntry::attributes for a directory.
inline constexpr unsigned KORDO_FILE_ATTRIBUTE_DIRECTORY = 0x10;

// The directory entry a search read last. A symbolic link is described by
// what it points to; a dangling link counts as a file.
struct PortabFindEntry {
    unsigned attributes;  // KORDO_FILE_ATTRIBUTE_DIRECTORY or 0
    uint64_t size;        // bytes, for files
    int64_t lastWriteNs;  // modification time, nanoseconds since the epoch
    char fileName[256];
};

// One directory search, owned by the caller: set dir, clear name, then call
// PortabFindFile until it returns false, and end with PortabFindClose.
struct PortabFindData {
    const char* dir;           // in: the directory, with or without one trailing '/'
    const char* name;          // null before the first call; the entry found, inside findData
    char* path;                // dir + '/' + name, owned by the search
    PortabFindEntry findData;  // the entry last read
    DIR* hFind;                // the open listing
};

// The next entry of dir of a selected kind (flags: KORDO_FIND_FILES,
// KORDO_FIND_DIRECTORIES) whose name matches pattern: true with name and path
// set. pattern is a POSIX extended regular expression matched without
// regard to letter case anywhere in the name (anchor it with '^' and '$');
// a null pattern matches every name and one that does not compile matches
// none. The entries "." and ".." are directories like any other: a caller
// that recurses skips them. False when dir cannot be listed or has no
// further such entry; a first call that finds nothing leaves no listing
// open. False also when the memory for path cannot be had; the listing then
// stays open for PortabFindClose.
KORDO_API bool PortabFindFile(PortabFindData* data, int flags, const char* pattern);
// Ends a search that returned an entry; does nothing otherwise.
KORDO_API void PortabFindClose(PortabFindData* data);

// Copies a regular file with its permission bits (never set-user-ID,
// set-group-ID or sticky). Without overwrite an existing target makes it
// fail, checked atomically by the creation itself; a target that is the
// source itself is refused. A failed copy removes the target it created.
// 0 or the system error.
KORDO_API int CopyFileA(const char* source, const char* target, bool overwrite);

// Commits the file's data held by the system to disk. Data still in a
// stream's own buffer is not flushed first: the caller flushes the stream.
// 0 or errno.
KORDO_API int SyncFile(FILE* stream);
KORDO_API int SyncFile(int fd);
// SyncFile on the whole file: offset, length and flags are ignored.
KORDO_API int SyncFileRange(FILE* stream, uint64_t offset, uint64_t length, unsigned flags);
KORDO_API int SyncFileRange(int fd, uint64_t offset, uint64_t length, unsigned flags);

// Creates one directory (no missing parents); mode is ignored and the
// process's umask applies to 0777. 0, -1000 when the path exists already,
// or the system error.
KORDO_API int CreateDirectoryA(const char* path, int mode);

// Takes an exclusive lock file: the file is opened (created with mode 0600
// when missing, never through a symbolic link), locked without waiting and
// only then truncated to length 0. 0 with the descriptor in *fd. A second
// lock on the same file fails with -1001, also from the same process through
// another descriptor, and leaves the holder's content alone and no
// descriptor open. errno when the file cannot be opened or truncated, or the
// system error of the lock.
KORDO_API int FileLock(const char* path, int* fd);
// Releases a FileLock lock and closes its descriptor. errno for a bad
// descriptor or a failed close; the system error of a failed unlock, which
// leaves the descriptor open.
KORDO_API int FileUnlock(int fd);

// The 64-bit size of the stream's file as the system has it (data still in
// the stream's buffer is not counted). -1 when an argument is null, errno
// when the size cannot be read (length untouched).
KORDO_API int GetFileLength(FILE* stream, uint64_t* length);

}  // namespace Kordo
