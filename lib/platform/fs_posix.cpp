#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/random.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <random>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/ordered_work.h"
#include "lib/platform/fs.h"
#include "lib/platform/io_posix.h"

#if defined(SYS_openat2) && __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#define CHECKS_HAVE_OPENAT2 1
#endif

namespace lib::platform::fs {

namespace {

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// 5 s and 250000000 ns give 5.25. A double has about 16 digits, so present-day times are exact to
// a fraction of a microsecond, not to the nanosecond; the copy functions pass the timespec itself
// on instead.
double seconds(const struct timespec& ts) {
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void fill(const struct stat& st, FileStatus& out) {
    out.st_size = static_cast<std::int64_t>(st.st_size);
    out.st_mode = static_cast<std::uint32_t>(st.st_mode);
    out.st_uid = static_cast<std::int64_t>(st.st_uid);
    out.st_gid = static_cast<std::int64_t>(st.st_gid);
    out.atime = seconds(st.st_atim);
    out.mtime = seconds(st.st_mtim);
    out.ctime = seconds(st.st_ctim);
    out.st_dev = static_cast<std::uint64_t>(st.st_dev);
    out.st_ino = static_cast<std::uint64_t>(st.st_ino);
    out.st_nlink = static_cast<std::uint64_t>(st.st_nlink);
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes and reports the error of close (a delayed write error).
    SysResult<void> close() {
        int fd = fd_;
        fd_ = -1;
        if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return sys_fail(errno);
        return {};
    }

private:
    int fd_;
};

using io::write_all;

// Extended attributes: copied where the file systems allow it; a refusal of
// one attribute is not a failure of the copy.
void copy_xattrs(int in, int out) {
    // A size of 0 asks just for the length needed. The list can change before the second call, so
    // the length that call returns is the one the loop goes by.
    ssize_t n = ::flistxattr(in, nullptr, 0);
    if (n <= 0) return;
    std::vector<char> names(static_cast<std::size_t>(n));
    n = ::flistxattr(in, names.data(), names.size());
    if (n <= 0) return;
    std::vector<char> value;
    for (std::size_t i = 0; i < static_cast<std::size_t>(n);) {
        const char* name = names.data() + i;
        // The names lie one after the other, each with its NUL: after "user.a" at 0 the next one
        // starts at 0 + 6 + 1 = 7. The index moves on before the tests below, so that a skipped
        // attribute cannot be met again.
        i += std::strlen(name) + 1;
        ssize_t len = ::fgetxattr(in, name, nullptr, 0);
        if (len < 0) continue;
        // One byte more than the value needs. For an empty value the size would otherwise be 0,
        // and fgetxattr would take that as another question for the length.
        value.resize(static_cast<std::size_t>(len) + 1);
        len = ::fgetxattr(in, name, value.data(), value.size());
        if (len < 0) continue;
        (void)::fsetxattr(out, name, value.data(), static_cast<std::size_t>(len), 0);
    }
}

SysResult<void> copy_content(int in, int out) {
    // copy_file_range lets the kernel copy (or share extents); fall back to
    // plain reads and writes where it is not supported.
    for (;;) {
        ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (n == 0) return {};
        if (n > 0) continue;
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EPERM ||
            errno == EBADF)
            break;
        return sys_fail(errno);
    }
    std::vector<char> buf(1 << 17);
    for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n == 0) return {};
        if (n < 0) {
            if (errno == EINTR) continue;
            return sys_fail(errno);
        }
        if (auto w = write_all(out, buf.data(), static_cast<std::size_t>(n)); !w) return w;
    }
}

SysResult<void> remove_contents(int dirfd) {
    int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return sys_fail(errno);
    DIR* d = ::fdopendir(dup);
    if (!d) {
        int e = errno;
        ::close(dup);
        return sys_fail(e);
    }
    struct Entry {
        std::string name;
        bool maybe_dir;
    };
    std::vector<Entry> entries;
    errno = 0;
    while (struct dirent* de = ::readdir(d)) {
        const char* n = de->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
        entries.push_back({n, de->d_type == DT_DIR || de->d_type == DT_UNKNOWN});
        errno = 0;
    }
    int read_err = errno;
    ::closedir(d);
    if (read_err) return sys_fail(read_err);
    for (const Entry& en : entries) {
        if (en.maybe_dir) {
            // O_NOFOLLOW: a link swapped in for the directory is removed, not
            // entered.
            int sub = ::openat(dirfd, en.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) {
                Fd guard(sub);
                if (auto r = remove_contents(sub); !r) return r;
                (void)guard.close();
                if (::unlinkat(dirfd, en.name.c_str(), AT_REMOVEDIR) != 0) return sys_fail(errno);
                continue;
            }
            if (errno != ENOTDIR && errno != ELOOP) return sys_fail(errno);
        }
        if (::unlinkat(dirfd, en.name.c_str(), 0) != 0) return sys_fail(errno);
    }
    return {};
}

}  // namespace

