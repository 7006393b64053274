// SPDX-License-Identifier: MIT
// FileWriter and the commits that put its files in place.
#include "utils/file_writer.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "utils/error.hpp"
#include "utils/index_dir.hpp"

namespace tovrin {

namespace detail {
bool force_named_temporaries = false;
}  // namespace detail

namespace {

constexpr size_t kBufferSize = 8192;
constexpr uint64_t kWritebackStep = uint64_t{16} << 20;

bool anonymous_files_unsupported(int err) {
    // EISDIR: a kernel that does not know O_TMPFILE takes it for O_DIRECTORY.
    return err == EOPNOTSUPP || err == EISDIR || err == EINVAL;
}

}  // namespace

FileWriter::FileWriter(const std::string& path) : FileWriter(AT_FDCWD, path) {}

FileWriter::FileWriter(const IndexDir& dir, std::string_view name)
    : FileWriter(dir.fd(), std::string(name)) {}

FileWriter::FileWriter(int base, const std::string& path) : buf_(kBufferSize) {
    if (path.find('\0') != std::string::npos)
        throw Error("file name contained an unexpected NUL byte");
    if (path.empty()) throw os_error(ENOENT);
    if (path.back() == '/') {
        // Creating such a path fails; let the system say why (EISDIR, ENOTDIR or ENOENT).
        const int fd = ::openat(base, path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        const int err = fd < 0 ? errno : EISDIR;
        if (fd >= 0) ::close(fd);
        throw os_error(err);
    }
    struct stat st;
    int err;
    const std::string resolved = fs::resolve(base, path, st, err);
    if (err != 0 && err != ENOENT) throw os_error(err);
    const bool exists = err == 0;
    if (exists && S_ISDIR(st.st_mode)) throw os_error(EISDIR);
    if (exists && !S_ISREG(st.st_mode)) {
        // Devices and FIFOs cannot be replaced by rename: write them as they are.
        mode_ = Mode::kInPlace;
        fd_.reset(::openat(base, resolved.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
        if (!fd_) throw os_error(errno);
        return;
    }
    if (exists && ::faccessat(base, resolved.c_str(), W_OK, AT_EACCESS) != 0) throw os_error(errno);

    auto [dir_path, name] = fs::split(resolved);
    dir_path_ = std::move(dir_path);
    target_name_ = std::move(name);
    dir_ = fs::open_dir(base, dir_path_);
    if (!dir_.fd) throw os_error(dir_.err);
    struct stat dir_st;
    if (::fstat(dir_.fd.get(), &dir_st) == 0) {
        dir_dev_ = dir_st.st_dev;
        dir_ino_ = dir_st.st_ino;
    }

    if (!detail::force_named_temporaries)
        fd_.reset(::openat(dir_.fd.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (!fd_) {
        if (!detail::force_named_temporaries && !anonymous_files_unsupported(errno))
            throw os_error(errno);
        // A short name of our own: the target's name may already be as long as names can be.
        // Created under the directory's shared lock, so a sweep (which takes it exclusively)
        // never sees the file before we hold our lock on it.
        mode_ = Mode::kNamed;
        const bool locked = dir_.lockable && fs::lock(dir_.fd.get(), LOCK_SH);
        while (!fd_) {
            pending_name_ = fs::temp_name();
            fd_.reset(::openat(dir_.fd.get(), pending_name_.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
            if (!fd_ && errno != EEXIST) {
                const int e = errno;
                pending_name_.clear();
                if (locked) fs::lock(dir_.fd.get(), LOCK_UN);
                throw os_error(e);
            }
        }
        fs::lock(fd_.get(), LOCK_SH);
        if (locked) fs::lock(dir_.fd.get(), LOCK_UN);
    } else {
        // Held while we live, so no sweep removes the file once it has a name.
        fs::lock(fd_.get(), LOCK_SH);
    }
    if (exists) {
        // What truncating the old file would have kept. chown may fail for a user who is not
        // the owner; the file is then theirs, as a newly created one would be.
        if (st.st_uid != ::geteuid() || st.st_gid != ::getegid())
            (void)::fchown(fd_.get(), st.st_uid, st.st_gid);
        (void)::fchmod(fd_.get(), st.st_mode & 07777);
    }
}

FileWriter::~FileWriter() {
    if (!pending_name_.empty() && !placed_ && !keep_pending_)
        ::unlinkat(dir_.fd.get(), pending_name_.c_str(), 0);
}

void FileWriter::write_through(const char* p, size_t n) {
    fs::write_all(fd_.get(), p, n);
    written_ += n;
    if (mode_ != Mode::kInPlace && written_ - started_ >= kWritebackStep) {
        // Start writing back what we have so far, so the sync in finish() has little left to
        // wait for. Only a hint: errors surface at that sync.
        ::sync_file_range(fd_.get(), static_cast<off_t>(started_),
                          static_cast<off_t>(written_ - started_), SYNC_FILE_RANGE_WRITE);
        started_ = written_;
    }
}

void FileWriter::drain() {
    write_through(buf_.data(), used_);
    used_ = 0;
}

void FileWriter::write(const void* bytes, size_t n) {
    const char* p = static_cast<const char*>(bytes);
    if (used_ + n > buf_.size()) {
        drain();
        if (n >= buf_.size()) return write_through(p, n);  // large pieces go straight through
    }
    std::memcpy(buf_.data() + used_, p, n);
    used_ += n;
}

void FileWriter::write_repeated(char byte, uint64_t n) {
    while (n > 0) {
        if (used_ == buf_.size()) drain();
        const size_t k = static_cast<size_t>(std::min<uint64_t>(n, buf_.size() - used_));
        std::memset(buf_.data() + used_, byte, k);
        used_ += k;
        n -= k;
    }
}

void FileWriter::finish() {
    if (finished_) return;
    drain();
    // Synced before it can take the target's place, as durable stores do.
    if (mode_ != Mode::kInPlace && ::fdatasync(fd_.get()) != 0) throw os_error(errno);
    finished_ = true;
}

void FileWriter::link_pending() {
    if (mode_ != Mode::kAnonymous || !pending_name_.empty()) return;
    const std::string proc = "/proc/self/fd/" + std::to_string(fd_.get());
    for (;;) {
        std::string name = fs::temp_name();
        if (::linkat(AT_FDCWD, proc.c_str(), dir_.fd.get(), name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            pending_name_ = std::move(name);
            return;
        }
        int err = errno;
        if (err == EEXIST) continue;
        // Without /proc, naming a descriptor directly needs CAP_DAC_READ_SEARCH.
        if (err == ENOENT &&
            ::linkat(fd_.get(), "", dir_.fd.get(), name.c_str(), AT_EMPTY_PATH) == 0) {
            pending_name_ = std::move(name);
            return;
        }
        throw os_error(err);
    }
}

void FileWriter::rename_into_place() {
    if (::renameat(dir_.fd.get(), pending_name_.c_str(), dir_.fd.get(), target_name_.c_str()) != 0)
        throw os_error(errno);
    placed_ = true;
}

void commit_files(const IndexDir& dir, std::initializer_list<FileWriter*> writers) {
    for (FileWriter* w : writers) w->finish();
    std::vector<FileWriter*> moving;
    for (FileWriter* w : writers)
        if (w->mode_ != FileWriter::Mode::kInPlace) moving.push_back(w);
    if (moving.empty()) return;

    const int base = dir.fd();
    struct stat base_st{};
    ::fstat(base, &base_st);
    // One writer for each directory the files go into.
    std::vector<const FileWriter*> dirs;
    for (const FileWriter* w : moving)
        if (std::none_of(dirs.begin(), dirs.end(), [&](const FileWriter* d) {
                return d->dir_dev_ == w->dir_dev_ && d->dir_ino_ == w->dir_ino_;
            }))
            dirs.push_back(w);

    const bool locked = dir.lockable() && fs::lock(base, LOCK_EX);
    struct Unlock {
        int fd;
        bool on;
        ~Unlock() {
            if (on) ::flock(fd, LOCK_UN);
        }
    } unlock{base, locked};

    if (locked) {
        // A build killed in the middle of its commit: finish it before ours replaces its files.
        std::vector<PendingRename> waiting;
        journal::recover(base, waiting);
    }
    for (FileWriter* w : moving) w->link_pending();
    for (const FileWriter* w : dirs) fs::sync_dir(w->dir_.fd.get());

    const bool journaled = moving.size() > 1;
    if (journaled) {
        std::vector<PendingRename> renames;
        for (const FileWriter* w : moving)
            renames.push_back({join_index_path(w->dir_path_, w->pending_name_),
                               join_index_path(w->dir_path_, w->target_name_)});
        journal::write(base, renames);
        // From here on the journal finishes the commit should we be killed.
        for (FileWriter* w : moving) w->keep_pending_ = true;
    }
    for (FileWriter* w : moving) w->rename_into_place();
    for (const FileWriter* w : dirs) fs::sync_dir(w->dir_.fd.get());
    if (journaled) journal::remove(base);

    // Leftovers of builds killed before they had a journal.
    for (const FileWriter* w : dirs) {
        if (locked && w->dir_dev_ == base_st.st_dev && w->dir_ino_ == base_st.st_ino)
            sweep_temporaries(base);
        else
            tidy_directory(w->dir_.fd.get(), w->dir_.lockable);
    }
}

void commit_file(FileWriter& writer) {
    writer.finish();
    if (writer.mode_ == FileWriter::Mode::kInPlace) return;
    writer.link_pending();
    fs::sync_dir(writer.dir_.fd.get());
    writer.rename_into_place();
    fs::sync_dir(writer.dir_.fd.get());
    tidy_directory(writer.dir_.fd.get(), writer.dir_.lockable);
}

}  // namespace tovrin
