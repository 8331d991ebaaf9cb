// File utilities on real files in a temporary directory: the directory
// search with TRE patterns, directory creation, the lock file across
// processes, copies, commits and lengths.
#include "kordo/file_utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "kordo/platform.h"
#include "temp_dir.h"

namespace {

// Checks the file functions against real files, judging them by return code, by what is on disk
// afterwards and by how many descriptors stay open. Searches run through FindAll, which keeps one
// PortabFindData across calls until the search ends and then closes it. The lock tests pair
// FileLock with FileUnlock in one process and against a forked child. The remaining tests cover
// directory creation, lengths, syncs and copies, including the refusals that must leave existing
// data as it was.
void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The count includes the descriptor that the directory iterator itself holds, so a result means
// something only when compared with another call's.
int OpenDescriptors() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

// Every entry one search returns, checking each path on the way.
std::set<std::string> FindAll(const std::string& dir, int flags, const char* pattern,
                              const std::string& pathPrefix) {
    std::set<std::string> names;
    Kordo::PortabFindData data{};
    data.dir = dir.c_str();
    // A null name marks a search that has not started; the same struct then carries the search
    // from call to call.
    data.name = nullptr;
    while (Kordo::PortabFindFile(&data, flags, pattern)) {
        EXPECT_EQ(std::string(data.path), pathPrefix + "/" + data.name);
        EXPECT_EQ(data.name, data.findData.fileName);
        names.insert(data.name);
    }
    Kordo::PortabFindClose(&data);
    // Closing resets name and path, so neither may be used after it; that is why the loop copies
    // each name into the set.
    EXPECT_EQ(data.name, nullptr);
    EXPECT_EQ(data.path, nullptr);
    return names;
}

class FindFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The names mix letter cases, and "alpha" begins both files and a directory, so a wrong
        // flag or a case-sensitive match changes the result. Each file holds one byte, which
        // EntriesDescribeWhatTheyAre expects as its size.
        for (const char* f : {"Alpha.txt", "alphabet.LOG", "beta.txt", "Gamma.Txt"})
            WriteFile(m_dir / f, "x");
        std::filesystem::create_directory(m_dir / "SubDir");
        std::filesystem::create_directory(m_dir / "alpha_dir");
    }
    TempDir m_dir;
};

TEST_F(FindFileTest, PatternsIgnoreLetterCase) {
    using Names = std::set<std::string>;
    struct Case {
        // Bit 1 selects files and bit 2 directories, so 3 returns both and 0 nothing. "." and ".."
        // count as directories: they appear for flags 2 without a pattern, but "^alpha" filters
        // them out.
        int flags;
        const char* pattern;
        Names expected;
    };
    const Case cases[] = {
        {1, "^alpha", {"Alpha.txt", "alphabet.LOG"}},
        {1, "^ALPHA", {"Alpha.txt", "alphabet.LOG"}},
        {1, "\\.txt$", {"Alpha.txt", "beta.txt", "Gamma.Txt"}},
        {1, "PHA", {"Alpha.txt", "alphabet.LOG"}},  // unanchored: anywhere, also in the middle
        {1, "^(beta|gamma)\\.", {"beta.txt", "Gamma.Txt"}},
        {1, "^alpha$", {}},
        {1, "(", {}},  // does not compile: matches nothing
        {1, nullptr, {"Alpha.txt", "alphabet.LOG", "beta.txt", "Gamma.Txt"}},
        {2, nullptr, {".", "..", "SubDir", "alpha_dir"}},
        {2, "^alpha", {"alpha_dir"}},
        {3, "^alpha", {"Alpha.txt", "alphabet.LOG", "alpha_dir"}},
        {0, nullptr, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("flags ") + std::to_string(c.flags) + " pattern " +
                     (c.pattern ? c.pattern : "null"));
        EXPECT_EQ(FindAll(m_dir.path(), c.flags, c.pattern, m_dir.path()), c.expected);
    }
}

TEST_F(FindFileTest, OneTrailingSlashIsRemoved) {
    const std::set<std::string> plain = FindAll(m_dir.path(), 3, nullptr, m_dir.path());
    EXPECT_EQ(FindAll(m_dir.path() + "/", 3, nullptr, m_dir.path()), plain);
    // Of two slashes one remains, so the expected prefix ends in "/" and the paths read
    // "dir//Alpha.txt". The names found are the same.
    EXPECT_EQ(FindAll(m_dir.path() + "//", 3, nullptr, m_dir.path() + "/"), plain);
}

