// SPDX-License-Identifier: MIT
// Read-only memory maps of whole files, and copying small files of fixed-size records into arrays.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin {

// A whole file mapped shared and read-only from offset 0. The descriptor is closed as soon as the
// map exists. An empty file gives an empty map. A FIFO, a directory or anything else that cannot
// be mapped fails with the system's description ("No such device (os error 19)"); opening never
// waits for a FIFO's writer.
class Mmap {
public:
    // Throws Error (the system's description of the failure) when the file cannot be opened, sized
    // or mapped; a path holding a NUL byte is refused before anything is opened.
    static Mmap open(const std::string& path);
    // The same for `path` relative to the directory descriptor `dir_fd` (or AT_FDCWD).
    static Mmap open_at(int dir_fd, const std::string& path);
    // The same for the open descriptor `fd`, which stays open.
    static Mmap map_fd(int fd);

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
