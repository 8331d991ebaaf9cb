// CPipe: a local named pipe in message mode between two processes of the
// same user, used as one pipe in one direction or as a pair of pipes, one
// for each direction.
//
// A pipe is a Unix-domain SOCK_SEQPACKET socket whose file lives in the
// user's private pipe directory (mode 0700, see SetPipeDirectory). The
// creating end binds and listens; the opening end connects. Each side
// checks the other's user: a peer of another user is refused with
// KORDO_ERROR_ACCESS_DENIED (5). One name serves one connection at a time:
// the creating end stops listening once its peer has arrived, and an opening
// end that finds no listener fails at once, without waiting.
//
// Names: letters, digits, '.', '_' and '-', not starting with '.', short
// enough for the socket path; anything else fails Open with
// KORDO_ERROR_INVALID_PARAMETER (87). The second pipe of a pair is the name
// followed by the byte 0x02.
//
// Every operation clears LastError first and leaves there the library's
// error number of its failure (kordo/platform.h). Nothing is logged or
// thrown. An object is used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kordo/export.h"

namespace Kordo {

class KORDO_API CPipe {
public:
    enum OpenMode_t : int32_t {
        PIPE_READ = 1,        // receive only; one pipe
        PIPE_WRITE = 2,       // send only; one pipe
        PIPE_READ_WRITE = 3,  // a pair: the first pipe carries messages from the
                              // opening end to the creating end, the second back
    };

    enum MethRes_t : int32_t {
        PIPE_ERROR = 0,      // failed; see LastError
        PIPE_NO_DATA = 1,    // a non-blocking Receive found no message (232)
        PIPE_MORE_DATA = 2,  // the buffer holds the first part of a longer message;
                             // the next Receive continues it (234)
        PIPE_BROKEN = 3,     // the other end has closed the pipe (109)
        PIPE_DONE = 4,
    };

    CPipe();
    // Closes what is open, as Close does.
    virtual ~CPipe();
    // Copies share the sockets, they do not duplicate them: only one of the
    // copies may be closed or destroyed while open.
    CPipe(const CPipe&) = default;
    CPipe& operator=(const CPipe&) = default;

    int LastError() const { return m_lastError; }

    // Creates (server) or opens the pipe, or the pair of pipes in mode 3.
    // Mode below 1 or above 3: false with LastError 13. A blocking creating end
    // returns only once the other end has opened every pipe; a non-blocking
    // one returns at once, and its first Receive or Send takes the other end
    // when it has come (until then PIPE_ERROR with 536). Socket buffers hold
    // at least msgCount x msgSize bytes. False on any failure, leaving what
    // was opened for Close. An object that is open already refuses (183).
    bool Open(const char* name, bool server, OpenMode_t mode, bool blocking, int msgCount, int msgSize);

    // Closes every open pipe; the creating end also removes its socket files.
    // The mode stays recorded; the object may be opened again.
    bool Close();

    // One message, or the next part of one, of at most size bytes. Modes 1 and
    // 3 only (else PIPE_ERROR with 30). received, when given, is set with
    // every result but PIPE_ERROR (0 for PIPE_NO_DATA and PIPE_BROKEN).
    MethRes_t Receive(char* buffer, int size, int* received);

    // size bytes as one message (0 sends an empty one). Modes 2 and 3 only
    // (else PIPE_ERROR with 29). A non-blocking Send that finds no room
    // fails with 232 and sends nothing. sent, when given, is set with
    // PIPE_DONE and PIPE_BROKEN.
    MethRes_t Send(const char* data, int size, int* sent);

    // The directory of the pipe sockets of this process, which the creating
    // end makes (mode 0700, parents must exist) and refuses to use unless it
    // is a directory of this user closed to everyone else. Default:
    // "$XDG_RUNTIME_DIR/kordo-pipes", or "/tmp/kordo-pipes-<uid>" without
    // that variable. A null or empty dir restores the default.
    static void SetPipeDirectory(const char* dir);
    static std::string PipeDirectory();

private:
    // One pipe: a listening socket until the peer arrives, then the
    // connected one, and the rest of a message that did not fit a buffer.
    struct End {
        int listenFd = -1;
        int connFd = -1;
        bool blocking = true;
        int bufferSize = 0;
        std::string path;  // the socket file this end created; empty otherwise
        dev_t dev = 0;
        ino_t ino = 0;
        std::vector<char> pending;
        size_t pendingOffset = 0;

        bool IsOpen() const { return listenFd >= 0 || connFd >= 0; }
    };

    int Listen(End& end, const std::string& path, bool blocking, int bufferSize);
    int Connect(End& end, const std::string& path, bool blocking, int bufferSize);
    int TakePeer(End& end, bool wait);
    int CloseEnd(End& end);

    End m_first;
    End m_second;
    bool m_creatingEnd = false;
    OpenMode_t m_mode = static_cast<OpenMode_t>(0);
    int m_lastError = 0;
};

}  // namespace Kordo