TEST_F(FindFileTest, EntriesDescribeWhatTheyAre) {
    Kordo::PortabFindData data{};
    data.dir = m_dir.path().c_str();
    ASSERT_TRUE(Kordo::PortabFindFile(&data, 1, "^beta"));
    EXPECT_EQ(data.findData.attributes & Kordo::KORDO_FILE_ATTRIBUTE_DIRECTORY, 0u);
    EXPECT_EQ(data.findData.size, 1u);
    // beta.txt is the only match, so the second call finds the search exhausted.
    EXPECT_FALSE(Kordo::PortabFindFile(&data, 1, "^beta"));
    // The search stays open after an entry until it is closed.
    EXPECT_NE(data.name, nullptr);
    Kordo::PortabFindClose(&data);

    // The struct is cleared before it is used again, so that the next call starts a new search
    // instead of continuing an old one.
    data = Kordo::PortabFindData{};
    data.dir = m_dir.path().c_str();
    ASSERT_TRUE(Kordo::PortabFindFile(&data, 2, "^subdir$"));
    EXPECT_NE(data.findData.attributes & Kordo::KORDO_FILE_ATTRIBUTE_DIRECTORY, 0u);
    Kordo::PortabFindClose(&data);
}

TEST_F(FindFileTest, FailedFirstCallLeavesNothingOpen) {
    // The baseline is taken before the first search. Equal counts later show that a failing first
    // call released its directory by itself, since the count is compared before PortabFindClose
    // runs.
    const int before = OpenDescriptors();
    Kordo::PortabFindData data{};
    data.dir = m_dir.path().c_str();
    EXPECT_FALSE(Kordo::PortabFindFile(&data, 1, "no-such-name"));
    EXPECT_EQ(data.name, nullptr);
    EXPECT_EQ(OpenDescriptors(), before);
    Kordo::PortabFindClose(&data);  // does nothing

    // The path needs a named string because the struct keeps only a pointer to its characters; a
    // temporary would be gone by the time of the search.
    const std::string missing = m_dir / "missing";
    data = Kordo::PortabFindData{};
    data.dir = missing.c_str();
    EXPECT_FALSE(Kordo::PortabFindFile(&data, 3, nullptr));
    Kordo::PortabFindClose(&data);
    EXPECT_EQ(data.name, nullptr);
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST(FileUtils, CreateDirectoryReportsAnExistingOne) {
    TempDir dir("kordo-files");
    EXPECT_EQ(Kordo::CreateDirectoryA((dir / "new").c_str(), 0), 0);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "new"));
    EXPECT_EQ(Kordo::CreateDirectoryA((dir / "new").c_str(), 0), Kordo::KORDO_FILE_DIR_EXISTS);
    // Only the last path component is created: "a" does not exist, so "a/b" fails, and with a code
    // that callers can tell from "already there".
    const int missingParent = Kordo::CreateDirectoryA((dir / "a/b").c_str(), 0);
    EXPECT_NE(missingParent, 0);
    EXPECT_NE(missingParent, Kordo::KORDO_FILE_DIR_EXISTS);
}

