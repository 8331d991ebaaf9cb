// Named pipes on real sockets in a private temporary directory: both modes
// of use, across threads and processes, messages longer than the buffer,
// names that are refused and peers of another user.
#include "kordo/named_pipe.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "kordo/platform.h"

namespace {

using Kordo::CPipe;

// Used as both uid and gid by children that play a peer of another user. The tests that need it
// run as root, so it differs from their own user.
constexpr uid_t kOtherUser = 65534;

// Gives each test its own root directory and points CPipe at a subdirectory of it. That
// subdirectory is only a name at first: CPipe creates it when a creating end opens, or a test
// makes it beforehand to control its mode. Forked children inherit the setting.
class PipeTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (std::filesystem::temp_directory_path() / "kordo-pipes-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer, and the final name
        // is then read back from the same string.
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        m_root = templ;
        m_dir = m_root + "/pipes";
        CPipe::SetPipeDirectory(m_dir.c_str());
    }
    void TearDown() override {
        // The directory setting is shared by all pipes of the process. It is reset before the
        // files go, so that it does not keep naming a removed directory.
        CPipe::SetPipeDirectory(nullptr);
        std::filesystem::remove_all(m_root);
    }
    std::string SocketPath(const std::string& name) const { return m_dir + "/" + name; }

    std::string m_root;
    std::string m_dir;
};

