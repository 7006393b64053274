// SPDX-License-Identifier: MIT
// FileWriter and commit_files.
#include "utils/file_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "utils/error.hpp"

namespace tovrin {

namespace {

constexpr size_t kBufferSize = 8192;

std::string temp_name_for(const std::string& target) {
    static std::atomic<uint64_t> counter{0};
    return target + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

}  // namespace

FileWriter::FileWriter(std::string target) : target_(std::move(target)), buf_(kBufferSize) {
    if (target_.find('\0') != std::string::npos)
        throw Error("file name contained an unexpected NUL byte");
    temp_ = temp_name_for(target_);
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0) throw os_error(errno);
}

FileWriter::~FileWriter() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(temp_.c_str());
}

void FileWriter::drain() {
    size_t done = 0;
    while (done < used_) {
        ssize_t n = ::write(fd_, buf_.data() + done, used_ - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw os_error(errno);
        }
        done += static_cast<size_t>(n);
    }
    used_ = 0;
}

void FileWriter::write(const void* bytes, size_t n) {
    const char* p = static_cast<const char*>(bytes);
    if (used_ + n > buf_.size()) {
        drain();
        if (n >= buf_.size()) {
            // Large pieces go straight to the file.
            size_t done = 0;
            while (done < n) {
                ssize_t w = ::write(fd_, p + done, n - done);
                if (w < 0) {
                    if (errno == EINTR) continue;
                    throw os_error(errno);
                }
                done += static_cast<size_t>(w);
            }
            return;
        }
    }
    std::memcpy(buf_.data() + used_, p, n);
    used_ += n;
}

void FileWriter::finish() {
    if (fd_ < 0) return;
    drain();
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw os_error(errno);
}

void commit_files(std::initializer_list<FileWriter*> writers) {
    for (FileWriter* w : writers) w->finish();
    for (FileWriter* w : writers) {
        if (::rename(w->temp_.c_str(), w->target_.c_str()) != 0) throw os_error(errno);
        w->committed_ = true;
    }
}

}  // namespace tovrin