SysResult<FileStatus> query_status(const std::string& path, bool follow) {
    if (has_nul(path)) return sys_fail(SysError::kNul);
    struct stat st;
    int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return sys_fail(errno);
    FileStatus out;
    fill(st, out);
    return out;
}

namespace {

// A listed name as the entry, with the kind the listing tells; false for
// "." and "..".
bool take_listed(const struct dirent* de, DirEntry& entry) {
    const char* n = de->d_name;
    // Just the two exact names are dropped: ".git" and "..a" differ at the second or third
    // character and are kept. On false the entry still holds the previous name and kind.
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) return false;
    switch (de->d_type) {
        case DT_DIR:
            entry.kind = Kind::Dir;
            break;
        case DT_LNK:
            entry.kind = Kind::Link;
            break;
        case DT_UNKNOWN:
            entry.kind = Kind::Unknown;
            break;
        default:
            entry.kind = Kind::Other;
            break;
    }
    // A view into the dirent, which the next readdir on the same stream may overwrite. Whoever
    // needs the name longer must copy it.
    entry.name = std::string_view(n);
    return true;
}

// An open directory, closed however its listing is left.
struct OpenDir {
    DIR* d;
    ~OpenDir() { ::closedir(d); }
};

// The next entry of the listing, or nullptr at its end (err 0) or when
// reading fails (err the errno).
struct dirent* next_listed(DIR* d, int& err) {
    errno = 0;
    struct dirent* de = ::readdir(d);
    err = de ? 0 : errno;
    return de;
}

}  // namespace

SysResult<void> list_directory(const std::string& path, FnRef<void(const DirEntry&)> each) {
    if (has_nul(path)) return sys_fail(SysError::kNul);
    DIR* d = ::opendir(path.empty() ? "." : path.c_str());
    if (!d) return sys_fail(errno);
    OpenDir open{d};
    DirEntry entry;
    entry.dir_ = ::dirfd(d);
    int err = 0;
    while (struct dirent* de = next_listed(d, err)) {
        if (!take_listed(de, entry)) continue;
        each(entry);
    }
    if (err) return sys_fail(err);
    return {};
}