// Builds a repeatable text in which lost or swapped pieces show up. The step of 7 alone would
// repeat every 26 bytes; i / 251 shifts the pattern by one letter every 251 bytes. So bytes 4096
// apart differ by 10 or 11 letters, and two neighbouring 4096-byte pieces cannot trade places
// unnoticed.
std::string Pattern(size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

// An opening end retries until the creating end is there (up to 20 s).
bool OpenWhenThere(CPipe& pipe, const char* name, CPipe::OpenMode_t mode, bool blocking) {
    // 2000 tries with 10 ms between them make the 20 seconds. Every failure is retried, whatever
    // its error, so a lasting one is reported only after the full wait.
    for (int i = 0; i < 2000; ++i) {
        if (pipe.Open(name, false, mode, blocking, 4, 4096))
            return true;
        // Puts the pipe back to closed before the next try, since a pipe that is still open
        // refuses Open.
        pipe.Close();
        Kordo::SleepMs(10);
    }
    return false;
}

TEST_F(PipeTest, ModeOutsideOneToThreeOpensNothing) {
    // The values lie just outside the valid range 1 to 3, plus a negative one. Both ends are
    // tried, because each has to check the mode for itself.
    for (int mode : {0, 4, -1}) {
        for (bool server : {true, false}) {
            CPipe pipe;
            EXPECT_FALSE(pipe.Open("modes", server, static_cast<CPipe::OpenMode_t>(mode), false, 1, 512));
            EXPECT_EQ(pipe.LastError(), Kordo::KORDO_ERROR_INVALID_DATA);
        }
    }
    // The mode must be checked before anything is created: not even the pipe directory may appear.
    EXPECT_FALSE(std::filesystem::exists(m_dir));
}

TEST_F(PipeTest, EachModeKeepsItsDirection) {
    CPipe writer;
    ASSERT_TRUE(writer.Open("dir-w", true, CPipe::PIPE_WRITE, false, 1, 512)) << writer.LastError();
    char buf[16];
    // No real byte count is -5, so the value shows whether the call wrote to its output. A call in
    // the wrong direction must leave it alone.
    int received = -5;
    EXPECT_EQ(writer.Receive(buf, sizeof(buf), &received), CPipe::PIPE_ERROR);
    // Nobody is connected yet, but the direction is checked first: the error is the read fault,
    // not the "listening" error that a reading end reports in this state.
    EXPECT_EQ(writer.LastError(), Kordo::KORDO_ERROR_READ_FAULT);
    EXPECT_EQ(received, -5);

    CPipe reader;
    ASSERT_TRUE(reader.Open("dir-r", true, CPipe::PIPE_READ, false, 1, 512)) << reader.LastError();
    int sent = -5;
    EXPECT_EQ(reader.Send("x", 1, &sent), CPipe::PIPE_ERROR);
    EXPECT_EQ(reader.LastError(), Kordo::KORDO_ERROR_WRITE_FAULT);
    EXPECT_EQ(sent, -5);
}

TEST_F(PipeTest, BadNamesAreRefused) {
    // Longer than a Unix socket address can hold, which is 108 bytes on Linux, even before the
    // directory is added.
    const std::string tooLong(120, 'n');
    const char* names[] = {"",       "../escape", "a/b",        ".hidden", "..",
                           "sp ace", "back\\sl",  "semi;colon", "tab\t",   tooLong.c_str()};
    for (const char* name : names) {
        for (bool server : {true, false}) {
            SCOPED_TRACE(std::string("name [") + name + "] server " + std::to_string(server));
            CPipe pipe;
            EXPECT_FALSE(pipe.Open(name, server, CPipe::PIPE_READ_WRITE, false, 1, 512));
            EXPECT_EQ(pipe.LastError(), Kordo::KORDO_ERROR_INVALID_PARAMETER);
        }
    }
    CPipe pipe;
    EXPECT_FALSE(pipe.Open(nullptr, true, CPipe::PIPE_READ, false, 1, 512));
    // 0x10000 * 0x10000 is 2^32. In 32 bits that product would wrap to 0 and look like a small
    // buffer, so it has to be refused before it is used.
    EXPECT_FALSE(pipe.Open("ok", true, CPipe::PIPE_READ, false, 0x10000, 0x10000));  // buffer overflows int
    EXPECT_EQ(pipe.LastError(), Kordo::KORDO_ERROR_INVALID_PARAMETER);
    // This is where "../escape" would have landed, one level above the pipe directory.
    EXPECT_FALSE(std::filesystem::exists(m_root + "/escape"));
    EXPECT_FALSE(std::filesystem::exists(m_dir));
}

TEST_F(PipeTest, SocketsLiveInAPrivateDirectoryAndGoAtClose) {
    CPipe server;
    ASSERT_TRUE(server.Open("private", true, CPipe::PIPE_READ_WRITE, false, 1, 512)) << server.LastError();
    struct stat st;
    ASSERT_EQ(lstat(m_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A read-write pipe listens on two sockets, and the second one has the byte 2 appended to its
    // name. Both must be there, with access for the owner only.
    for (const std::string& path : {SocketPath("private"), SocketPath(std::string("private") + '\x02')}) {
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // The refused second Open must not disturb the first: Close below still succeeds and removes
    // the socket of "private".
    EXPECT_FALSE(server.Open("again", true, CPipe::PIPE_READ, false, 1, 512));  // open already
    EXPECT_TRUE(server.Close());
    EXPECT_FALSE(std::filesystem::exists(SocketPath("private")));
    EXPECT_TRUE(server.Close());  // nothing left to close
}

TEST_F(PipeTest, DirectoryOpenToOthersIsRefused) {
    ASSERT_EQ(mkdir(m_dir.c_str(), 0755), 0);
    // The umask can take bits away from the mode given to mkdir. Without this chmod a umask of 077
    // would leave 0700, and Open would have no reason to refuse.
    ASSERT_EQ(chmod(m_dir.c_str(), 0755), 0);
    CPipe server;
    EXPECT_FALSE(server.Open("exposed", true, CPipe::PIPE_READ, false, 1, 512));
    // An existing directory with wider access is refused, not tightened, and no socket is created
    // in it.
    EXPECT_EQ(server.LastError(), Kordo::KORDO_ERROR_ACCESS_DENIED);
    EXPECT_FALSE(std::filesystem::exists(SocketPath("exposed")));
}

TEST_F(PipeTest, NonBlockingEndsReportListeningNoDataAndBroken) {
    CPipe server;
    ASSERT_TRUE(server.Open("nb", true, CPipe::PIPE_READ, false, 1, 512)) << server.LastError();
    char buf[64];
    int received = -5;
    // Nobody has opened it yet.
    EXPECT_EQ(server.Receive(buf, sizeof(buf), &received), CPipe::PIPE_ERROR);
    // A reading end without a peer reports an error, which differs from the NO_DATA result it
    // gives below once a peer is connected but silent.
    EXPECT_EQ(server.LastError(), Kordo::KORDO_ERROR_PIPE_LISTENING);

    CPipe client;
    // This succeeds although the server has made no call since its last Receive: the connection
    // waits at the listening socket, and the next Receive picks it up.
    ASSERT_TRUE(client.Open("nb", false, CPipe::PIPE_WRITE, false, 1, 512)) << client.LastError();
    EXPECT_EQ(server.Receive(buf, sizeof(buf), &received), CPipe::PIPE_NO_DATA);
    EXPECT_EQ(received, 0);
    EXPECT_EQ(server.LastError(), Kordo::KORDO_ERROR_NO_DATA);

    // One connection per name: a second opener finds no listener.
    CPipe late;
    EXPECT_FALSE(late.Open("nb", false, CPipe::PIPE_WRITE, false, 1, 512));
    EXPECT_NE(late.LastError(), 0);

    int sent = 0;
    ASSERT_EQ(client.Send("ping", 4, &sent), CPipe::PIPE_DONE);
    EXPECT_EQ(sent, 4);
    // An empty message is still a message. NO_DATA, BROKEN and an empty DONE all report 0 bytes,
    // so a caller must look at the result and not at the length.
    ASSERT_EQ(client.Send("", 0, &sent), CPipe::PIPE_DONE);  // an empty message
    EXPECT_EQ(server.Receive(buf, sizeof(buf), &received), CPipe::PIPE_DONE);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(received)), "ping");
    EXPECT_EQ(server.Receive(buf, sizeof(buf), &received), CPipe::PIPE_DONE);
    EXPECT_EQ(received, 0);

    ASSERT_TRUE(client.Close());
    // Set again so that the check below proves that a broken pipe writes 0 to the output, unlike a
    // call that fails with PIPE_ERROR.
    received = -5;
    EXPECT_EQ(server.Receive(buf, sizeof(buf), &received), CPipe::PIPE_BROKEN);
    EXPECT_EQ(received, 0);
    EXPECT_EQ(server.LastError(), Kordo::KORDO_ERROR_BROKEN_PIPE);

    CPipe missing;
    EXPECT_FALSE(missing.Open("nobody-here", false, CPipe::PIPE_WRITE, false, 1, 512));
    EXPECT_EQ(missing.LastError(), Kordo::KORDO_ERROR_FILE_NOT_FOUND);
}

TEST_F(PipeTest, MessageLongerThanTheBufferComesInPieces) {
    CPipe server;
    ASSERT_TRUE(server.Open("big", true, CPipe::PIPE_READ, false, 4, 4096)) << server.LastError();
    CPipe client;
    ASSERT_TRUE(client.Open("big", false, CPipe::PIPE_WRITE, true, 4, 4096)) << client.LastError();

    const std::string big = Pattern(100000);
    int sent = 0;
    // The same thread sends and later reads. The whole message must therefore fit into the socket
    // buffers, although it is far larger than the 4 * 4096 bytes asked for; a Send that waited for
    // the reader would hang here.
    ASSERT_EQ(client.Send(big.data(), static_cast<int>(big.size()), &sent), CPipe::PIPE_DONE)
        << client.LastError();
    EXPECT_EQ(sent, 100000);
    ASSERT_EQ(client.Send("tail", 4, &sent), CPipe::PIPE_DONE);

    std::string got;
    char buf[4096];
    int received = 0;
    CPipe::MethRes_t res;
    int pieces = 0;
    // Each full buffer with more to come is MORE_DATA, and only the last piece is DONE. 100000
    // bytes make 24 pieces of 4096 (98304 bytes) and a rest of 1696.
    while ((res = server.Receive(buf, sizeof(buf), &received)) == CPipe::PIPE_MORE_DATA) {
        EXPECT_EQ(received, 4096);
        EXPECT_EQ(server.LastError(), Kordo::KORDO_ERROR_MORE_DATA);
        got.append(buf, static_cast<size_t>(received));
        ++pieces;
    }
    ASSERT_EQ(res, CPipe::PIPE_DONE) << server.LastError();
    got.append(buf, static_cast<size_t>(received));
    EXPECT_EQ(pieces, 24);
    EXPECT_EQ(received, 100000 - 24 * 4096);
    EXPECT_EQ(got, big);

    // The next message starts fresh, not inside the previous one.
    ASSERT_EQ(server.Receive(buf, sizeof(buf), &received), CPipe::PIPE_DONE);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(received)), "tail");

    // A zero-sized buffer gets the message's first zero bytes.
    ASSERT_EQ(client.Send("abc", 3, &sent), CPipe::PIPE_DONE);
    // Nothing is used up by this call: the message stays whole, and the next Receive returns all
    // of "abc" with DONE.
    EXPECT_EQ(server.Receive(buf, 0, &received), CPipe::PIPE_MORE_DATA);
    EXPECT_EQ(received, 0);
    EXPECT_EQ(server.Receive(buf, sizeof(buf), &received), CPipe::PIPE_DONE);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(received)), "abc");
}

