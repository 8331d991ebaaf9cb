// How many threads this process has, read from /proc. A thread that was
// joined can stay listed for a moment while the kernel reaps it, so a test
// that expects the count to drop waits for it (WaitFor) instead of reading
// it once.
#pragma once

#include <dirent.h>

inline int ThreadCount() {
    int n = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (dirent* entry = ::readdir(dir))
            n += entry->d_name[0] != '.' ? 1 : 0;
        ::closedir(dir);
    }
    return n;
}
