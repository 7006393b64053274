// SPDX-License-Identifier: MIT
// Mmap over open/fstat/mmap/close.
#include "utils/mmap.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "utils/error.hpp"

namespace tovrin {

Mmap Mmap::open(const std::string& path) { return open_at(AT_FDCWD, path); }

Mmap Mmap::open_at(int dir_fd, const std::string& path) {
    if (path.find('\0') != std::string::npos)
        throw Error("file name contained an unexpected NUL byte");
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    const int fd = ::openat(dir_fd, path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw os_error(errno);
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } closer{fd};
    return map_fd(fd);
}

Mmap Mmap::map_fd(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) throw os_error(errno);
    size_t size = static_cast<size_t>(st.st_size);
    // A zero-length map is not allowed; map one byte and report length 0.
    size_t mapped = size == 0 ? 1 : size;
    void* base = ::mmap(nullptr, mapped, PROT_READ, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) throw os_error(errno);
    Mmap m;
    m.base_ = base;
    m.mapped_ = mapped;
    m.data_ = static_cast<const char*>(base);
    m.size_ = size;
    return m;
}

Mmap::Mmap(Mmap&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      base_(std::exchange(other.base_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)) {}

Mmap& Mmap::operator=(Mmap&& other) noexcept {
    if (this != &other) {
        this->~Mmap();
        new (this) Mmap(std::move(other));
    }
    return *this;
}

Mmap::~Mmap() {
    if (base_ != nullptr) ::munmap(base_, mapped_);
}

std::string join_index_path(const std::string& dir, std::string_view name) {
    std::string path = dir;
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    return path;
}

}  // namespace tovrin