// A pair of pipes between two processes: the blocking creating end returns
// from Open only once the child has opened both.
TEST_F(PipeTest, PairBetweenProcesses) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child leaves only through _exit, so it never runs the fixture's TearDown, which
        // would delete the directory under the parent. Each exit code from 2 to 5 names the step
        // that failed.
        CPipe client;
        if (!OpenWhenThere(client, "pair", CPipe::PIPE_READ_WRITE, true))
            _exit(2);
        const std::string hello = Pattern(9000);
        if (client.Send(hello.data(), static_cast<int>(hello.size()), nullptr) != CPipe::PIPE_DONE)
            _exit(3);
        char buf[64];
        int received = 0;
        if (client.Receive(buf, sizeof(buf), &received) != CPipe::PIPE_DONE ||
            std::string(buf, static_cast<size_t>(received)) != "reply")
            _exit(4);
        _exit(client.Close() ? 0 : 5);
    }
    CPipe server;
    ASSERT_TRUE(server.Open("pair", true, CPipe::PIPE_READ_WRITE, true, 4, 4096)) << server.LastError();
    std::string got;
    char buf[1000];
    int received = 0;
    CPipe::MethRes_t res;
    // The 9000 bytes pass through a 1000-byte buffer. The loop collects the MORE_DATA pieces, and
    // the append after it adds the last piece, which arrives with DONE.
    while ((res = server.Receive(buf, sizeof(buf), &received)) == CPipe::PIPE_MORE_DATA)
        got.append(buf, static_cast<size_t>(received));
    ASSERT_EQ(res, CPipe::PIPE_DONE);
    got.append(buf, static_cast<size_t>(received));
    EXPECT_EQ(got, Pattern(9000));
    int sent = 0;
    EXPECT_EQ(server.Send("reply", 5, &sent), CPipe::PIPE_DONE);
    EXPECT_EQ(sent, 5);
    int status = 0;
    // The child must be gone before the checks for a broken pipe below; otherwise its end might
    // still be open and the results would depend on timing.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(server.Receive(buf, sizeof(buf), &received), CPipe::PIPE_BROKEN);
    // Sending to a closed peer must come back as a result. A SIGPIPE would end the whole test
    // program here.
    EXPECT_EQ(server.Send("gone", 4, &sent), CPipe::PIPE_BROKEN);
    EXPECT_EQ(sent, 0);
}