SysResult<FileStatus> DirEntry::status(bool follow) const {
    // The name comes from the listing: it ends with a NUL.
    struct stat st;
    if (::fstatat(static_cast<int>(dir_), name.data(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
        return sys_fail(errno);
    FileStatus out;
    fill(st, out);
    return out;
}

namespace {

// The statuses of a listing are read in blocks of entries, by the lister
// itself and, in a long listing, by helper threads while it lists on.
constexpr std::size_t kStatBlock = 64;
// Helpers start once this many blocks of wanted entries are listed: a short
// listing is read by its lister alone.
constexpr std::size_t kHelpersFrom = 8;
constexpr unsigned kMaxHelpers = 3;

struct StatBlock {
    StatBlock() {}  // the slots are filled as entries come, not cleared first
    struct Slot {
        std::uint32_t at, size;  // the name in `names`
        Kind kind;
        bool ok;
        struct stat st;  // as the system gives it
    };
    std::size_t n = 0;
    std::string names;  // the names, each ending with its NUL
    Slot slots[kStatBlock];

    void read(int dir) {
        for (std::size_t i = 0; i < n; ++i)
            slots[i].ok = ::fstatat(dir, names.data() + slots[i].at, &slots[i].st, 0) == 0;
    }
};

}  // namespace

SysResult<void> list_directory_status(const std::string& path, FnRef<bool(const DirEntry&)> want,
                                      FnRef<void(const DirEntry&, const FileStatus*)> each) {
    if (has_nul(path)) return sys_fail(SysError::kNul);
    DIR* d = ::opendir(path.empty() ? "." : path.c_str());
    if (!d) return sys_fail(errno);
    // However this is left (`each` may raise, the listing may break off):
    // the helpers end (the work is the last to be made) before the blocks go
    // and the directory is closed.
    OpenDir open{d};
    const int dir = ::dirfd(d);
    std::vector<std::unique_ptr<StatBlock>> pool;  // every block made
    std::vector<StatBlock*> spare;                 // blocks whose entries were reported
    auto read = [dir](StatBlock& b) { b.read(dir); };
    lib::OrderedWork<StatBlock> work(read);
    StatBlock* filling = nullptr;
    bool helpers_tried = false;

    DirEntry entry;
    entry.dir_ = dir;
    auto report = [&](StatBlock& b) {
        FileStatus st;
        for (std::size_t i = 0; i < b.n; ++i) {
            const StatBlock::Slot& slot = b.slots[i];
            entry.name = std::string_view(b.names.data() + slot.at, slot.size);
            entry.kind = slot.kind;
            if (slot.ok) fill(slot.st, st);
            each(entry, slot.ok ? &st : nullptr);
        }
        spare.push_back(&b);
    };
    auto hand_over = [&] {
        work.submit(*filling);
        filling = nullptr;
        if (!helpers_tried && work.pending() >= kHelpersFrom) {
            helpers_tried = true;
            const unsigned cores = std::thread::hardware_concurrency();
            work.start_helpers(cores > 1 ? std::min(kMaxHelpers, cores - 1) : 0);
        }
        // The blocks at the front that are read, in order.
        while (StatBlock* b = work.take_done()) report(*b);
    };
    int err = 0;
    while (struct dirent* de = next_listed(d, err)) {
        if (!take_listed(de, entry)) continue;
        if (!want(entry)) continue;
        if (!filling) {
            if (spare.empty()) {
                filling = pool.emplace_back(std::make_unique<StatBlock>()).get();
            } else {
                filling = spare.back();
                spare.pop_back();
                filling->names.clear();
                filling->n = 0;
            }
        }
        StatBlock& b = *filling;
        StatBlock::Slot& slot = b.slots[b.n++];
        slot.at = static_cast<std::uint32_t>(b.names.size());
        slot.size = static_cast<std::uint32_t>(entry.name.size());
        slot.kind = entry.kind;
        b.names.append(entry.name.data(), entry.name.size() + 1);  // with its NUL
        if (b.n == kStatBlock) hand_over();
    }
    // A listing that breaks off ends here: what was reported stays so.
    if (err) return sys_fail(err);
    if (filling) hand_over();
    // The rest in order; the lister reads what no helper took.
    while (StatBlock* b = work.take()) report(*b);
    return {};
}

std::uint32_t random_seed() {
    // getrandom: one system call, where the standard library's device would
    // first ask the processor what it offers (slow in a virtual machine).
    // Before the system's pool is ready it does not wait: the device then.
    std::uint32_t seed;
    if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof seed)) return seed;
    return std::random_device{}();
}

InFile::~InFile() {
    if (h_ >= 0) ::close(static_cast<int>(h_));
}

SysResult<void> InFile::open(const std::string& path, bool nofollow) {
    if (has_nul(path)) return sys_fail(SysError::kNul);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (nofollow ? O_NOFOLLOW : 0));
    if (fd < 0) return sys_fail(errno);
    h_ = fd;
    return {};
}

namespace {

// The file at an absolute path reached without following any link (O_PATH:
// only its status is read), or -1.
int open_without_links(const std::string& path) {
#ifdef CHECKS_HAVE_OPENAT2
    struct open_how how {};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // An older kernel, or a filter that refuses the call: component by
    // component.
    if (errno != ENOSYS && errno != EPERM) return -1;
#endif
    if (path.empty() || path[0] != '/') return -1;
    int at = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::size_t i = 1;
    while (at >= 0 && i < path.size()) {
        std::size_t j = std::min(path.find('/', i), path.size());
        if (j == i) {
            ++i;
            continue;
        }
        const std::string name = path.substr(i, j - i);
        const bool last = path.find_first_not_of('/', j) == std::string::npos;
        // O_NOFOLLOW with O_PATH opens a final link itself (its inode is not
        // the file's); O_DIRECTORY refuses one on the way.
        int next = ::openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY));
        ::close(at);
        at = next;
        i = j;
    }
    return at;
}

}  // namespace

SysResult<void> InFile::open_checked(const std::string& path, const std::string& checked, bool nofollow) {
    if (has_nul(checked)) return sys_fail(SysError::kNul);
    if (auto r = open(path, nofollow); !r) return r;
    Fd opened(static_cast<int>(h_));
    h_ = -1;
    struct stat st;
    if (::fstat(opened.get(), &st) != 0) return sys_fail(errno);
    Fd there(open_without_links(checked));
    struct stat there_st;
    if (there.get() < 0 || ::fstat(there.get(), &there_st) != 0 || there_st.st_dev != st.st_dev ||
        there_st.st_ino != st.st_ino)
        return sys_fail(SysError::kChanged);
    h_ = opened.release();
    return {};
}

