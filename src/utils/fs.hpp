// SPDX-License-Identifier: MIT
// Small POSIX helpers shared by the file writers and index directories: owned descriptors,
// advisory locks, directory syncs and the names of our temporary files.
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
// itself). `lockable` tells whether it could be opened for reading, which locking, listing and
// syncing need; otherwise it is opened as a path only, enough to create and rename files in it.
// `fd` is empty when both fail, with `err` set to the error of the second attempt.
struct Dir {
    Fd fd;
    bool lockable = false;
    int err = 0;
};
Dir open_dir(int base, const std::string& path);

// flock(2), retried on EINTR. Returns false, with errno set, when it fails.
bool lock(int fd, int operation);

// fsync of a directory, so that the names created or renamed in it survive a power loss. Throws
// Error on an I/O failure; does nothing for a descriptor that cannot be synced.
void sync_dir(int fd);

// A fresh name for a temporary file: ".tovrin-" then 16 hexadecimal digits, then ".tmp".
std::string temp_name();
// Whether `name` has the form that temp_name() gives.
bool is_temp_name(std::string_view name);

// Where an interrupted commit of several files records what it was putting in place.
inline constexpr std::string_view kJournalName = ".tovrin-journal";

// Follows the symbolic links at the end of `path` (relative to `base`) as opening it would, at
// most 40 of them. Returns the path of the file it ends at, relative to `base` unless a link held
// an absolute path. `err` is 0, with `st` filled, when that file exists, else the error of looking
// it up: ENOENT for a file still to be created, ELOOP for too many links.
std::string resolve(int base, std::string path, struct ::stat& st, int& err);

// Writes all of `bytes` to `fd`, retrying short writes; throws Error with the system's
// description.
void write_all(int fd, const void* bytes, size_t n);

// The directory part of `path` ("" when it has none) and its last component.
std::pair<std::string, std::string> split(const std::string& path);

}  // namespace tovrin::fs
