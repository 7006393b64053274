// SPDX-License-Identifier: MIT
// Small POSIX helpers shared by the file writers and index directories: owned descriptors, where
// a path leads, bounded record locks, directory syncs and the names of our temporary files.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <utility>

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
};
// Throws Error with the system's description when the path cannot be followed: EACCES for a link
// that may not be followed, ELOOP for too many links, ENOENT or ENOTDIR for a missing directory.
Location locate(int base, const std::string& path);

// Takes a record lock on the whole of `fd` (F_RDLCK or F_WRLCK; F_UNLCK releases it), owned by
// the open file description, so it conflicts with every other open of the file, in this process
// too. Waits at most kLockWaitSeconds for a conflicting lock to go, then throws Error saying that
// the index directory is locked by another process. Returns false, locking nothing, where the file
// system has no such locks.
bool lock_record(int fd, short type);
// The same without waiting: false where another holds a conflicting lock now, or the file system
// has no such locks. Converting a lock we hold that fails leaves it as it was.
bool try_lock_record(int fd, short type);
inline constexpr int kLockWaitSeconds = 5;

// Whether `a` and `b` are the status of one file.
inline bool same_file(const struct ::stat& a, const struct ::stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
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
