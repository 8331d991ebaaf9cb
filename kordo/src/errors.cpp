// The one place where errno becomes the numbers the rest of the system
// compares against (would-block 10035, reset 10054, broken pipe 109, ...).
#include <cerrno>

#include "kordo/platform.h"

namespace Kordo {

// Three stateless switches turn an errno value into the library's error numbers, one each for
// socket calls, pipe calls and other system calls. The same errno can give different numbers, so
// the caller must pick the function that fits the failed operation: EPIPE is a connection reset
// for a socket but a broken pipe for the other two. The pipe switch handles its special cases
// first and leaves the rest to the system switch. Zero stays 0, and an errno without a case comes
// back unchanged, so a result may still be a raw errno value.
long TranslateSocketErrno(int err) {
    switch (err) {
        case 0:
            return 0;
        case EINTR:
            return KORDO_WSAEINTR;
        // EWOULDBLOCK gets its own label only where it differs from EAGAIN; on Linux they are
        // equal, and a duplicate case value would not compile.
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        // A non-blocking connect still under way gives EINPROGRESS, a repeated attempt EALREADY;
        // both read as would-block, so the result alone does not tell them from a full or empty
        // socket buffer.
        case EINPROGRESS:
        case EALREADY:
            return KORDO_WSAEWOULDBLOCK;
        case EBADF:
        case ENOTSOCK:
            return KORDO_WSAENOTSOCK;
        case EACCES:
        case EPERM:
            return KORDO_WSAEACCES;
        case EFAULT:
            return KORDO_WSAEFAULT;
        case EINVAL:
            return KORDO_WSAEINVAL;
        case EMFILE:
        case ENFILE:
            return KORDO_WSAEMFILE;
        case EMSGSIZE:
            return KORDO_WSAEMSGSIZE;
        case EPROTOTYPE:
            return KORDO_WSAEPROTOTYPE;
        case ENOPROTOOPT:
            return KORDO_WSAENOPROTOOPT;
        case EAFNOSUPPORT:
            return KORDO_WSAEAFNOSUPPORT;
        case EADDRINUSE:
            return KORDO_WSAEADDRINUSE;
        case EADDRNOTAVAIL:
            return KORDO_WSAEADDRNOTAVAIL;
        case ENETDOWN:
            return KORDO_WSAENETDOWN;
        case ENETUNREACH:
            return KORDO_WSAENETUNREACH;
        case ECONNABORTED:
            return KORDO_WSAECONNABORTED;
        case ECONNRESET:
        case EPIPE:
            return KORDO_WSAECONNRESET;
        case ENOBUFS:
        case ENOMEM:
            return KORDO_WSAENOBUFS;
        case EISCONN:
            return KORDO_WSAEISCONN;
        case ENOTCONN:
            return KORDO_WSAENOTCONN;
        case ESHUTDOWN:
            return KORDO_WSAESHUTDOWN;
        case ETIMEDOUT:
            return KORDO_WSAETIMEDOUT;
        case ECONNREFUSED:
            return KORDO_WSAECONNREFUSED;
        case EHOSTUNREACH:
        case EHOSTDOWN:
            return KORDO_WSAEHOSTUNREACH;
        default:
            return err;
    }
}

// These cases must come before the fallback: EAGAIN means no data here, but on Linux, where it
// equals EWOULDBLOCK, the system switch would return a lock violation. EACCES has no case here and
// comes back from the fallback as access denied.
long TranslatePipeErrno(int err) {
    switch (err) {
        case 0:
            return 0;
        case EPIPE:
        case ECONNRESET:
        case ENOTCONN:
            return KORDO_ERROR_BROKEN_PIPE;
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
            return KORDO_ERROR_NO_DATA;
        case EMSGSIZE:
            return KORDO_ERROR_MORE_DATA;
        case ECONNREFUSED:
        case ENOENT:
            return KORDO_ERROR_FILE_NOT_FOUND;
        default:
            return TranslateSystemErrno(err);
    }
}

long TranslateSystemErrno(int err) {
    switch (err) {
        case 0:
            return 0;
        case ENOENT:
            return KORDO_ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return KORDO_ERROR_PATH_NOT_FOUND;
        case EMFILE:
        case ENFILE:
            return KORDO_ERROR_TOO_MANY_OPEN_FILES;
        case EACCES:
        case EPERM:
        case EROFS:
        case ELOOP:
            return KORDO_ERROR_ACCESS_DENIED;
        case EBADF:
            return KORDO_ERROR_INVALID_HANDLE;
        case ENOMEM:
            return KORDO_ERROR_NOT_ENOUGH_MEMORY;
        case EINVAL:
        case ENAMETOOLONG:
            return KORDO_ERROR_INVALID_PARAMETER;
        case ENOSPC:
        case EDQUOT:
            return KORDO_ERROR_DISK_FULL;
        case EEXIST:
            return KORDO_ERROR_ALREADY_EXISTS;
        // An flock call with LOCK_NB fails with EWOULDBLOCK when another holder has the lock.
        case EWOULDBLOCK:
            return KORDO_ERROR_LOCK_VIOLATION;
        // Differs from the socket switch, which returns KORDO_WSAETIMEDOUT for the same errno.
        case ETIMEDOUT:
            return KORDO_WAIT_TIMEOUT;
        case EPIPE:
            return KORDO_ERROR_BROKEN_PIPE;
        default:
            return err;
    }
}

}  // namespace Kordo
