#include "Q_lock.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using kzm_test::TempDir;

// The lock that another process could take on the folder's lock file now:
// "exclusive", "shared" or "none".
std::string free_for_others(const std::string& folder)
{
    fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        const int fd = open((folder + "/" + Q_LOCK_FILE).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) _exit(3);
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) _exit(0);
        _exit(flock(fd, LOCK_SH | LOCK_NB) == 0 ? 1 : 2);
    }
    int status = 0;
    waitpid(child, &status, 0);
    static const char* const FREE[] = {"exclusive", "shared", "none", "no lock file"};
    return FREE[WEXITSTATUS(status)];
}

class FolderLockInFolder : public kzm_test::InTempFolder {};

TEST_F(FolderLockInFolder, TheWorkingFolderGuardsEveryPathInsideIt)
{
    TempDir outside;
    mkdir("analysis_m", 0755);
    const std::string working = kzm_test::absolute_path(".");
    const struct {
        std::string folder, guard;
    } cases[] = {
        {".", working},
        {"", working},
        {"analysis_m/", working},
        {"analysis_m/../analysis_m", working},
        {"not_made_yet/", working},
        {working + "/analysis_m", working},
        {"../" + outside.path().substr(outside.path().rfind('/') + 1), kzm_test::absolute_path(outside.path())},
        {outside.path(), kzm_test::absolute_path(outside.path())},
    };
    for (const auto& c : cases) EXPECT_EQ(Q_lock_folder_of(c.folder), c.guard) << c.folder;
}

// Holds nested in one process share one lock: exclusive inside a shared hold
// for the time of the inner hold, shared again after it; the lock goes with
// the last hold.
TEST(FolderLock, NestedHoldsShareOneLock)
{
    TempDir dir;
    {
        Q_folder_lock reading(false, dir.path());
        EXPECT_EQ(free_for_others(dir.path()), "shared");
        {
            Q_folder_lock writing(true, dir.path());
            EXPECT_EQ(free_for_others(dir.path()), "none");
            Q_folder_lock again(false, dir.path());
            EXPECT_EQ(free_for_others(dir.path()), "none");
        }
        EXPECT_EQ(free_for_others(dir.path()), "shared");
        reading.release();
        EXPECT_EQ(free_for_others(dir.path()), "exclusive");
    }
    EXPECT_EQ(free_for_others(dir.path()), "exclusive");
}

// A hold that must wait for another process says so on an `i` line, and how
// long it waited once it has the lock; one that need not wait says nothing.
TEST(FolderLock, AWaitIsToldOnInformationLines)
{
    TempDir dir;
    const std::string file = dir.path() + "/" + Q_LOCK_FILE;
    const int other = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(flock(other, LOCK_SH), 0);
    {
        kzm_test::CaptureStdout capture;
        Q_folder_lock reading(false, dir.path());
        EXPECT_EQ(capture.stop(), "");
    }
    close(other);
    fflush(stdout);
    const pid_t holder = fork();
    if (holder == 0) {
        // Holds the lock exclusive for a moment, then lets it go.
        const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
        flock(fd, LOCK_EX);
        kzm_test::write_file(dir.path() + "/held", "");
        usleep(200000);
        _exit(0);
    }
    ASSERT_TRUE(kzm_test::wait_for_file(dir.path() + "/held", 20));
    kzm_test::CaptureStdout capture;
    { Q_folder_lock reading(false, dir.path()); }
    const std::string said = capture.stop();
    waitpid(holder, nullptr, 0);
    const std::string folder = kzm_test::absolute_path(dir.path());
    EXPECT_EQ(said.rfind("iAnother command is using the folder '" + folder + "': waiting for it\n", 0), 0u) << said;
    EXPECT_NE(said.find("\niThe folder '" + folder + "' is free: waited "), std::string::npos) << said;
}

// The lock of a thing of a data folder (a model) is taken before the
// folder's lock: inside a folder's hold it is taken when it is free (nested
// holds of it share one lock), and a hold that would have to wait for it
// there ends the process, since its holder may be waiting for that folder
// lock.
TEST(ThingLock, IsNeverAwaitedInsideAFolderLock)
{
    TempDir dir;
    const std::string file = dir.path() + "/.kzm.model.M.lock", go = dir.path() + "/go";
    {
        Q_folder_lock writing(true, dir.path());
        Q_thing_lock fitting(true, file, "model", "M");
        Q_thing_lock reading(false, file, "model", "M");
    }
    kzm_test::write_file(go, "");
    fflush(stdout);
    const pid_t holder = fork();
    if (holder == 0) {
        // Holds the lock exclusive until the test lets it go.
        const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
        flock(fd, LOCK_EX);
        kzm_test::write_file(dir.path() + "/held", "");
        while (access(go.c_str(), F_OK) == 0) usleep(5000);
        _exit(0);
    }
    ASSERT_TRUE(kzm_test::wait_for_file(dir.path() + "/held", 20));
    KZM_EXPECT_EXIT_HANDLER(
        {
            Q_folder_lock writing(true, dir.path());
            Q_thing_lock fitting(false, file, "model", "M");
        },
        1);
    unlink(go.c_str());
    waitpid(holder, nullptr, 0);
}

}  // namespace
