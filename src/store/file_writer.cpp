// SPDX-License-Identifier: MIT
// FileWriter and the commits that put its files in place.
#include "store/file_writer.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "error.hpp"
#include "store/index_dir.hpp"

namespace tovrin {

namespace detail {
bool force_named_temporaries = false;
}  // namespace detail

namespace {

constexpr size_t kBufferSize = 8192;
constexpr uint64_t kWritebackStep = uint64_t{16} << 20;

// The access ACL of a file, as an extended attribute.
constexpr const char* kAccessAcl = "system.posix_acl_access";

bool acls_unsupported(int err) { return err == EOPNOTSUPP || err == ENOTSUP; }

// Gives the new file `fd` the owner and group of the old one, `old`, as far as we may, and returns
// the permission bits it is to get once written: a user who is not the owner cannot give the file
// away and keeps it; where the group cannot be kept either, the group's bits go, so that our group
// gains no access the old file gave another, and the set-id bits stay only where both were kept.
mode_t keep_owner(int fd, const struct stat& old) {
    struct stat now;
    if (::fstat(fd, &now) != 0) throw os_error(errno);
    if (now.st_uid != old.st_uid || now.st_gid != old.st_gid) {
        if (::fchown(fd, old.st_uid, old.st_gid) != 0 && now.st_gid != old.st_gid)
            (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
        if (::fstat(fd, &now) != 0) throw os_error(errno);
    }
    mode_t mode = old.st_mode & 07777;
    if (now.st_gid != old.st_gid) mode &= ~mode_t{S_IRWXG};
    if (now.st_uid != old.st_uid || now.st_gid != old.st_gid) mode &= ~mode_t{S_ISUID | S_ISGID};
    return mode;
}

// What read_acl() returns where the old file's ACL could not be read: the new file then gets
// none, and loses its group's bits, which with an ACL are the most any entry of it could give.
constexpr int kAclUnknown = -1;

// Reads an access ACL with `get`, getxattr's arguments after the file; returns 0 with `acl` set,
// or the error number.
template <typename Get>
int get_acl(const Get& get, std::string& acl) {
    for (;;) {
        const ssize_t size = get(nullptr, 0);
        if (size < 0) return errno;
        acl.resize(static_cast<size_t>(size));
        const ssize_t n = get(acl.data(), acl.size());
        if (n >= 0) {
            acl.resize(static_cast<size_t>(n));
            return 0;
        }
        if (errno != ERANGE) return errno;  // ERANGE: it grew in between, read it again
    }
}

int acl_state(int err) {
    if (err == 0 || err == ENODATA) return err;
    return acls_unsupported(err) ? EOPNOTSUPP : kAclUnknown;
}

// Reads the access ACL of the old file, `file` (opened as a path only, of status `st`), named
// `name` in `dir_fd`, never through a name that may lead elsewhere by now: through the
// descriptor by way of /proc, or, without /proc, from the file opened again by name (never
// waiting on a lease) and found to be the same. Returns 0 with `acl` set, ENODATA where the file
// has none, EOPNOTSUPP where the file system keeps none, and kAclUnknown where it cannot be read.
int read_acl(int file, const struct stat& st, int dir_fd, const std::string& name,
             std::string& acl) {
    char proc[32];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", file);
    const int err =
        get_acl([&](void* buf, size_t n) { return ::getxattr(proc, kAccessAcl, buf, n); }, acl);
    if (err != ENOENT) return acl_state(err);
    const fs::Fd fd(fs::open_unleased(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW));
    struct stat now;
    if (!fd || ::fstat(fd.get(), &now) != 0 || !fs::same_file(now, st)) return kAclUnknown;
    return acl_state(get_acl(
        [&](void* buf, size_t n) { return ::fgetxattr(fd.get(), kAccessAcl, buf, n); }, acl));
}

// Gives the written file `fd` the old file's access ACL (`acl_state` 0), or takes away the one
// the folder's default ACL gave it (ENODATA, kAclUnknown), then its final permission bits `mode`,
// without the group's where the old ACL is unknown. Done after the last write, which would clear
// the set-id bits, and before the file gets its name.
void give_access(int fd, int acl_state, const std::string& acl, mode_t mode) {
    if (acl_state == 0 && ::fsetxattr(fd, kAccessAcl, acl.data(), acl.size(), 0) != 0 &&
        !acls_unsupported(errno))
        throw os_error(errno);
    if ((acl_state == ENODATA || acl_state == kAclUnknown) && ::fremovexattr(fd, kAccessAcl) != 0 &&
        errno != ENODATA && !acls_unsupported(errno))
        throw os_error(errno);
    if (acl_state == kAclUnknown) mode &= ~mode_t{S_IRWXG};
    if (::fchmod(fd, mode) == 0) return;
    // A file system with fixed modes (vfat) refuses; it is fine as long as it gives no more.
    const int err = errno;
    struct stat now;
    if (::fstat(fd, &now) != 0 || (now.st_mode & 07777 & ~mode) != 0) throw os_error(err);
}

bool anonymous_files_unsupported(int err) {
    // EISDIR: a kernel that does not know O_TMPFILE takes it for O_DIRECTORY.
    return err == EOPNOTSUPP || err == EISDIR || err == EINVAL;
}

}  // namespace

FileWriter::FileWriter(const std::string& path) : FileWriter(AT_FDCWD, path) {}

FileWriter::FileWriter(const IndexDir& dir, std::string_view name)
    : FileWriter(dir.fd(), std::string(name)) {
    index_name_ = name;
}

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
    fs::Location target = fs::locate(base, path);
    const struct stat& st = target.st;
    if (target.exists && S_ISDIR(st.st_mode)) throw os_error(EISDIR);
    if (target.exists && !S_ISREG(st.st_mode)) {
        // Devices and FIFOs cannot be replaced by rename: write them as they are. A FIFO that
        // nobody reads fails at once (ENXIO) instead of waiting for a reader.
        mode_ = Mode::kInPlace;
        fd_.reset(::openat(target.dir.fd.get(), target.name.c_str(),
                           O_WRONLY | O_TRUNC | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        if (!fd_) throw os_error(errno);
        const int flags = ::fcntl(fd_.get(), F_GETFL);
        if (flags < 0 || ::fcntl(fd_.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
            throw os_error(errno);
        return;
    }
    if (target.exists &&
        ::faccessat(target.dir.fd.get(), target.name.c_str(), W_OK, AT_EACCESS) != 0)
        throw os_error(errno);

    dir_ = std::move(target.dir);
    target_name_ = std::move(target.name);
    struct stat dir_st;
    if (::fstat(dir_.fd.get(), &dir_st) == 0) {
        dir_dev_ = dir_st.st_dev;
        dir_ino_ = dir_st.st_ino;
    }

    // A replacement is private until it has the old file's owner and mode: a named temporary
    // opened by another user in between would show them the new bytes.
    const mode_t mode = target.exists ? 0600 : 0666;
    if (!detail::force_named_temporaries)
        fd_.reset(::openat(dir_.fd.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    if (fd_) {
        // Held while we live, so no sweep removes the file once it has a name.
        ::flock(fd_.get(), LOCK_SH | LOCK_NB);
    } else {
        if (!detail::force_named_temporaries && !anonymous_files_unsupported(errno))
            throw os_error(errno);
        // A short name of our own: the target's name may already be as long as names can be.
        mode_ = Mode::kNamed;
        for (int attempt = 0; !fd_; ++attempt) {
            if (attempt == 64) throw os_error(EAGAIN);
            pending_name_ = fs::temp_name();
            fd_.reset(::openat(dir_.fd.get(), pending_name_.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
            if (!fd_) {
                const int err = errno;
                if (err == EEXIST) continue;
                pending_name_.clear();
                throw os_error(err);
            }
            // A sweep that opened the file before we locked it removes it, or is about to: then
            // take another name.
            if (::flock(fd_.get(), LOCK_SH | LOCK_NB) == 0 &&
                fs::names_file(dir_.fd.get(), pending_name_, fd_.get()))
                break;
            if (fs::names_file(dir_.fd.get(), pending_name_, fd_.get()))
                ::unlinkat(dir_.fd.get(), pending_name_.c_str(), 0);
            fd_.reset();
        }
    }
    if (target.exists) {
        // The access the old file gives, given to the new one once it is written.
        replacing_ = true;
        final_mode_ = keep_owner(fd_.get(), st);
        acl_state_ = read_acl(target.file.get(), st, dir_.fd.get(), target_name_, acl_);
    }
}

FileWriter::~FileWriter() {
    if (!pending_name_.empty() && !placed_ && !keep_pending_ &&
        fs::names_file(dir_.fd.get(), pending_name_, fd_.get()))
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
    if (replacing_) give_access(fd_.get(), acl_state_, acl_, final_mode_);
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
    if (const int err = fs::rename_within(dir_.fd.get(), pending_name_.c_str(),
                                          target_name_.c_str(), replaces_))
        throw os_error(err);
    placed_ = true;
}

journal::Entry FileWriter::journal_entry() {
    journal::Entry e;
    e.name = index_name_;
    e.target = target_name_;
    e.pending = pending_name_;
    const int at = dir_.fd.get();
    if (fs::identify(at, e.folder) != 0 || fs::identify(fd_.get(), e.waiting) != 0)
        throw os_error(errno);
    const int err = fs::identify(at, target_name_.c_str(), AT_SYMLINK_NOFOLLOW, e.replaced);
    if (err != 0 && err != ENOENT) throw os_error(err);
    // A name that holds no file now gets ours only while it still holds none.
    e.replaces = replaces_ = err == 0;
    return e;
}

void commit_files(const IndexDir& dir, std::initializer_list<FileWriter*> writers) {
    for (FileWriter* w : writers) w->finish();
    std::vector<FileWriter*> moving;
    for (FileWriter* w : writers)
        if (w->mode_ != FileWriter::Mode::kInPlace) moving.push_back(w);
    if (moving.empty()) return;

    const int base = dir.fd();
    // One writer for each directory the files go into.
    std::vector<const FileWriter*> dirs;
    for (const FileWriter* w : moving)
        if (std::none_of(dirs.begin(), dirs.end(), [&](const FileWriter* d) {
                return d->dir_dev_ == w->dir_dev_ && d->dir_ino_ == w->dir_ino_;
            }))
            dirs.push_back(w);

    const CommitLock lock(base, dir.patience());

    // A build of ours killed in the middle of its commit: finish it before ours replaces its
    // files. Another user's is theirs to finish; ours may take its place only where it replaces
    // every file that commit names, so that no later load can take a mix of the two.
    std::vector<journal::Waiting> waiting;
    const journal::Found found = journal::recover(base, true, false, waiting, dir.patience());
    const bool superseding = found.how == journal::Recovery::kForeign;
    if (superseding)
        for (const std::string& name : found.names)
            if (std::none_of(moving.begin(), moving.end(),
                             [&](const FileWriter* w) { return w->index_name_ == name; }))
                throw journal::foreign(found.writer);
    for (FileWriter* w : moving) w->link_pending();
    for (const FileWriter* w : dirs) fs::sync_dir(w->dir_.fd.get());

    // A journal of ours replaces the one superseded, and is removed when all is in place.
    const bool journaled = moving.size() > 1 || superseding;
    if (journaled) {
        std::vector<journal::Entry> entries;
        for (FileWriter* w : moving) entries.push_back(w->journal_entry());
        journal::write(base, entries);
        // From here on the journal finishes the commit should we be killed.
        for (FileWriter* w : moving) w->keep_pending_ = true;
    }
    for (FileWriter* w : moving) w->rename_into_place();
    for (const FileWriter* w : dirs) fs::sync_dir(w->dir_.fd.get());
    if (journaled) journal::remove(base);

    // Leftovers of builds killed before they had a journal, in this directory only: a folder
    // that our links lead into may hold the waiting files of another index's journal.
    if (lock.held() && dir.listable()) sweep_temporaries(base);
}

void commit_file(FileWriter& writer) {
    writer.finish();
    if (writer.mode_ == FileWriter::Mode::kInPlace) return;
    writer.link_pending();
    fs::sync_dir(writer.dir_.fd.get());
    writer.rename_into_place();
    fs::sync_dir(writer.dir_.fd.get());
}

}  // namespace tovrin