TEST(FileUtils, SecondLockInTheSameProcessFailsAndKeepsTheContent) {
    TempDir dir("kordo-files");
    const std::string path = dir / "app.lock";
    int fd = -1;
    ASSERT_EQ(Kordo::FileLock(path.c_str(), &fd), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The content goes in through the descriptor that FileLock returned; it is what a second
    // attempt could destroy if it emptied the file before holding the lock.
    ASSERT_EQ(write(fd, "holder", 6), 6);

    // Counted while the first lock is held, so an equal count afterwards means the refused attempt
    // closed whatever it had opened.
    const int before = OpenDescriptors();
    int second = -1;
    EXPECT_EQ(Kordo::FileLock(path.c_str(), &second), Kordo::KORDO_FILE_LOCKED);
    EXPECT_EQ(second, -1);
    EXPECT_EQ(OpenDescriptors(), before);
    // The failed attempt did not wipe what the holder wrote.
    EXPECT_EQ(ReadFile(path), "holder");

    EXPECT_EQ(Kordo::FileUnlock(fd), 0);
    ASSERT_EQ(Kordo::FileLock(path.c_str(), &second), 0);
    EXPECT_EQ(ReadFile(path), "");  // a new holder starts empty
    EXPECT_EQ(Kordo::FileUnlock(second), 0);
    // The first unlock closed the descriptor, so its number is no longer valid. Nothing may open a
    // file between the two calls, or the number could be in use again.
    EXPECT_EQ(Kordo::FileUnlock(second), EBADF);
}

// Runs FileLock in a child process: its exit code is 0 when the result was
// `expected`.
int LockInChild(const std::string& path, int expected) {
    const pid_t pid = fork();
    if (pid == 0) {
        int fd = -1;
        const int r = Kordo::FileLock(path.c_str(), &fd);
        // _exit ends the child without running the test program's exit handlers or flushing its
        // copied stdio buffers. The child never unlocks: a lock it took ends with the process.
        _exit(r == expected ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal yields -1, which callers comparing with 0 see as a failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FileUtils, LockHeldByAnotherProcess) {
    TempDir dir("kordo-files");
    const std::string path = dir / "shared.lock";
    int fd = -1;
    ASSERT_EQ(Kordo::FileLock(path.c_str(), &fd), 0);
    ASSERT_EQ(write(fd, "pid", 3), 3);
    // The child inherits `fd` through fork, yet its own FileLock on the path must still be
    // refused, and the content must survive that attempt.
    EXPECT_EQ(LockInChild(path, Kordo::KORDO_FILE_LOCKED), 0);
    EXPECT_EQ(ReadFile(path), "pid");
    ASSERT_EQ(Kordo::FileUnlock(fd), 0);
    // Once released, another process takes it (and its lock ends with it).
    EXPECT_EQ(LockInChild(path, 0), 0);
    EXPECT_EQ(Kordo::FileLock(path.c_str(), &fd), 0);
    EXPECT_EQ(Kordo::FileUnlock(fd), 0);
}

TEST(FileUtils, LockNeverFollowsALink) {
    TempDir dir("kordo-files");
    const std::string victim = dir / "victim";
    WriteFile(victim, "precious");
    const std::string link = dir / "planted.lock";
    // A new holder starts with an empty file, so following this link would wipe the victim's
    // content. The call must fail with ELOOP and leave `fd` at -1.
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    int fd = -1;
    EXPECT_EQ(Kordo::FileLock(link.c_str(), &fd), ELOOP);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(ReadFile(victim), "precious");
    EXPECT_EQ(Kordo::FileLock(nullptr, &fd), EINVAL);
}

TEST(FileUtils, FileLengthAndSync) {
    TempDir dir("kordo-files");
    const std::string path = dir / "data";
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string block(12345, 'q');
    fwrite(block.data(), 1, block.size(), f);
    // The 7 is a marker: it must still be there after the two refused calls, which shows that a
    // failure does not write the output.
    uint64_t length = 7;
    EXPECT_EQ(Kordo::GetFileLength(nullptr, &length), -1);
    EXPECT_EQ(Kordo::GetFileLength(f, nullptr), -1);
    EXPECT_EQ(length, 7u);
    // fwrite may leave bytes in the stdio buffer; flushing first puts all 12345 in the file before
    // its length is taken.
    fflush(f);
    EXPECT_EQ(Kordo::GetFileLength(f, &length), 0);
    EXPECT_EQ(length, 12345u);
    EXPECT_EQ(Kordo::SyncFile(f), 0);
    EXPECT_EQ(Kordo::SyncFileRange(f, 100, 5, 0xFFFFu), 0);
    // The sync functions accept a descriptor as well as a FILE*, and both forms must succeed on
    // the same open file.
    EXPECT_EQ(Kordo::SyncFile(fileno(f)), 0);
    EXPECT_EQ(Kordo::SyncFileRange(fileno(f), 0, 0, 0), 0);
    fclose(f);
    EXPECT_EQ(Kordo::SyncFile(-1), EBADF);
    EXPECT_EQ(Kordo::SyncFileRange(-1, 0, 1, 2), EBADF);
}

TEST(FileUtils, CopyFileTable) {
    TempDir dir("kordo-files");
    const std::string src = dir / "src";
    WriteFile(src, "source content");
    // 04755 is 0755 plus the set-user-ID bit. The check on the copy masks with 07777, not 0777, so
    // that this bit would show if it were carried over.
    ASSERT_EQ(chmod(src.c_str(), 04755), 0);

    const std::string fresh = dir / "fresh";
    EXPECT_EQ(Kordo::CopyFileA(src.c_str(), fresh.c_str(), false), 0);
    EXPECT_EQ(ReadFile(fresh), "source content");
    struct stat st;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);  // never set-user-ID

    const std::string existing = dir / "existing";
    // The old text has 22 characters and the source 14, so an overwrite that did not truncate
    // would leave the last 8 behind: "source content content".
    WriteFile(existing, "old and longer content");
    EXPECT_EQ(Kordo::CopyFileA(src.c_str(), existing.c_str(), false), Kordo::KORDO_ERROR_ALREADY_EXISTS);
    EXPECT_EQ(ReadFile(existing), "old and longer content");
    EXPECT_EQ(Kordo::CopyFileA(src.c_str(), existing.c_str(), true), 0);
    EXPECT_EQ(ReadFile(existing), "source content");

    // A copy onto itself would truncate the source first.
    EXPECT_NE(Kordo::CopyFileA(src.c_str(), src.c_str(), true), 0);
    EXPECT_EQ(ReadFile(src), "source content");
    const std::string alias = dir / "alias";
    // A hard link gives the same file a second name, so comparing the two paths as text would not
    // reveal that source and destination are one.
    ASSERT_EQ(link(src.c_str(), alias.c_str()), 0);
    EXPECT_NE(Kordo::CopyFileA(src.c_str(), alias.c_str(), true), 0);
    EXPECT_EQ(ReadFile(src), "source content");

    EXPECT_EQ(Kordo::CopyFileA((dir / "missing").c_str(), (dir / "out").c_str(), false),
              Kordo::KORDO_ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(std::filesystem::exists(dir / "out"));
    // A directory as source is refused too, and like the missing source it must not leave an empty
    // destination behind.
    EXPECT_NE(Kordo::CopyFileA(dir.path().c_str(), (dir / "out").c_str(), false), 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "out"));
}

}  // namespace
