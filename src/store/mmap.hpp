// SPDX-License-Identifier: MIT
// Read-only memory maps of whole files, and copying small files of fixed-size records into arrays.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/fs.hpp"

namespace tovrin {

// A file found by name and opened as a path only (O_PATH), with its status: a load learns what a
// file is before anything opens it for reading, so it never runs a device's or a FIFO's open.
class FoundFile {
public:
    // Finds `path` relative to `dir_fd` (or AT_FDCWD), following links as opening it would unless
    // `flags` holds O_NOFOLLOW. Throws Error with the system's description when it cannot (ENOENT
    // for a missing file); a path holding a NUL byte is refused before anything is opened.
    static FoundFile find(int dir_fd, const std::string& path, int flags = 0);
    // The same, returning the error number (0 when found) instead of throwing.
    static int look_up(int dir_fd, const std::string& path, int flags, FoundFile& out);

    const struct ::stat& status() const { return st_; }
    // The descriptor it was found as, opened as a path only.
    int fd() const { return fd_.get(); }

    // Opens that very file, whatever its name leads to by now, with `access` (O_RDONLY, O_RDWR);
    // for a regular file only, which status() shows. Never waits for a lease on it to be broken:
    // a leased file fails at once with EWOULDBLOCK. Empty on failure, with errno set.
    fs::Fd open(int access) const;
    // The same, trying a leased file again while `patience` lasts, then throwing fs::leased()
    // with the path it was found by.
    fs::Fd open(int access, fs::Patience& patience) const;

private:
    fs::Fd fd_;
    struct ::stat st_{};
    int dir_fd_ = AT_FDCWD;  // where `path_` was found, for opening it again without /proc
    std::string path_;
    int flags_ = 0;
};

// A whole file mapped shared and read-only from offset 0. The descriptor is closed as soon as the
// map exists. An empty file gives an empty map. Only a regular file is opened for reading: a
// FIFO, a device, a socket or a directory fails with the system's description of what mapping it
// would give ("No such device (os error 19)") without being opened.
class Mmap {
public:
    // Throws Error (the system's description of the failure) when the file cannot be found, read
    // or mapped, or stays leased by another process while `patience` lasts; a path holding a NUL
    // byte is refused before anything is opened.
    static Mmap open(const std::string& path, fs::Patience& patience);
    // Maps `file`, as many bytes as its status() gives (the size its caller checked): opens that
    // very file for reading, never whatever its name leads to by now. Throws Error with the
    // system's description when it may not be read or mapped, or is not a regular file, and
    // fs::leased() when it stays leased while `patience` lasts.
    static Mmap map_found(const FoundFile& file, fs::Patience& patience);

    Mmap() = default;
    Mmap(Mmap&& other) noexcept;
    Mmap& operator=(Mmap&& other) noexcept;
    Mmap(const Mmap&) = delete;
    Mmap& operator=(const Mmap&) = delete;
    ~Mmap();

    const char* data() const { return data_; }
    size_t size() const { return size_; }
    std::string_view view() const { return {data_, size_}; }

private:
    const char* data_ = nullptr;
    size_t size_ = 0;
    void* base_ = nullptr;  // what munmap takes; also set for the one-byte map of an empty file
    size_t mapped_ = 0;
};

using SharedMmap = std::shared_ptr<const Mmap>;

// Path of an index file: `dir` joined with `name`, a "/" between them unless `dir` is empty or
// already ends in "/".
std::string join_index_path(const std::string& dir, std::string_view name);

}  // namespace tovrin
