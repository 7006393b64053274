// SPDX-License-Identifier: MIT
// The commit journal: its format, its checks and recovery.
#include "store/journal.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "store/index_names.hpp"
#include "store/mmap.hpp"

namespace tovrin::journal {

namespace {

// The fourth version records its own file and its index directory too, so that it is honoured
// only as the very file its build wrote; a journal of an earlier version lacks what the checks
// need and is refused as damaged.
constexpr std::string_view kMagic = "tovrin-journal-4";
constexpr size_t kMaxJournal = size_t{1} << 16;
constexpr size_t kMaxName = 255;

// The messages for a journal refused: "<what> (.tovrin-journal)<why>: remove it and build the
// index again", with the writer's uid where it is another user, who alone (with the folder's
// owner and root) may be able to remove it.
Error refusal(std::string_view what, std::string_view why, std::optional<uid_t> writer) {
    std::string message(what);
    if (writer && *writer != ::geteuid()) message += " by uid " + std::to_string(*writer);
    message += " (.tovrin-journal)";
    message += why;
    message += ": remove it and build the index again";
    return Error(message);
}

Error damaged(std::optional<uid_t> writer = std::nullopt) {
    return refusal("damaged journal of an interrupted index build", "", writer);
}

uint64_t fnv1a(std::string_view bytes) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ULL;
    return h;
}

void put_u32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
void put_u64(std::string& out, uint64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); }

void put_name(std::string& out, const std::string& name) {
    put_u32(out, static_cast<uint32_t>(name.size()));
    out += name;
}

void put_identity(std::string& out, const fs::Identity& id) {
    put_u64(out, id.dev);
    put_u64(out, id.ino);
    put_u64(out, id.size);
    put_u32(out, id.uid);
    put_u32(out, id.born ? 1 : 0);
    put_u64(out, static_cast<uint64_t>(id.birth_sec));
    put_u32(out, id.birth_nsec);
}

// What a journal holds: the file it was written to (size not recorded), the index directory it
// was written in, and the renames of one commit.
struct Journal {
    fs::Identity self;
    fs::Identity folder;
    std::vector<Entry> entries;
};

std::string encode(const Journal& journal) {
    const std::vector<Entry>& entries = journal.entries;
    std::string out(kMagic);
    put_identity(out, journal.self);
    put_identity(out, journal.folder);
    put_u32(out, static_cast<uint32_t>(entries.size()));
    for (const Entry& e : entries) {
        put_name(out, e.name);
        put_identity(out, e.folder);
        put_name(out, e.target);
        put_name(out, e.pending);
        put_identity(out, e.waiting);
        put_u32(out, e.replaces ? 1 : 0);
        put_identity(out, e.replaced);
    }
    put_u64(out, fnv1a(out));
    return out;
}

class Reader {
public:
    explicit Reader(std::string_view in) : in_(in) {}

    template <typename T>
    bool take(T& v) {
        if (in_.size() < sizeof v) return false;
        std::memcpy(&v, in_.data(), sizeof v);
        in_.remove_prefix(sizeof v);
        return true;
    }
    bool name(std::string& s) {
        uint32_t n;
        if (!take(n) || n > in_.size() || n > kMaxName) return false;
        s.assign(in_.substr(0, n));
        in_.remove_prefix(n);
        return true;
    }
    bool flag(bool& b) {
        uint32_t v;
        if (!take(v) || v > 1) return false;
        b = v == 1;
        return true;
    }
    bool identity(fs::Identity& id) {
        uint64_t sec;
        if (!take(id.dev) || !take(id.ino) || !take(id.size) || !take(id.uid) || !flag(id.born) ||
            !take(sec) || !take(id.birth_nsec))
            return false;
        id.birth_sec = static_cast<int64_t>(sec);
        return true;
    }
    bool done() const { return in_.empty(); }

private:
    std::string_view in_;
};

