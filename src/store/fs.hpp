// SPDX-License-Identifier: MIT
// Small POSIX helpers shared by the file writers and index directories: owned descriptors, where
// a path leads, bounded record locks, directory syncs and the names of our temporary files.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"

namespace tovrin::fs {

// Owns one file descriptor and closes it.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// A directory opened relative to `base` (a directory descriptor or AT_FDCWD; "" is `base`
// itself). `listable` tells whether it could be opened for reading, which listing and syncing
// need; otherwise it is opened as a path only, enough to create, open and rename files in it.
// `fd` is empty when both fail, with `err` set to the error of the second attempt.
struct Dir {
    Fd fd;
    bool listable = false;
    int err = 0;
};
Dir open_dir(int base, const std::string& path);

// Where `path` (relative to `base`) leads, as opening it would: the kernel follows its symbolic
// links, so a link it refuses to follow (fs.protected_symlinks) is refused here too.
struct Location {
    Dir dir;           // the directory the file lies in, or would be created in
    std::string name;  // its name there
    bool exists = false;
    struct ::stat st{};  // the file's, when it exists
    Fd file;             // the file itself, opened as a path only, when it exists
};
// Throws Error with the system's description when the path cannot be followed: EACCES for a link
// that may not be followed, ELOOP for too many links, ENOENT or ENOTDIR for a missing directory.
Location locate(int base, const std::string& path);

// How long a call may still wait on other processes: kWaitSeconds in all, over every record lock
// and lease it meets, so that no other process, nor another user's lease, holds it longer.
inline constexpr int kWaitSeconds = 5;
class Patience {
public:
    // Sleeps a moment before another attempt, a little longer each time (at most 50 ms); false,
    // without sleeping, once the call has waited its bound.
    bool wait();

private:
    std::chrono::nanoseconds left_ = std::chrono::seconds(kWaitSeconds);
    std::chrono::microseconds pause_{500};
};

// Takes a record lock on the whole of `fd` (F_RDLCK or F_WRLCK; F_UNLCK releases it), owned by
// the open file description, so it conflicts with every other open of the file, in this process
// too. Waits while `patience` lasts for a conflicting lock to go, then throws Error saying that
// the index directory is locked by another process. Returns false, locking nothing, where the file
// system has no such locks.
bool lock_record(int fd, short type, Patience& patience);
// The same without waiting: false where another holds a conflicting lock now, or the file system
// has no such locks. Converting a lock we hold that fails leaves it as it was.
bool try_lock_record(int fd, short type);

// Opens `path` relative to `base` with `flags`, never waiting for a lease on it to be broken: a
// leased file fails at once with EWOULDBLOCK. Returns the descriptor, or -1 with errno set.
int open_unleased(int base, const char* path, int flags);
// The error of a call whose patience ran out on the lease another process holds on `path`.
Error leased(const std::string& path);

// Whether `a` and `b` are the status of one file.
inline bool same_file(const struct ::stat& a, const struct ::stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
// What identifies a file across time: its inode, owner and birth time where the file system
// keeps one, and the device it lies on. Inode numbers are reused as soon as a file is deleted, so
// an inode alone is no identity; a device number may change across a reboot (btrfs subvolumes,
// network and FUSE mounts), so it is compared only where no birth time is known.
struct Identity {
    uint64_t dev = 0;
    uint64_t ino = 0;
    uint64_t size = 0;
    uint32_t uid = 0;
    uint32_t mode = 0;  // type and permission bits; not recorded
    bool born = false;  // the birth time below is known
    int64_t birth_sec = 0;
    uint32_t birth_nsec = 0;
};
// The identity of `name` in `dir_fd` as statx gives it (`flags` as for statx: AT_SYMLINK_NOFOLLOW,
// AT_EMPTY_PATH with "" for the descriptor itself). Returns 0, or the error number.
int identify(int dir_fd, const char* name, int flags, Identity& out);
inline int identify(int fd, Identity& out) { return identify(fd, "", AT_EMPTY_PATH, out); }
// Whether the folder `now` is the one recorded: inode, owner, and birth time where the file
// system reports one now (an identity recorded without one never matches then), else the device.
bool same_folder(const Identity& recorded, const Identity& now);
// Whether the file `now`, found in a folder that lies on `folder_dev` now, is the one recorded:
// on that folder's file system, with the same inode and owner, and the same birth time where the
// file system reports one now, else the same device.
bool same_file_in(const Identity& recorded, const Identity& now, uint64_t folder_dev);

// Renames `from` to `to`, both in `dir_fd`, without replacing a file that `to` may name by now:
// EEXIST then. Returns 0 or the error number.
int rename_noreplace(int dir_fd, const char* from, const char* to);
// Renames `from` to `to`, both in `dir_fd`: over whatever `to` names where `replace` is set, else
// as rename_noreplace() does. Returns 0 or the error number.
int rename_within(int dir_fd, const char* from, const char* to, bool replace);

// Whether `name` in the directory `dir_fd` still names the file open as `fd`.
bool names_file(int dir_fd, const std::string& name, int fd);

// fsync of a directory, so that the names created or renamed in it survive a power loss. Throws
// Error on an I/O failure; does nothing for a descriptor that cannot be synced.
void sync_dir(int fd);

// A fresh name for a temporary file: ".tovrin-" then 16 hexadecimal digits, then ".tmp".
std::string temp_name();
// Whether `name` has the form that temp_name() gives.
bool is_temp_name(std::string_view name);

// The commit journal and the lock file of an index directory.
inline constexpr std::string_view kJournalName = ".tovrin-journal";
inline constexpr std::string_view kLockName = ".tovrin-lock";

// Writes all of `bytes` to `fd`, retrying short writes; throws Error with the system's
// description.
void write_all(int fd, const void* bytes, size_t n);

// The directory part of `path` ("" when it has none) and its last component.
std::pair<std::string, std::string> split(const std::string& path);

}  // namespace tovrin::fs