// The same pair between threads, both ends blocking, many round trips.
TEST_F(PipeTest, PairBetweenThreads) {
    constexpr int kRounds = 200;
    // A plain bool is enough: only the server thread writes it, and the main thread reads it after
    // join().
    bool serverOk = true;
    std::thread serverThread([&] {
        CPipe server;
        if (!server.Open("threads", true, CPipe::PIPE_READ_WRITE, true, 2, 1024)) {
            serverOk = false;
            return;
        }
        // The longest message is "round 199 " plus 199 * 5 = 995 bytes, 1005 in all. So each one
        // fits in 2048 bytes and arrives whole, with DONE on the first Receive.
        char buf[2048];
        for (int i = 0; i < kRounds; ++i) {
            int received = 0;
            if (server.Receive(buf, sizeof(buf), &received) != CPipe::PIPE_DONE ||
                server.Send(buf, received, nullptr) != CPipe::PIPE_DONE) {
                serverOk = false;
                return;
            }
        }
    });
    CPipe client;
    ASSERT_TRUE(OpenWhenThere(client, "threads", CPipe::PIPE_READ_WRITE, true));
    for (int i = 0; i < kRounds; ++i) {
        const std::string msg = "round " + std::to_string(i) + " " + Pattern(static_cast<size_t>(i * 5));
        ASSERT_EQ(client.Send(msg.data(), static_cast<int>(msg.size()), nullptr), CPipe::PIPE_DONE);
        char buf[2048];
        int received = 0;
        ASSERT_EQ(client.Receive(buf, sizeof(buf), &received), CPipe::PIPE_DONE);
        EXPECT_EQ(std::string(buf, static_cast<size_t>(received)), msg);
    }
    serverThread.join();
    EXPECT_TRUE(serverOk);
}

