// SPDX-License-Identifier: MIT
// Maps, the writers that replace files only when complete, what identifies a file to a commit
// journal, and renames that replace nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "error.hpp"
#include "store/file_writer.hpp"
#include "store/fs.hpp"
#include "store/index_dir.hpp"
#include "store/mmap.hpp"
#include "temp_dir.hpp"

namespace tovrin {
namespace {

namespace fs = std::filesystem;

// An empty file maps to size 0, while a directory fails with the system's ENODEV text.
// join_index_path adds "/" only when the directory lacks one, and an empty directory gives the
// bare name.
TEST_F(TempDir, MmapOfEmptyFileAndDirectory) {
    tovrin::fs::Patience patience;
    EXPECT_EQ(Mmap::open(write("empty", ""), patience).size(), 0u);
    try {
        Mmap::open(dir_.string(), patience);
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "No such device (os error 19)");
    }
    EXPECT_EQ(join_index_path("", "index.data"), "index.data");
    EXPECT_EQ(join_index_path("d/", "index.data"), "d/index.data");
    EXPECT_EQ(join_index_path("d", "index.data"), "d/index.data");
}

// Both ways of making the new files: anonymous ones, and named temporaries where the file system
// cannot make anonymous ones.
class Writers : public TempDir, public ::testing::WithParamInterface<bool> {
protected:
    // force_named_temporaries is a global, so it is set from the parameter before each test and
    // cleared in TearDown, which keeps later suites on the default path.
    void SetUp() override {
        TempDir::SetUp();
        detail::force_named_temporaries = GetParam();
    }
    void TearDown() override {
        detail::force_named_temporaries = false;
        TempDir::TearDown();
    }
};

// Runs every Writers test twice, once with false and once with true.
INSTANTIATE_TEST_SUITE_P(AnonymousOrNamed, Writers, ::testing::Bool());

TEST_P(Writers, ReplaceTargetsOnlyOnCommit) {
    std::string a = (dir_ / "a").string(), b = (dir_ / "b").string();
    write("a", "old a");
    {
        tovrin::fs::Patience patience;
        const IndexDir dir = IndexDir::for_build(dir_.string(), patience);
        // Both writers belong to one IndexDir, and its for_build made the lock counted below.
        FileWriter wa(dir, "a"), wb(dir, "b");
        std::string big(100000, 'x');
        wa.write(big);
        wb.put_u32(7);
        EXPECT_EQ(read(a), "old a");  // nothing replaced before the commit
        // Both targets change only here, together. The block then ends, so the writers and
        // directory are gone before the checks.
        commit_files(dir, {&wa, &wb});
    }
    EXPECT_EQ(read(a), std::string(100000, 'x'));
    // put_u32(7) wrote four bytes, low byte first, as the expected value spells out.
    EXPECT_EQ(read(b), std::string("\x07\0\0\0", 4));
    EXPECT_EQ(entries(), 3u);  // the lock, no temporaries
}

TEST_P(Writers, AbandonedLeaveOldFilesAndNoTemporaries) {
    std::string a = (dir_ / "a").string();
    write("a", "old a");
    {
        // This writer is made from a path alone, with no IndexDir and so no lock, and is destroyed
        // without a commit.
        FileWriter w(a);
        w.write("new");
    }
    EXPECT_EQ(read(a), "old a");
    // Only "a" remains, with no lock and no temporary.
    EXPECT_EQ(entries(), 1u);
}

TEST_P(Writers, CommitSweepsTemporariesOfTheDeadOnly) {
    // This name has the writers' temporary form, but no live writer owns it. notes.txt is another
    // kind of file that the commit must not touch.
    write(".tovrin-00000000000000aa.tmp", "left by a killed build");
    write("notes.txt", "mine");
    tovrin::fs::Patience patience;
    const IndexDir dir = IndexDir::for_build(dir_.string(), patience);
    // Its temporary must survive the sweep that the commit of "a" runs.
    FileWriter live(dir, "b");  // another build, still writing
    live.write("b");
    {
        FileWriter w(dir, "a");
        commit_files(dir, {&w});
    }
    EXPECT_FALSE(fs::exists(dir_ / ".tovrin-00000000000000aa.tmp"));
    EXPECT_EQ(read((dir_ / "notes.txt").string()), "mine");
    commit_files(dir, {&live});
    EXPECT_EQ(read((dir_ / "b").string()), "b");
    EXPECT_EQ(entries(), 4u);  // notes.txt, a, b and the lock
}

TEST_F(TempDir, WriterInMissingDirectoryFailsWithTheSystemsDescription) {
    try {
        // Constructing the writer fails at once and throws Error carrying the system's ENOENT
        // text.
        FileWriter w((dir_ / "missing" / "x").string());
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
    }
}

TEST_F(TempDir, WritersKeepTheUmaskedMode) {
    // Under umask 022, mode 0666 becomes 0644, so the committed file shows the mode a plain new
    // file gets. The umask is process-wide and is restored right after the block.
    mode_t old = ::umask(022);
    {
        FileWriter w((dir_ / "m").string());
        commit_file(w);
    }
    ::umask(old);
    struct stat st;
    ASSERT_EQ(::stat((dir_ / "m").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

}  // namespace
}  // namespace tovrin

namespace tovrin::fs {
namespace {

// Builds a directory identity with a birth time and a fixed inode, owner and nanoseconds; each
// test changes one field at a time.
Identity folder_born(uint64_t dev, int64_t sec) {
    Identity id;
    id.dev = dev;
    id.ino = 2;
    id.uid = 1000;
    id.mode = S_IFDIR | 0755;
    id.born = true;
    id.birth_sec = sec;
    id.birth_nsec = 7;
    return id;
}

TEST(Identity, AFolderKeepsItsIdentityWhenOnlyItsDeviceNumberChanges) {
    const Identity recorded = folder_born(10, 100);
    // With birth times on both sides the device number is not compared, but birth second, owner
    // and file type are.
    EXPECT_TRUE(same_folder(recorded, folder_born(11, 100)));   // as after a reboot
    EXPECT_FALSE(same_folder(recorded, folder_born(10, 101)));  // a new folder, same inode
    Identity other_owner = folder_born(10, 100);
    other_owner.uid = 0;
    EXPECT_FALSE(same_folder(recorded, other_owner));
    Identity a_file = folder_born(10, 100);
    a_file.mode = S_IFREG | 0644;
    EXPECT_FALSE(same_folder(recorded, a_file));
}

TEST(Identity, WithoutBirthTimesTheDeviceDecides) {
    // With no birth time on either side, the device number must match.
    Identity recorded = folder_born(10, 0), now = folder_born(10, 0);
    recorded.born = now.born = false;
    EXPECT_TRUE(same_folder(recorded, now));
    now.dev = 11;
    EXPECT_FALSE(same_folder(recorded, now));
}

TEST(Identity, AnIdentityWithoutBirthTimeNeverMatchesWhereTheFileSystemKeepsOne) {
    Identity recorded = folder_born(10, 0);
    recorded.born = false;
    // A recorded identity without a birth time never matches a current one that has it, for
    // folders and files alike.
    EXPECT_FALSE(same_folder(recorded, folder_born(10, 0)));
    Identity file = folder_born(10, 0);
    file.mode = S_IFREG | 0644;
    EXPECT_FALSE(same_file_in(recorded, file, 10));
}

TEST(Identity, AFileMustLieOnItsFoldersFileSystemNow) {
    Identity recorded = folder_born(10, 100), now = folder_born(11, 100);
    recorded.mode = now.mode = S_IFREG | 0644;
    // The recorded file's device may differ, but the current one must equal the folder's device
    // passed as the third argument.
    EXPECT_TRUE(same_file_in(recorded, now, 11));
    EXPECT_FALSE(same_file_in(recorded, now, 12));  // a mount or a bind mount in between
}

TEST(RenameNoReplace, MovesOntoAFreeNameAndRefusesATakenOne) {
    char dir[] = "/tmp/tovrin-fs-test-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    // The later calls resolve names relative to this directory descriptor.
    const Fd at(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(at);
    // Creates empty files "a" and "taken", closing each one at once.
    for (const char* name : {"a", "taken"})
        ::close(::openat(at.get(), name, O_CREAT | O_WRONLY, 0600));
    Identity a, b;
    ASSERT_EQ(identify(at.get(), "a", AT_SYMLINK_NOFOLLOW, a), 0);
    // rename_noreplace returns the errno value itself. EEXIST leaves "a" in place for the next
    // call, and 0 means the move happened.
    EXPECT_EQ(rename_noreplace(at.get(), "a", "taken"), EEXIST);
    EXPECT_EQ(rename_noreplace(at.get(), "a", "free"), 0);
    ASSERT_EQ(identify(at.get(), "free", AT_SYMLINK_NOFOLLOW, b), 0);
    // The same inode under the new name shows the file was moved, and identify then reports ENOENT
    // for the old name.
    EXPECT_EQ(a.ino, b.ino);
    EXPECT_EQ(identify(at.get(), "a", AT_SYMLINK_NOFOLLOW, b), ENOENT);
    for (const char* name : {"free", "taken"}) ::unlinkat(at.get(), name, 0);
    ::rmdir(dir);
}

}  // namespace
}  // namespace tovrin::fs
