#include "Q_files.h"
#include "Q_nifti.h"
#include "Q_outputs.h"
#include "Q_rawmap.h"
#include "Q_status.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using kzm_test::ScopedEnv;
using kzm_test::TempDir;
using kzm_test::file_exists;
using kzm_test::read_file;
using kzm_test::write_file;
using kzm_test::literal_pattern;

// Outputs replace their file only when complete: a failed write, a gzip
// output given up, and a fatal error while a report is open all leave the
// earlier file, and no temporary file stays beside it.
TEST(Files, OutputsReplaceTheirFileOnlyWhenComplete)
{
    TempDir dir;
    const std::string file = dir.file("out.txt");
    write_file(file, "earlier");
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    const std::string big(20000, 'x');
    EXPECT_EXIT(
        {
            kzm_test::limit_file_size(4096);
            FILE* f = Q_openw_or_die("%s", file.c_str());
            fputs(big.c_str(), f);
            exit(fclose(f) == EOF ? 3 : 4);  // fclose reports the failure
        },
        ::testing::ExitedWithCode(3), "");
    EXPECT_EXIT(
        {
            FILE* f = Q_openw_or_die("%s", file.c_str());
            fputs("half of a report", f);
            fflush(f);
            Q_error("Stopped in the middle");
        },
        ::testing::ExitedWithCode(1), "");
    gzFile gz = Q_openw_gz_or_die('R', "%s", file.c_str());
    gzputs(gz, "given up");
    EXPECT_EQ(Q_closew_gz(gz, false), -1);
    FILE* abandoned = Q_openw_or_die("%s", file.c_str());
    fputs("given up too", abandoned);
    fflush(abandoned);
    Q_abandon_output(abandoned);
    EXPECT_EQ(read_file(file), "earlier");
    EXPECT_EQ(kzm_test::list_folder(dir.path()), std::vector<std::string>{"out.txt"});

    // A complete output replaces the file and keeps its mode; appending
    // starts from the earlier content.
    FILE* w = Q_openw("%s", file.c_str());
    EXPECT_STREQ(Q_output_name(w), file.c_str());
    fputs("new", w);
    EXPECT_EQ(read_file(file), "earlier");  // not before the output is complete
    ASSERT_EQ(fclose(w), 0);
    FILE* a = Q_opena("%s", file.c_str());
    fputs(" and more", a);
    ASSERT_EQ(fclose(a), 0);
    EXPECT_EQ(read_file(file), "new and more");
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // A link keeps pointing at its file, which receives the output.
    ASSERT_EQ(symlink(file.c_str(), dir.file("link").c_str()), 0);
    FILE* l = Q_openw_or_die("%s", dir.file("link").c_str());
    fputs("through the link", l);
    ASSERT_EQ(fclose(l), 0);
    ASSERT_EQ(lstat(dir.file("link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(read_file(file), "through the link");
    EXPECT_EQ(kzm_test::list_folder(dir.path()), (std::vector<std::string>{"link", "out.txt"}));
}

// A temporary is stale when nobody holds its writer's lock. Opening an
// output removes the stale temporaries of its file, and the sweep of a
// folder all of that folder. A temporary that a running writer locks stays,
// whatever its number (a writer on another machine that shares the folder
// has a number that runs no process here); one without a lock, as an
// earlier version wrote them, stays while a process of its number runs
// here; other names are not touched.
TEST(Files, StaleTemporariesAreThoseWhoseWritersLockIsFree)
{
    const pid_t ended = fork();
    if (ended == 0) _exit(0);
    ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
    const std::string dead = std::to_string(ended), running = std::to_string(getpid());
    const struct {
        std::string name;
        bool locked;
        bool removed_by_the_output, removed_by_the_sweep;
    } cases[] = {
        {"out.txt." + dead + ".0.tmp", false, true, true},
        {"out.txt." + dead + ".12.tmp", false, true, true},
        {"out.txt." + dead + ".3.tmp", true, false, false},
        {"out.txt." + running + ".999999.tmp", true, false, false},
        {"out.txt.1.0.tmp", false, false, false},
        {"other.txt." + dead + ".0.tmp", false, false, true},
        {"out.txt.abc.0.tmp", false, false, false},
        {"out.txt." + dead + ".tmp", false, false, false},
        {"out.txt." + dead + ".0.tmp.old", false, false, false},
    };
    for (const bool sweep : {false, true}) {
        SCOPED_TRACE(sweep ? "the sweep of the folder" : "an output of out.txt");
        TempDir dir;
        std::vector<int> locks;
        for (const auto& c : cases) {
            write_file(dir.file(c.name), "x");
            if (!c.locked) continue;
            locks.push_back(open(dir.file(c.name).c_str(), O_RDWR | O_CLOEXEC));
            ASSERT_EQ(flock(locks.back(), LOCK_EX), 0);
        }
        if (sweep) {
            Q_remove_stale_temporaries(dir.path().c_str());
        } else {
            FILE* f = Q_openw_or_die("%s", dir.file("out.txt").c_str());
            fputs("new", f);
            ASSERT_EQ(fclose(f), 0);
            EXPECT_EQ(read_file(dir.file("out.txt")), "new");
        }
        for (const auto& c : cases)
            EXPECT_EQ(file_exists(dir.file(c.name)), !(sweep ? c.removed_by_the_sweep : c.removed_by_the_output))
                << c.name;
        for (const int fd : locks) close(fd);
    }
}

// A writer that runs keeps its temporaries (a file and a gzip output)
// through the sweeps of other writers, also under a number that runs no
// process here, as the temporary of a writer on another machine; once the
// writer is killed outright, the next sweep removes them.
TEST(Files, ALiveWritersTemporaryStaysAndAKilledOnesGoes)
{
    TempDir dir;
    const pid_t ended = fork();
    if (ended == 0) _exit(0);
    ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t writer = fork();
    if (writer == 0) {
        kzm_test::begin_half_written_outputs(dir.file("out.txt"), dir.file("map.nii.gz"));
        (void)!write(ready[1], "r", 1);
        for (;;) pause();
    }
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    // Its temporaries, renamed to the number of a process that ended here.
    std::vector<std::string> temporaries;
    for (const std::string& name : kzm_test::list_folder(dir.path())) {
        std::string target;
        long pid = 0;
        ASSERT_TRUE(Q_temporary_parts(name, &target, &pid)) << name;
        ASSERT_EQ(pid, writer);
        const std::string renamed = target + "." + std::to_string(ended) + name.substr(target.size() +
                                                                                       std::to_string(pid).size() + 1);
        ASSERT_EQ(rename(dir.file(name).c_str(), dir.file(renamed).c_str()), 0);
        temporaries.push_back(renamed);
    }
    ASSERT_EQ(temporaries.size(), 2u);
    Q_remove_stale_temporaries(dir.path().c_str());
    FILE* f = Q_openw_or_die("%s", dir.file("out.txt").c_str());
    fputs("another writer's", f);
    ASSERT_EQ(fclose(f), 0);
    for (const std::string& name : temporaries) EXPECT_TRUE(file_exists(dir.file(name))) << name;
    ASSERT_EQ(kill(writer, SIGKILL), 0);
    ASSERT_EQ(waitpid(writer, nullptr, 0), writer);
    Q_remove_stale_temporaries(dir.path().c_str());
    EXPECT_EQ(kzm_test::list_folder(dir.path()), std::vector<std::string>{"out.txt"});
    EXPECT_EQ(read_file(dir.file("out.txt")), "another writer's");
}

// Bytes that gzip cannot shrink.
static std::vector<unsigned char> noise(size_t bytes)
{
    std::vector<unsigned char> v(bytes);
    unsigned state = 12345;
    for (unsigned char& b : v) {
        state = state * 1103515245u + 12345u;
        b = static_cast<unsigned char>(state >> 16);
    }
    return v;
}

// A failed output ends the program with one message that names the file
// and the error of the step that failed (the making, a write, the close, the
// sync, the rename), whichever way it is written: a stream, a gzip stream
// (whose error zlib keeps while its block waits in its buffer until the
// close), a copy, a move, and a stream that the library did not open. The
// writes fail for real: on a full device, and past a file-size limit; the
// syncs by the test hook. No temporary stays behind.
TEST(Files, AFailedOutputNamesTheFileAndTheError)
{
    TempDir dir;
    const std::string out = dir.file("out.txt"), full = dir.file("full"), source = dir.file("source");
    struct stat st;
    const bool have_full = stat("/dev/full", &st) == 0 && S_ISCHR(st.st_mode);
    if (have_full) {
        ASSERT_EQ(symlink("/dev/full", full.c_str()), 0);
    }
    const std::string big(100000, 'x');
    write_file(source, big);
    const std::vector<unsigned char> bytes = noise(100000);
    const auto write_text = [&](FILE* f) { Q_closew_or_die(f, fputs(big.c_str(), f) >= 0); };
    const auto write_gzip = [&](const std::string& path, size_t n) {
        gzFile gz = Q_openw_gz_or_die('R', "%s", path.c_str());
        if (Q_closew_gz(gz, Q_gzwrite_all(gz, bytes.data(), n)) != 0) Q_output_error("%s", path.c_str());
    };
    const std::string NO_SPACE = "No space left on device.", TOO_LARGE = "File too large.";
    struct Case {
        const char* what;
        bool on_full;  // needs the full device
        std::function<void()> write;
        std::string message;
    } cases[] = {
        {"a stream on a full device", true, [&] { write_text(Q_openw_or_die("%s", full.c_str())); },
         "File '" + full + "' not writable: " + NO_SPACE},
        {"a stream past the size limit", false,
         [&] {
             kzm_test::limit_file_size(4096);
             write_text(Q_openw_or_die("%s", out.c_str()));
         },
         "File '" + out + "' not writable: " + TOO_LARGE},
        {"a stream whose writer ends at the failed write", true,
         [&] {
             FILE* f = Q_opena_or_die("%s", full.c_str());
             if (fputs(big.c_str(), f) < 0) Q_write_error(f);
         },
         "File '" + full + "' not writable: " + NO_SPACE},
        {"the sync of a durable stream", false,
         [&] {
             setenv("KZM_TEST_SYNC_ERROR", "1", 1);
             FILE* f = Q_openw_synced("%s", out.c_str());
             Q_closew_or_die(f, fputs("x", f) >= 0);
         },
         "File '" + out + "' not writable: it cannot be synced (Input/output error)."},
        {"the sync of its folder", false,
         [&] {
             setenv("KZM_TEST_SYNC_ERROR", "2", 1);
             FILE* f = Q_openw_synced("%s", out.c_str());
             Q_closew_or_die(f, fputs("x", f) >= 0);
         },
         "File '" + out + "' not writable: '" + dir.path() + "' (Input/output error) cannot be synced."},
        {"a gzip stream on a full device", true, [&] { write_gzip(full, bytes.size()); },
         "File '" + full + "' not writable: " + NO_SPACE},
        {"a gzip stream whose only block is written at its close", true, [&] { write_gzip(full, 100); },
         "File '" + full + "' not writable: " + NO_SPACE},
        {"a gzip stream past the size limit", false,
         [&] {
             kzm_test::limit_file_size(4096);
             write_gzip(out, bytes.size());
         },
         "File '" + out + "' not writable: " + TOO_LARGE},
        {"a copy onto a full device", true, [&] { Q_cp(source.c_str(), "%s", full.c_str()); },
         "Copy: target file '" + full + "' not writable: " + NO_SPACE},
        {"a move into a missing folder", false,
         [&] {
             if (Q_mv(source.c_str(), dir.file("no/such").c_str()) != 0)
                 Q_output_error("%s", dir.file("no/such").c_str());
         },
         "File '" + dir.file("no/such") + "' not writable: it could not be put in place (No such file or directory)."},
        {"a stream of the caller's own", true,
         [&] {
             FILE* f = fopen(full.c_str(), "w");
             setvbuf(f, nullptr, _IONBF, 0);
             if (fputs(big.c_str(), f) < 0) Q_write_error(f);
         },
         "File '/dev/full' not writable: " + NO_SPACE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.on_full && !have_full) continue;
        EXPECT_EXIT(
            {
                dup2(2, 1);
                c.write();
                exit(0);
            },
            ::testing::ExitedWithCode(1), literal_pattern("WARNING: " + c.message));
    }
    // The file whose folder's sync failed is in place.
    std::vector<std::string> kept = {"out.txt", "source"};
    if (have_full) kept.insert(kept.begin(), "full");
    EXPECT_EQ(kzm_test::list_folder(dir.path()), kept);
}

// A record of durable writes holds the files that the map writers completed
// while it was open and the files that the run noted itself: each is synced
// with every folder of its path (a folder made for it is an entry of the one
// above), and a file gone meanwhile is passed over. What was written before
// the record opened or after its sync is not in it. A file that cannot be
// synced is named.
class DurableWrites : public kzm_test::InTempFolder {};

TEST_F(DurableWrites, ARecordPutsItsFilesAndTheirFoldersOnTheDisk)
{
    TempDir logs;
    const ScopedEnv log("KZM_TEST_SYNC_LOG", logs.file("synced"));
    float values[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    float* volume = values;
    nifti_1_header hdr = {};
    hdr.dim[0] = 3;
    hdr.dim[1] = hdr.dim[2] = hdr.dim[3] = 2;
    hdr.pixdim[1] = hdr.pixdim[2] = hdr.pixdim[3] = 1;
    Q_save_binary(values, 8, "before.bin");
    Q_written_open();
    mkdir("a", 0755);
    mkdir("a/b", 0755);
    Q_save_binary(values, 8, "a/b/raw.bin");
    Q_save_nifti(hdr, 0, 0, 1, 8, &volume, "a/map");
    write_file("a/report.txt", "report");
    Q_written_note("a/report.txt");
    write_file("gone.txt", "gone");
    Q_written_note("gone.txt");
    unlink("gone.txt");
    std::string failed;
    EXPECT_TRUE(Q_written_sync(&failed)) << failed;
    Q_save_binary(values, 8, "after.bin");
    EXPECT_TRUE(Q_written_sync());

    std::vector<std::string> synced;
    for (const std::string& line : kzm_test::lines_of(read_file(logs.file("synced"))))
        synced.push_back(line.substr(line.find(' ') + 1));
    std::sort(synced.begin(), synced.end());
    EXPECT_EQ(synced, (std::vector<std::string>{".", "a", "a/b", "a/b/raw.bin", "a/map.nii.gz", "a/report.txt"}));

    Q_written_open();
    Q_written_note("before.bin/x");
    EXPECT_FALSE(Q_written_sync(&failed));
    EXPECT_EQ(failed, "'before.bin/x' (Not a directory)");
}