TEST_F(PipeTest, LeftoverSocketIsTakenOverButALiveOneIsNot) {
    // The mode has to be 0700, because Open refuses a directory that others can enter.
    ASSERT_EQ(mkdir(m_dir.c_str(), 0700), 0);
    // A socket file whose owner died without removing it.
    const int stale = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, SocketPath("stale").c_str());
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // Closing the socket does not remove the file that bind created. What stays behind is a name
    // with no listener, as after a crash.
    close(stale);

    CPipe server;
    ASSERT_TRUE(server.Open("stale", true, CPipe::PIPE_READ, false, 1, 512)) << server.LastError();
    CPipe rival;
    EXPECT_FALSE(rival.Open("stale", true, CPipe::PIPE_READ, false, 1, 512));
    // Closing an end that never opened must not remove the socket file of the live owner. The
    // client below could not connect otherwise.
    rival.Close();
    // The live end still serves its name.
    CPipe client;
    ASSERT_TRUE(client.Open("stale", false, CPipe::PIPE_WRITE, true, 1, 512)) << client.LastError();
    ASSERT_EQ(client.Send("still mine", 10, nullptr), CPipe::PIPE_DONE);
    char buf[32];
    int received = 0;
    ASSERT_EQ(server.Receive(buf, sizeof(buf), &received), CPipe::PIPE_DONE) << server.LastError();
    EXPECT_EQ(std::string(buf, static_cast<size_t>(received)), "still mine");
}

// Switches the calling (child) process to another user for good.
bool BecomeOtherUser() {
    // The order matters: setgroups and setgid need root's rights, which setuid gives up. Called as
    // root, setuid changes the real, effective and saved ids, so there is no way back.
    return setgroups(0, nullptr) == 0 && setgid(kOtherUser) == 0 && setuid(kOtherUser) == 0 &&
           geteuid() == kOtherUser;
}

// Returns the child's exit code, or -1 if waiting failed or a signal ended the child. Exit codes
// run from 0 to 255, so -1 cannot be mistaken for one.
int WaitChild(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

TEST_F(PipeTest, OtherUserCannotReachThePipeDirectory) {
    if (geteuid() != 0)
        GTEST_SKIP() << "SKIPPED: a peer of another user needs the tests to run as root (to switch a child "
                        "process to uid 65534)";
    // mkdtemp creates the root with 0700. Without this step the child would already fail there,
    // and the test would say nothing about the pipe directory.
    ASSERT_EQ(chmod(m_root.c_str(), 0711), 0);  // the pipe directory itself stays 0700
    CPipe server;
    ASSERT_TRUE(server.Open("guarded", true, CPipe::PIPE_READ, false, 1, 512)) << server.LastError();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (!BecomeOtherUser())
            _exit(2);
        CPipe intruder;
        const bool opened = intruder.Open("guarded", false, CPipe::PIPE_WRITE, true, 1, 512);
        // Being refused is not enough: the error must be "access denied", so that a missing socket
        // does not pass for protection. Exit code 0 means both hold.
        _exit(!opened && intruder.LastError() == Kordo::KORDO_ERROR_ACCESS_DENIED ? 0 : 3);
    }
    EXPECT_EQ(WaitChild(pid), 0);
    char buf[16];
    int received = 0;
    // No connection reached the server, so it still reports that it is waiting for a peer.
    EXPECT_EQ(server.Receive(buf, sizeof(buf), &received), CPipe::PIPE_ERROR);
    EXPECT_EQ(server.LastError(), Kordo::KORDO_ERROR_PIPE_LISTENING);
}