std::optional<Journal> decode(std::string_view in) {
    if (in.size() < kMagic.size() + 4 + 8 || !in.starts_with(kMagic)) return std::nullopt;
    uint64_t sum;
    std::memcpy(&sum, in.data() + in.size() - 8, 8);
    in.remove_suffix(8);
    if (fnv1a(in) != sum) return std::nullopt;
    in.remove_prefix(kMagic.size());
    Reader r(in);
    Journal journal;
    uint32_t count;
    if (!r.identity(journal.self) || !r.identity(journal.folder) || !r.take(count))
        return std::nullopt;
    std::vector<Entry>& entries = journal.entries;
    for (uint32_t i = 0; i < count; ++i) {
        Entry e;
        if (!r.name(e.name) || !r.identity(e.folder) || !r.name(e.target) || !r.name(e.pending) ||
            !r.identity(e.waiting) || !r.flag(e.replaces) || !r.identity(e.replaced))
            return std::nullopt;
        entries.push_back(std::move(e));
    }
    if (!r.done()) return std::nullopt;
    return journal;
}

// The journal's entries, and its writer in `owner`; absent when there is no journal. Anything but
// the very file a build of ours wrote as this directory's journal is damaged: a link, a
// directory, a FIFO, a file that someone besides its owner could have written (a second link, as
// a hard link of another user's writable file would be; a write bit for group or others), and a
// file that does not record itself and this directory (a copy of a journal, a journal moved from
// another directory, other bytes its owner wrote that someone renamed to the journal's name).
std::optional<std::vector<Entry>> read_journal(int dir_fd, uid_t& owner, fs::Patience& patience) {
    FoundFile file;
    const int err = FoundFile::look_up(dir_fd, std::string(fs::kJournalName), O_NOFOLLOW, file);
    if (err == ENOENT) return std::nullopt;
    if (err != 0) throw damaged();
    const struct stat& st = file.status();
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
        static_cast<uint64_t>(st.st_size) > kMaxJournal)
        throw damaged(st.st_uid);
    const fs::Fd fd = file.open(O_RDONLY, patience);
    if (!fd) throw damaged(st.st_uid);
    owner = st.st_uid;
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            ::pread(fd.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw damaged(owner);
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    auto journal = decode(std::string_view(bytes).substr(0, done));
    fs::Identity self, folder;
    if (!journal || fs::identify(fd.get(), self) != 0 || fs::identify(dir_fd, folder) != 0 ||
        !fs::same_folder(journal->folder, folder) ||
        !fs::same_file_in(journal->self, self, folder.dev))
        throw damaged(owner);
    return std::move(journal->entries);
}

bool one_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

bool same_identity(const fs::Identity& a, const fs::Identity& b) {
    return a.dev == b.dev && a.ino == b.ino;
}

// Whether `entries` could come from one commit of `writer`'s: files of one index kind, each once,
// each with a waiting file of its own under our temporary name, owned by the writer (or, for
// root, by the owner of the file it replaces), and no two renames onto one name.
bool one_commit(const std::vector<Entry>& entries, uid_t writer) {
    if (entries.empty()) return false;
    auto of = [&](const auto& kind) {
        return std::all_of(entries.begin(), entries.end(), [&](const Entry& e) {
            return std::find(kind.begin(), kind.end(), e.name) != kind.end();
        });
    };
    if (!of(index_names::kPrefix) && !of(index_names::kQGram)) return false;
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        if (!fs::is_temp_name(e.pending) || !one_name(e.target) || e.target == e.pending)
            return false;
        // A build gives its new files its own user, except that root's keeps the owner of the
        // file replaced.
        if (e.waiting.uid != writer &&
            (writer != 0 || !e.replaces || e.waiting.uid != e.replaced.uid))
            return false;
        for (size_t j = 0; j < i; ++j) {
            const Entry& o = entries[j];
            if (o.name == e.name || o.pending == e.pending || same_identity(o.waiting, e.waiting) ||
                (same_identity(o.folder, e.folder) && o.target == e.target))
                return false;
        }
    }
    return true;
}

bool cannot_write(int err) { return err == EROFS || err == EACCES || err == EPERM; }