SysResult<std::size_t> InFile::read(char* buf, std::size_t n) {
    for (;;) {
        ssize_t r = ::read(static_cast<int>(h_), buf, n);
        if (r >= 0) return static_cast<std::size_t>(r);
        if (errno != EINTR) return sys_fail(errno);
    }
}

SysResult<std::int64_t> InFile::size() {
    struct stat st;
    if (::fstat(static_cast<int>(h_), &st) != 0) return sys_fail(errno);
    return static_cast<std::int64_t>(st.st_size);
}

SysResult<void> InFile::seek(std::int64_t offset) {
    if (::lseek(static_cast<int>(h_), static_cast<off_t>(offset), SEEK_SET) < 0) return sys_fail(errno);
    return {};
}

bool has_statvfs() { return true; }

SysResult<InodeCounts> inode_counts(const std::string& path) {
    if (has_nul(path)) return sys_fail(SysError::kNul);
    struct statvfs st;
    if (::statvfs(path.c_str(), &st) != 0) return sys_fail(errno);
    return InodeCounts{static_cast<std::uint64_t>(st.f_files), static_cast<std::uint64_t>(st.f_ffree)};
}

SysResult<void> write_file(const std::string& path, std::string_view data, bool append) {
    if (has_nul(path)) return sys_fail(SysError::kNul);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0666);
    if (fd < 0) return sys_fail(errno);
    Fd f(fd);
    if (auto w = write_all(fd, data.data(), data.size()); !w) return w;
    return f.close();
}

SysResult<void> copy_file(const std::string& src, const std::string& dst) {
    if (has_nul(src) || has_nul(dst)) return sys_fail(SysError::kNul);
    // A named pipe would block the copy until a writer comes.
    struct stat pre;
    if (::stat(src.c_str(), &pre) == 0 && S_ISFIFO(pre.st_mode)) return sys_fail(SysError::kFifo);
    if (::stat(dst.c_str(), &pre) == 0 && S_ISFIFO(pre.st_mode)) return sys_fail(SysError::kFifo);
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return sys_fail(errno);
    Fd fin(in);
    struct stat st;
    if (::fstat(in, &st) != 0) return sys_fail(errno);
    if (S_ISDIR(st.st_mode)) return sys_fail(EISDIR);
    struct stat dst_st;
    if (::stat(dst.c_str(), &dst_st) == 0 && dst_st.st_dev == st.st_dev && dst_st.st_ino == st.st_ino)
        return sys_fail(SysError::kSameFile);
    int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) return sys_fail(errno);
    Fd fout(out);
    if (auto c = copy_content(in, out); !c) return c;
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out, times) != 0) return sys_fail(errno);
    copy_xattrs(in, out);
    if (::fchmod(out, st.st_mode & 07777) != 0) return sys_fail(errno);
    return fout.close();
}

SysResult<void> copy_dir_metadata(const std::string& src, const std::string& dst) {
    if (has_nul(src) || has_nul(dst)) return sys_fail(SysError::kNul);
    int in = ::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (in < 0) return sys_fail(errno);
    Fd fin(in);
    int out = ::open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (out < 0) return sys_fail(errno);
    Fd fout(out);
    struct stat st;
    if (::fstat(in, &st) != 0) return sys_fail(errno);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out, times) != 0) return sys_fail(errno);
    copy_xattrs(in, out);
    if (::fchmod(out, st.st_mode & 07777) != 0) return sys_fail(errno);
    return {};
}

SysResult<void> make_dir(const std::string& path, unsigned mode) {
    if (has_nul(path)) return sys_fail(SysError::kNul);
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return sys_fail(errno);
    return {};
}

SysResult<void> remove_file(const std::string& path) {
    if (has_nul(path)) return sys_fail(SysError::kNul);
    if (::unlink(path.c_str()) != 0) return sys_fail(errno);
    return {};
}