TEST_F(PipeTest, PeerOfAnotherUserIsRefused) {
    if (geteuid() != 0)
        GTEST_SKIP() << "SKIPPED: a peer of another user needs the tests to run as root (to switch a child "
                        "process to uid 65534)";
    CPipe server;
    ASSERT_TRUE(server.Open("checked", true, CPipe::PIPE_READ, false, 1, 512)) << server.LastError();
    // Opened up on purpose, so that only the peer check stands in the way.
    ASSERT_EQ(chmod(m_root.c_str(), 0711), 0);
    // This has to come after Open, which would refuse to create a pipe in a directory that others
    // can enter.
    ASSERT_EQ(chmod(m_dir.c_str(), 0711), 0);
    ASSERT_EQ(chmod(SocketPath("checked").c_str(), 0666), 0);

    // Through this pipe the child reports that it has connected and sent its message. Without it
    // the parent might call Receive too early and see only a listening pipe.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(ready[0]);
        if (!BecomeOtherUser())
            _exit(2);
        // A raw socket instead of a CPipe, so that no check on the child's side can stop the
        // attempt before it reaches the server.
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strcpy(addr.sun_path, SocketPath("checked").c_str());
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
            _exit(3);
        // Succeeds although the server has not looked at the peer yet: the data waits in the
        // socket until Receive takes up the connection. MSG_NOSIGNAL turns a broken connection
        // into an error instead of a signal.
        if (send(fd, "intruder", 8, MSG_NOSIGNAL) != 8)
            _exit(4);
        if (write(ready[1], "r", 1) != 1)
            _exit(5);
        // The creating end hangs up on us, unread message and all.
        char byte;
        // Blocks until the server hangs up. That shows as 0 bytes or, because the message was left
        // unread, as a connection reset; both count as refused.
        const ssize_t n = recv(fd, &byte, 1, 0);
        _exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 6);
    }
    // With the parent's copy of the write end closed, a child that exits early makes the read
    // below return 0 instead of waiting forever.
    close(ready[1]);
    char r;
    ASSERT_EQ(read(ready[0], &r, 1), 1);
    close(ready[0]);

    char buf[16];
    int received = -5;
    // The peer is checked inside Receive, before any data is handed over: the output stays at -5
    // and none of the intruder's bytes are delivered.
    EXPECT_EQ(server.Receive(buf, sizeof(buf), &received), CPipe::PIPE_ERROR);
    EXPECT_EQ(server.LastError(), Kordo::KORDO_ERROR_ACCESS_DENIED);
    EXPECT_EQ(received, -5);
    EXPECT_EQ(WaitChild(pid), 0);

    // The pipe still listens for its own user.
    CPipe friendly;
    // Dropping the refused peer must not use up the one connection a name allows. The opening end
    // also accepts the directory with its widened mode.
    ASSERT_TRUE(friendly.Open("checked", false, CPipe::PIPE_WRITE, true, 1, 512)) << friendly.LastError();
    ASSERT_EQ(friendly.Send("friend", 6, nullptr), CPipe::PIPE_DONE);
    ASSERT_EQ(server.Receive(buf, sizeof(buf), &received), CPipe::PIPE_DONE);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(received)), "friend");
}

}  // namespace