// Whether `user` belongs to `group`. A file that `user` owns in a directory without the set-group
// -id bit shows it: its group is its creator's or one its owner chose, and either takes
// membership. Otherwise the user database says.
bool member(uid_t user, gid_t group, const struct stat& owned, const struct stat& dir) {
    if ((dir.st_mode & S_ISGID) == 0 && owned.st_gid == group) return true;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw, *found = nullptr;
    if (::getpwuid_r(user, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
        return false;
    if (pw.pw_gid == group) return true;
    std::vector<gid_t> groups(64);
    int n = static_cast<int>(groups.size());
    while (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) {
        if (n <= static_cast<int>(groups.size())) return false;
        groups.resize(static_cast<size_t>(n));
    }
    return std::find(groups.begin(), groups.begin() + n, group) != groups.begin() + n;
}

// Whether `writer` (not root) could itself have renamed its file `owned` over a file owned by
// `replaced_owner` (none: no file) in the directory `dir`, by the kernel's rules: write and
// search permission there through the class of the directory's mode that applies to it, and in
// a sticky directory ownership of the file replaced or of the directory. Access control lists
// are not read, so a right that only one of them gives is not seen: such a journal is refused,
// never wrongly honoured.
bool could_rename(uid_t writer, const struct stat& owned, const struct stat& dir,
                  std::optional<uid_t> replaced_owner) {
    mode_t need = S_IWOTH | S_IXOTH;
    if (dir.st_uid == writer)
        need = S_IWUSR | S_IXUSR;
    else if (member(writer, dir.st_gid, owned, dir))
        need = S_IWGRP | S_IXGRP;
    if ((dir.st_mode & need) != need) return false;
    if ((dir.st_mode & S_ISVTX) == 0 || dir.st_uid == writer) return true;
    return !replaced_owner || *replaced_owner == writer;
}

// An entry as it stands now, checked against the journal.
struct Checked {
    fs::Dir dir;           // the recorded folder, opened and checked
    uint64_t dir_dev = 0;  // its device now
    bool waiting = false;  // the new file is still under its temporary name
    fs::Identity file;     // the new file now, waiting or renamed
};

// Checks that the entry `e` of `writer`'s journal still stands as the build left it: the index
// name leads, as the kernel follows its links for us now, to the recorded name in the recorded
// folder, which is opened and checked on its descriptor; there, either the waiting file is the
// recorded one and the name holds the recorded file replaced (or nothing), or the rename was
// made, the temporary name is gone and the name is the waiting file. Throws changed() otherwise.
Checked check(int dir_fd, const Entry& e, uid_t writer) {
    Checked c;
    fs::Location loc;
    try {
        loc = fs::locate(dir_fd, e.name);
    } catch (const Error&) {
        throw changed(writer);
    }
    fs::Identity folder;
    if (loc.name != e.target || fs::identify(loc.dir.fd.get(), folder) != 0 ||
        !fs::same_folder(e.folder, folder))
        throw changed(writer);
    c.dir = std::move(loc.dir);
    c.dir_dev = folder.dev;
    const int at = c.dir.fd.get();
    fs::Identity pending, named;
    const int pending_err = fs::identify(at, e.pending.c_str(), AT_SYMLINK_NOFOLLOW, pending);
    const int named_err = fs::identify(at, e.target.c_str(), AT_SYMLINK_NOFOLLOW, named);
    auto is_waiting_file = [&](const fs::Identity& now) {
        return S_ISREG(now.mode) && now.size == e.waiting.size &&
               fs::same_file_in(e.waiting, now, c.dir_dev);
    };
    if (pending_err == 0) {
        const bool replaced_there = e.replaces ? named_err == 0 && S_ISREG(named.mode) &&
                                                     fs::same_file_in(e.replaced, named, c.dir_dev)
                                               : named_err == ENOENT;
        if (!is_waiting_file(pending) || !replaced_there) throw changed(writer);
        c.waiting = true;
        c.file = pending;
        return c;
    }
    // Renamed before the kill: only the waiting file under the name finishes the commit.
    if (pending_err != ENOENT || named_err != 0 || !is_waiting_file(named)) throw changed(writer);
    c.file = named;
    return c;
}

// Whether another user, `writer`, could have made the rename of `e` in the checked folder `c`.
bool writer_could_rename(uid_t writer, const Entry& e, const Checked& c) {
    struct stat dir, owned;
    const int at = c.dir.fd.get();
    const std::string& file = c.waiting ? e.pending : e.target;
    if (::fstat(at, &dir) != 0 || ::fstatat(at, file.c_str(), &owned, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    std::optional<uid_t> replaced_owner;
    if (e.replaces) replaced_owner = e.replaced.uid;
    return could_rename(writer, owned, dir, replaced_owner);
}

Waiting to_read(const Entry& e, Checked& c) {
    return {e.name, std::move(c.dir.fd), c.dir_dev, c.waiting ? e.pending : e.target, e.waiting};
}

}  // namespace

void write(int dir_fd, const std::vector<Entry>& entries) {
    std::string temp;
    fs::Fd fd;
    while (!fd) {
        temp = fs::temp_name();
        fd.reset(::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (!fd && errno != EEXIST) throw os_error(errno);
    }
    try {
        // Readers of other users read it through; nobody else may write it.
        if (::fchmod(fd.get(), 0644) != 0) throw os_error(errno);
        // It records the file it is written to, and the directory: a copy, or other bytes given
        // its name, is not this file.
        Journal journal{{}, {}, entries};
        if (fs::identify(fd.get(), journal.self) != 0 || fs::identify(dir_fd, journal.folder) != 0)
            throw os_error(errno);
        journal.self.size = 0;
        const std::string bytes = encode(journal);
        fs::write_all(fd.get(), bytes.data(), bytes.size());
        if (::fdatasync(fd.get()) != 0) throw os_error(errno);
        fd.reset();
        if (::renameat(dir_fd, temp.c_str(), dir_fd, std::string(fs::kJournalName).c_str()) != 0)
            throw os_error(errno);
    } catch (...) {
        ::unlinkat(dir_fd, temp.c_str(), 0);
        throw;
    }
    fs::sync_dir(dir_fd);
}

void remove(int dir_fd) {
    if (::unlinkat(dir_fd, std::string(fs::kJournalName).c_str(), 0) != 0 && errno != ENOENT)
        throw os_error(errno);
    fs::sync_dir(dir_fd);
}

Found recover(int dir_fd, bool act, bool read_through, std::vector<Waiting>& waiting,
              fs::Patience& patience) {
    Found found;
    const auto entries = read_journal(dir_fd, found.writer, patience);
    if (!entries) return found;
    const uid_t writer = found.writer;
    if (!one_commit(*entries, writer)) throw damaged(writer);
    const bool ours = writer == ::geteuid();
    // Every entry is checked before anything is acted on.
    std::vector<Checked> checked;
    for (const Entry& e : *entries) {
        checked.push_back(check(dir_fd, e, writer));
        for (size_t i = 0; i + 1 < checked.size(); ++i)
            if (same_identity(checked[i].file, checked.back().file)) throw damaged(writer);
        // Our own renames the kernel judges when we make them; another's we only read
        // through, so we judge them here.
        if (!ours && writer != 0 && !writer_could_rename(writer, e, checked.back()))
            throw damaged(writer);
        found.names.push_back(e.name);
    }
    auto read_all = [&](Recovery how) {
        for (size_t i = 0; i < entries->size(); ++i)
            waiting.push_back(to_read((*entries)[i], checked[i]));
        found.how = how;
        return found;
    };
    if (!ours || !act) return read_all(ours ? Recovery::kReadThrough : Recovery::kForeign);
    for (size_t i = 0; i < entries->size(); ++i) {
        if (!checked[i].waiting) continue;
        const Entry& e = (*entries)[i];
        // The last moment: the entry must still stand as it did, in the folder checked now.
        checked[i] = check(dir_fd, e, writer);
        if (!checked[i].waiting) continue;
        const int err = fs::rename_within(checked[i].dir.fd.get(), e.pending.c_str(),
                                          e.target.c_str(), e.replaces);
        if (err == 0) {
            checked[i].waiting = false;
            continue;
        }
        if (!read_through || !cannot_write(err)) throw os_error(err);
        return read_all(Recovery::kReadThrough);
    }
    // Each directory the files went into, synced once.
    std::vector<struct stat> synced;
    for (const Checked& c : checked) {
        struct stat dir;
        const bool known = ::fstat(c.dir.fd.get(), &dir) == 0;
        if (known && std::any_of(synced.begin(), synced.end(),
                                 [&](const struct stat& d) { return fs::same_file(d, dir); }))
            continue;
        fs::sync_dir(c.dir.fd.get());
        if (known) synced.push_back(dir);
    }
    try {
        remove(dir_fd);
    } catch (const Error&) {
        // Finished all the same: a later check of the journal finds every file renamed.
    }
    found.how = Recovery::kFinished;
    return found;
}

Error foreign(uid_t writer) {
    return Error("an interrupted index build of another user (uid " + std::to_string(writer) +
                 ") left its journal (.tovrin-journal), naming files this build does not "
                 "replace: that user's next load or build of the index finishes it");
}

Error changed(uid_t writer) {
    return refusal("journal of an interrupted index build",
                   " whose folder changed since that build", writer);
}

}  // namespace tovrin::journal