SysResult<void> remove_tree(const std::string& path) {
    if (has_nul(path)) return sys_fail(SysError::kNul);
    const std::size_t k = path.rfind('/');
    const std::string name = k == std::string::npos ? path : path.substr(k + 1);
    if (name.empty() || name == "." || name == "..") {
        // No name to remove it by in its parent: "/" (the others are
        // refused before).
        int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return sys_fail(errno);
        Fd guard(fd);
        if (auto r = remove_contents(fd); !r) return r;
        (void)guard.close();
        if (::rmdir(path.c_str()) != 0) return sys_fail(errno);
        return {};
    }
    const std::string parent = k == std::string::npos ? "." : path.substr(0, k == 0 ? 1 : k);
    int pfd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (pfd < 0) return sys_fail(errno);
    Fd parent_guard(pfd);
    struct stat lst;
    if (::fstatat(pfd, name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0) return sys_fail(errno);
    if (S_ISLNK(lst.st_mode)) return sys_fail(SysError::kLinkTop);
    int fd = ::openat(pfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return sys_fail(errno == ELOOP ? SysError::kLinkTop : errno);
    Fd guard(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return sys_fail(errno);
    if (st.st_dev != lst.st_dev || st.st_ino != lst.st_ino) return sys_fail(SysError::kChanged);
    if (auto r = remove_contents(fd); !r) return r;
    (void)guard.close();
    if (::unlinkat(pfd, name.c_str(), AT_REMOVEDIR) != 0) return sys_fail(errno);
    return {};
}

SysResult<void> probe_writable_dir(const std::string& dir) {
    if (has_nul(dir)) return sys_fail(SysError::kNul);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string probe = dir;
        if (probe.empty() || probe.back() != '/') probe += '/';
        probe += "tmp" + random_name();
        int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return sys_fail(errno);
        }
        Fd f(fd);
        SysResult<void> w = write_all(fd, "blat", 4);
        SysResult<void> c = f.close();
        SysResult<void> u = ::unlink(probe.c_str()) == 0 ? SysResult<void>() : sys_fail(errno);
        return !w ? w : (!c ? c : u);
    }
    return sys_fail(EEXIST);
}

std::optional<std::string> current_dir() {
    std::string buf(256, '\0');
    for (;;) {
        if (::getcwd(buf.data(), buf.size())) {
            buf.resize(std::strlen(buf.c_str()));
            return buf;
        }
        // The buffer doubles from 256 bytes for as long as the path does not fit. A size of
        // exactly 1 << 20 still passes the test, so the last attempt is made with 2 MiB.
        if (errno != ERANGE || buf.size() > (1u << 20)) return std::nullopt;
        buf.resize(buf.size() * 2);
    }
}

std::optional<std::string> real_path(const std::string& path) {
    if (has_nul(path)) return path;
    std::string pending = path;
    if (pending.empty() || pending[0] != '/') {
        auto cwd = current_dir();
        if (!cwd) return path;
        pending = *cwd + "/" + pending;
    }
    // Components still to walk, last one first.
    std::vector<std::string> todo;
    auto push_components = [&todo](std::string_view p) {
        std::vector<std::string> parts;
        std::size_t i = 0;
        while (i <= p.size()) {
            std::size_t j = p.find('/', i);
            if (j == std::string_view::npos) j = p.size();
            if (j > i) parts.emplace_back(p.substr(i, j - i));
            i = j + 1;
        }
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_back(std::move(*it));
    };
    push_components(pending);
    std::string result;  // "" stands for "/"
    int links = 0;
    while (!todo.empty()) {
        std::string comp = std::move(todo.back());
        todo.pop_back();
        if (comp == ".") continue;
        if (comp == "..") {
            std::size_t k = result.rfind('/');
            result.resize(k == std::string::npos ? 0 : k);
            continue;
        }
        std::string candidate = result + "/" + comp;
        struct stat st;
        if (::lstat(candidate.c_str(), &st) != 0) {
            // A part that does not exist is taken as written. Any other
            // failure (above all a resolved path longer than the system
            // takes, where the system may reach the same file by a shorter
            // name and through links this walk cannot see) leaves the path
            // unresolved.
            if (errno == ENOENT || errno == ENOTDIR) {
                result = std::move(candidate);
                continue;
            }
            return std::nullopt;
        }
        if (!S_ISLNK(st.st_mode)) {
            result = std::move(candidate);
            continue;
        }
        // The system gives up after 40 links (ELOOP); taking the rest as
        // plain names would yield a path that the system resolves elsewhere.
        if (links == 40) return std::nullopt;
        // Room for the longest target the system stores (some file systems
        // give the size of a link as 0).
        std::string target(std::max<std::size_t>(static_cast<std::size_t>(st.st_size), PATH_MAX) + 1, '\0');
        ssize_t n = ::readlink(candidate.c_str(), target.data(), target.size());
        // A link that cannot be read is no plain name either.
        if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
        target.resize(static_cast<std::size_t>(n));
        ++links;
        if (!target.empty() && target[0] == '/') result.clear();
        push_components(target);
    }
    return result.empty() ? "/" : result;
}

}  // namespace lib::platform::fs
