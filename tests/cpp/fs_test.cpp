// SPDX-License-Identifier: MIT
// What identifies a file to a commit journal, and renames that replace nothing.
#include "store/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tovrin::fs {
namespace {

// A directory identity with fixed inode, owner and birth nanoseconds. Only the device and the
// birth seconds vary between calls.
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
    // With birth times recorded, a changed device alone still counts as the same folder. A
    // different birth time means a different folder even on the same inode. Owner and file type
    // must match as well.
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
    Identity recorded = folder_born(10, 0), now = folder_born(10, 0);
    // Without a recorded birth time, nothing survives a device change, so the device must match.
    recorded.born = false;
    EXPECT_TRUE(same_folder(recorded, now));
    now.dev = 11;
    EXPECT_FALSE(same_folder(recorded, now));
}

TEST(Identity, AFileMustLieOnItsFoldersFileSystemNow) {
    Identity recorded = folder_born(10, 100), now = folder_born(11, 100);
    recorded.mode = now.mode = S_IFREG | 0644;
    // The third argument is the device the folder lies on now. The file must carry that device.
    EXPECT_TRUE(same_file_in(recorded, now, 11));
    EXPECT_FALSE(same_file_in(recorded, now, 12));  // a mount or a bind mount in between
}

TEST(RenameNoReplace, MovesOntoAFreeNameAndRefusesATakenOne) {
    char dir[] = "/tmp/tovrin-fs-test-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const Fd at(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(at);
    for (const char* name : {"a", "taken"})
        ::close(::openat(at.get(), name, O_CREAT | O_WRONLY, 0600));
    Identity a, b;
    ASSERT_EQ(identify(at.get(), "a", AT_SYMLINK_NOFOLLOW, a), 0);
    // Returns an errno value instead of setting errno. A taken name gives EEXIST and a free one
    // gives 0.
    EXPECT_EQ(rename_noreplace(at.get(), "a", "taken"), EEXIST);
    EXPECT_EQ(rename_noreplace(at.get(), "a", "free"), 0);
    ASSERT_EQ(identify(at.get(), "free", AT_SYMLINK_NOFOLLOW, b), 0);
    // The moved file keeps its inode, and its old name is gone.
    EXPECT_EQ(a.ino, b.ino);
    EXPECT_EQ(identify(at.get(), "a", AT_SYMLINK_NOFOLLOW, b), ENOENT);
    for (const char* name : {"free", "taken"}) ::unlinkat(at.get(), name, 0);
    ::rmdir(dir);
}

}  // namespace
}  // namespace tovrin::fs
