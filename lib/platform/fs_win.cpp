// Windows side of the file-system seam (wide-character Win32 calls).
#include <windows.h>

#include <random>
#include <vector>

#include "lib/platform/file_status_win.h"
#include "lib/platform/fs.h"
#include "lib/platform/io_win.h"
#include "lib/platform/wide_win.h"

namespace lib::platform::fs {

namespace {

using wide::file_path;
using wide::narrow;
using wide::widen;

// A NUL inside the string would end the path early at c_str(), so a system call would act on a
// different, shorter path. The public functions test for it before they convert a path.
bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// The code of the call that just failed, and its failure.
int last() { return static_cast<int>(GetLastError()); }
// Must come directly after the failing call, since a further system call may replace the thread's
// error code. In a return statement the code is read before local Handle objects are destroyed, so
// their CloseHandle cannot disturb it.
std::unexpected<SysError> fail_last() { return sys_fail(last()); }

// Sole owner of a system handle: copying is disabled so that no handle is closed twice.
class Handle {
public:
    explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (ok()) CloseHandle(h_);
    }
    // Both values mean "no handle": CreateFileW fails with INVALID_HANDLE_VALUE, while other Win32
    // calls fail with null.
    bool ok() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
    HANDLE get() const { return h_; }
    // Gives up ownership: the destructor then finds an invalid value and closes nothing, so the
    // caller must close the handle.
    HANDLE release() {
        HANDLE h = h_;
        h_ = INVALID_HANDLE_VALUE;
        return h;
    }

private:
    HANDLE h_;
};

// The tag means something only when the reparse attribute is set, hence the order of the tests.
// Junctions count as links too; reparse points with other tags are treated as the plain files or
// directories they appear to be.
bool is_symlink_attr(DWORD attrs, DWORD reserved0) {
    return (attrs & FILE_ATTRIBUTE_REPARSE_POINT) &&
           (reserved0 == IO_REPARSE_TAG_SYMLINK || reserved0 == IO_REPARSE_TAG_MOUNT_POINT);
}

SysResult<void> write_all(HANDLE h, const char* p, std::size_t n) { return io::write_all(h, p, n, 1u << 20); }

SysResult<void> set_times_like(const std::wstring& src, const std::wstring& dst, bool dir) {
    // CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS.
    DWORD flags = dir ? FILE_FLAG_BACKUP_SEMANTICS : 0;
    Handle in(CreateFileW(src.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, flags, nullptr));
    if (!in.ok()) return fail_last();
    FILETIME created, accessed, written;
    if (!GetFileTime(in.get(), &created, &accessed, &written)) return fail_last();
    Handle out(CreateFileW(dst.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, flags, nullptr));
    if (!out.ok()) return fail_last();
    // The null argument leaves the creation time of the destination as it is; only access and
    // write times are taken over.
    if (!SetFileTime(out.get(), nullptr, &accessed, &written)) return fail_last();
    return {};
}

// Calls f for each entry except "." and "..". The same record is refilled for the next entry, so f
// must copy whatever it wants to keep.
template <class F>
SysResult<void> each_entry(const std::wstring& dir, F f) {
    std::wstring pattern = dir;
    // A trailing colon gets no separator: "C:" becomes "C:*", the current directory of that drive,
    // whereas "C:\*" would list its root.
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/' && pattern.back() != L':')
        pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                                FIND_FIRST_EX_LARGE_FETCH);
    if (h == INVALID_HANDLE_VALUE) {
        int e = last();
        if (e == ERROR_FILE_NOT_FOUND) return {};  // a drive root without entries
        return sys_fail(e);
    }
    do {
        const wchar_t* n = fd.cFileName;
        // In a do-while loop, continue jumps to the condition, so FindNextFileW still moves on to
        // the next entry.
        if (n[0] == L'.' && (n[1] == 0 || (n[1] == L'.' && n[2] == 0))) continue;
        f(fd);
    } while (FindNextFileW(h, &fd));
    // The end of the listing, or a failure that broke it off.
    int e = last();
    // The error code is saved before this call, which could overwrite it.
    FindClose(h);
    if (e == ERROR_NO_MORE_FILES) return {};
    return sys_fail(e);
}

// Depth first, stopping at the first failure; what was deleted by then stays deleted. The entries
// are collected before anything is removed, so the listing is closed while the directory changes
// and no search handle stays open through the recursion.
SysResult<void> remove_contents(const std::wstring& dir) {
    std::vector<WIN32_FIND_DATAW> entries;
    if (auto r = each_entry(dir, [&](const WIN32_FIND_DATAW& fd) { entries.push_back(fd); }); !r) return r;
    for (const WIN32_FIND_DATAW& fd : entries) {
        std::wstring path = file_path(dir + L"\\" + fd.cFileName);
        bool is_dir = fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
        // Tested before is_dir, because a link to a directory carries both attributes and would
        // otherwise be descended into, deleting the contents of its target. is_dir then only picks
        // the call: directory links need RemoveDirectoryW, file links DeleteFileW.
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            // A link or junction: removed itself, never entered.
            if (!(is_dir ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str()))) return fail_last();
            continue;
        }
        if (is_dir) {
            if (auto r = remove_contents(path); !r) return r;
            if (!RemoveDirectoryW(path.c_str())) return fail_last();
        } else if (!DeleteFileW(path.c_str())) {
            return fail_last();
        }
    }
    return {};
}

std::wstring strip_verbatim(std::wstring p) {
    // The UNC form goes first because the shorter prefix matches it as well.
    // "\\?\UNC\server\share" loses 8 characters and becomes "\\server\share"; "\\?\C:\x" loses 4
    // and becomes "C:\x".
    if (p.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + p.substr(8);
    if (p.rfind(L"\\\\?\\", 0) == 0) return p.substr(4);
    return p;
}

}  // namespace

SysResult<FileStatus> query_status(const std::string& path, bool follow) {
    if (has_nul(path)) return sys_fail(SysError::kNul);
    std::wstring w = file_path(path);
    // Backup semantics lets directories be opened too; FILE_FLAG_OPEN_REPARSE_POINT makes the
    // handle refer to the link itself rather than its target.
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    Handle h(CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, flags, nullptr));
    if (!h.ok()) {
        // Files that cannot be opened at all (in use by the system): the
        // directory entry still tells size, times and attributes.
        int e = last();
        WIN32_FILE_ATTRIBUTE_DATA a;
        // Only a sharing violation takes this way out. If the second query fails as well, the
        // error of the original open is the one reported.
        if (e != ERROR_SHARING_VIOLATION || !GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &a))
            return sys_fail(e);
        return winstat::from_attributes(a.dwFileAttributes, false, a.nFileSizeHigh, a.nFileSizeLow, a.ftLastAccessTime,
                                        a.ftLastWriteTime, a.ftCreationTime);
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h.get(), &info)) return fail_last();
    bool link = false;
    // When links are followed the handle is already on the target, so link stays false. It also
    // stays false when the tag cannot be read.
    if (!follow && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        FILE_ATTRIBUTE_TAG_INFO tag;
        if (GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag))
            link = is_symlink_attr(tag.FileAttributes, tag.ReparseTag);
    }
    FileStatus out = winstat::from_attributes(info.dwFileAttributes, link, info.nFileSizeHigh, info.nFileSizeLow,
                                              info.ftLastAccessTime, info.ftLastWriteTime, info.ftCreationTime);
    out.st_dev = info.dwVolumeSerialNumber;
    // Joins the two 32-bit halves of the file index: high 1 and low 2 give 0x100000002. The cast
    // must come before the shift, as shifting a 32-bit value by 32 is undefined.
    out.st_ino = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    out.st_nlink = info.nNumberOfLinks;
    return out;
}

SysResult<void> list_directory(const std::string& path, FnRef<void(const DirEntry&)> each) {
    if (has_nul(path)) return sys_fail(SysError::kNul);
    std::wstring dir = path.empty() ? std::wstring(L".") : file_path(path);
    std::string name;
    DirEntry entry;
    // The entry borrows the caller's path so that DirEntry::status can build a full path from it;
    // it is therefore usable only while this call runs.
    entry.dir_path_ = &path;
    return each_entry(dir, [&](const WIN32_FIND_DATAW& fd) {
        entry.kind = Kind::Other;
        // Links are tested first, since a directory link has the directory attribute as well.
        if (is_symlink_attr(fd.dwFileAttributes, fd.dwReserved0))
            entry.kind = Kind::Link;
        else if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            entry.kind = Kind::Dir;
        // This buffer is overwritten for the next entry, so a callback that keeps the name must
        // copy it.
        name = narrow(fd.cFileName, wcslen(fd.cFileName));
        entry.name = name;
        each(entry);
    });
}

SysResult<void> list_directory_status(const std::string& path, FnRef<bool(const DirEntry&)> want,
                                      FnRef<void(const DirEntry&, const FileStatus*)> each) {
    // One entry after the other: a status here is a query by path.
    auto one = [&](const DirEntry& e) {
        // Filtering comes before the status query, so unwanted entries cost no file open.
        if (!want(e)) return;
        SysResult<FileStatus> st = e.status(true);
        // An entry whose status cannot be read, such as a link with no target, is still reported,
        // with a null status.
        each(e, st ? &*st : nullptr);
    };
    return list_directory(path, one);
}

std::uint32_t random_seed() { return std::random_device{}(); }

SysResult<FileStatus> DirEntry::status(bool follow) const {
    // No handle-relative query here: the entry by its path.
    std::string path = dir_path_->empty() ? std::string(".") : *dir_path_;
    // With the directory "C:\x" and the name "a" this queries "C:\x\a"; an empty directory gives
    // ".\a". The path is resolved anew at each call, so the entry may have changed or gone since
    // it was listed.
    if (path.back() != '\\' && path.back() != '/' && path.back() != ':') path += '\\';
    path.append(name);
    return query_status(path, follow);
}

InFile::~InFile() {
    // -1 marks "nothing open" and has the same bits as INVALID_HANDLE_VALUE.
    if (h_ != -1) CloseHandle(reinterpret_cast<HANDLE>(h_));
}

SysResult<void> InFile::open(const std::string& path, bool) {
    // No open flag refuses a final link here: it is followed.
    if (has_nul(path)) return sys_fail(SysError::kNul);
    // Sharing read, write and delete lets other processes go on changing, renaming or deleting the
    // file while it is open here.
    HANDLE h =
        CreateFileW(file_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail_last();
    h_ = reinterpret_cast<std::intptr_t>(h);
    return {};
}

namespace {

// The path that an open handle names, in the form that real_path gives.
bool final_path(HANDLE h, std::wstring& out) {
    // Asked for with no buffer, the length includes the closing NUL; the second call returns it
    // without. A 10-character path gives 11, then 10, so a second value not below the buffer size
    // means the path grew in between.
    DWORD len = GetFinalPathNameByHandleW(h, nullptr, 0, FILE_NAME_NORMALIZED);
    if (len == 0) return false;
    std::wstring buf(len, L'\0');
    len = GetFinalPathNameByHandleW(h, buf.data(), len, FILE_NAME_NORMALIZED);
    if (len == 0 || len >= buf.size()) return false;
    buf.resize(len);
    out = strip_verbatim(std::move(buf));
    return true;
}

}  // namespace

// Opens first and compares afterwards, so the check applies to the very file that will be read,
// even if the name is pointed elsewhere later. `checked` must be in the form real_path returns.
SysResult<void> InFile::open_checked(const std::string& path, const std::string& checked, bool nofollow) {
    if (has_nul(checked)) return sys_fail(SysError::kNul);
    if (auto r = open(path, nofollow); !r) return r;
    // Where the opened file really lies, asked of the handle itself.
    Handle opened(reinterpret_cast<HANDLE>(h_));
    // Ownership has moved to `opened`, so each failing return below closes the file and leaves
    // this object empty, and the destructor does not close it again.
    h_ = -1;
    std::wstring where;
    const std::wstring want = widen(checked);
    // TRUE makes the comparison ignore case, so "C:\Data" and "c:\data" match.
    if (!final_path(opened.get(), where) ||
        CompareStringOrdinal(where.c_str(), static_cast<int>(where.size()), want.c_str(), static_cast<int>(want.size()),
                             TRUE) != CSTR_EQUAL)
        return sys_fail(SysError::kChanged);
    h_ = reinterpret_cast<std::intptr_t>(opened.release());
    return {};
}

SysResult<std::size_t> InFile::read(char* buf, std::size_t n) {
    // ReadFile takes a 32-bit count, so one call reads at most 1 GiB: a request for 3 GiB returns
    // 1 GiB or less. Callers must loop until they get 0.
    DWORD chunk = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
    DWORD r = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(h_), buf, chunk, &r, nullptr)) {
        int e = last();
        // The writer of a pipe has closed its end, which counts as end of file rather than an
        // error.
        if (e == ERROR_BROKEN_PIPE) return 0;
        return sys_fail(e);
    }
    return r;
}

SysResult<std::int64_t> InFile::size() {
    LARGE_INTEGER n;
    if (!GetFileSizeEx(reinterpret_cast<HANDLE>(h_), &n)) return fail_last();
    return static_cast<std::int64_t>(n.QuadPart);
}

SysResult<void> InFile::seek(std::int64_t offset) {
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(reinterpret_cast<HANDLE>(h_), to, nullptr, FILE_BEGIN)) return fail_last();
    return {};
}

// Windows offers no file-system statistics of that kind.
bool has_statvfs() { return false; }

SysResult<InodeCounts> inode_counts(const std::string&) { return sys_fail(ERROR_NOT_SUPPORTED); }

SysResult<void> write_file(const std::string& path, std::string_view data, bool append) {
    if (has_nul(path)) return sys_fail(SysError::kNul);
    // FILE_APPEND_DATA without general write access makes the system place each write at the end
    // of the file. OPEN_ALWAYS creates a missing file and keeps an existing one along with its
    // attributes.
    Handle h(CreateFileW(file_path(path).c_str(), append ? FILE_APPEND_DATA : GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.ok()) return fail_last();
    // The position is still 0 just after opening, so this cuts the old content to nothing; a
    // shorter text would otherwise leave the old tail behind.
    if (!append && !SetEndOfFile(h.get())) return fail_last();
    return write_all(h.get(), data.data(), data.size());
}

SysResult<void> copy_file(const std::string& src, const std::string& dst) {
    if (has_nul(src) || has_nul(dst)) return sys_fail(SysError::kNul);
    auto s = query_status(src, true);
    if (!s) return sys_fail(s.error());
    if (s->is_dir()) return sys_fail(ERROR_ACCESS_DENIED);
    // Volume and file index identify the file, so a second name for it, such as a hard link, is
    // caught too. A destination that does not exist yet fails the query and passes.
    if (auto d = query_status(dst, true); d && d->st_dev == s->st_dev && d->st_ino == s->st_ino)
        return sys_fail(SysError::kSameFile);
    std::wstring ws = file_path(src), wd = file_path(dst);
    // Content, attributes and the modification time.
    if (!CopyFileW(ws.c_str(), wd.c_str(), FALSE)) return fail_last();
    return set_times_like(ws, wd, false);
}

SysResult<void> copy_dir_metadata(const std::string& src, const std::string& dst) {
    if (has_nul(src) || has_nul(dst)) return sys_fail(SysError::kNul);
    std::wstring ws = file_path(src), wd = file_path(dst);
    DWORD attrs = GetFileAttributesW(ws.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return fail_last();
    if (auto r = set_times_like(ws, wd, true); !r) return r;
    DWORD dattrs = GetFileAttributesW(wd.c_str());
    if (dattrs != INVALID_FILE_ATTRIBUTES)
        SetFileAttributesW(wd.c_str(), (dattrs & ~FILE_ATTRIBUTE_READONLY) | (attrs & FILE_ATTRIBUTE_READONLY));
    return {};
}

// The mode is ignored here; the new directory gets default security. One that already exists is a
// failure.
SysResult<void> make_dir(const std::string& path, unsigned) {
    if (has_nul(path)) return sys_fail(SysError::kNul);
    if (!CreateDirectoryW(file_path(path).c_str(), nullptr)) return fail_last();
    return {};
}

SysResult<void> remove_file(const std::string& path) {
    if (has_nul(path)) return sys_fail(SysError::kNul);
    if (!DeleteFileW(file_path(path).c_str())) return fail_last();
    return {};
}

SysResult<void> remove_tree(const std::string& path) {
    if (has_nul(path)) return sys_fail(SysError::kNul);
    std::wstring w = file_path(path);
    DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return fail_last();
    // Any reparse point at the top is refused, not just symbolic links and junctions, and before
    // the directory test so that a link to a file is also reported as a link.
    if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return sys_fail(SysError::kLinkTop);
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return sys_fail(ERROR_DIRECTORY);
    if (auto r = remove_contents(w); !r) return r;
    if (!RemoveDirectoryW(w.c_str())) return fail_last();
    return {};
}

SysResult<void> probe_writable_dir(const std::string& dir) {
    if (has_nul(dir)) return sys_fail(SysError::kNul);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string probe = dir;
        if (probe.empty() || (probe.back() != '\\' && probe.back() != '/')) probe += '\\';
        probe += "tmp" + random_name();
        std::wstring w = file_path(probe);
        // CREATE_NEW fails if the name is taken, so an existing file is never touched; the loop
        // then tries another random name. Share mode 0 means the handle must be closed before the
        // file can be deleted.
        HANDLE h = CreateFileW(w.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            SysError e(last());
            if (e.is_exists()) continue;
            return sys_fail(e);
        }
        SysResult<void> wrote = write_all(h, "blat", 4);
        SysResult<void> closed = CloseHandle(h) ? SysResult<void>() : fail_last();
        SysResult<void> deleted = DeleteFileW(w.c_str()) ? SysResult<void>() : fail_last();
        // All three steps have run by now, so a failed write still closes the probe and tries to
        // delete it. The earliest failure is the one returned.
        return !wrote ? wrote : (!closed ? closed : deleted);
    }
    return sys_fail(ERROR_ALREADY_EXISTS);
}

std::optional<std::string> current_dir() {
    DWORD n = GetCurrentDirectoryW(0, nullptr);
    if (n == 0) return std::nullopt;
    std::wstring buf(n, L'\0');
    n = GetCurrentDirectoryW(n, buf.data());
    // The first call counts the closing NUL and the second does not: "C:\a" gives 5, then 4. A
    // larger value means the current directory changed to a longer one in between.
    if (n == 0 || n >= buf.size()) return std::nullopt;
    buf.resize(n);
    return narrow(buf);
}

std::optional<std::string> real_path(const std::string& path) {
    if (has_nul(path) || path.empty()) return path;
    std::wstring w = wide::widen(path);
    // Works on the text alone: it makes the path absolute and folds "." and ".." without looking
    // at the disk. A ".." after a link thus cancels the link's name instead of stepping up from
    // its target.
    DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (n == 0) return path;
    std::wstring full(n, L'\0');
    n = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
    if (n == 0 || n >= full.size()) return path;
    full.resize(n);
    // The longest prefix that exists is resolved by the system; the rest is
    // appended as written.
    std::wstring head = full, tail;
    // Shortens head by one name per round until it opens. If only "C:\a" exists, "C:\a\b\c" moves
    // "c" and then "b" into tail, and the result is the resolved "C:\a" plus "\b\c".
    for (;;) {
        // Access 0 is enough to ask for the name, so files that may not be read can be resolved as
        // well.
        Handle h(CreateFileW(file_path(head).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (h.ok()) {
            DWORD len = GetFinalPathNameByHandleW(h.get(), nullptr, 0, FILE_NAME_NORMALIZED);
            if (len > 0) {
                std::wstring resolved(len, L'\0');
                len = GetFinalPathNameByHandleW(h.get(), resolved.data(), len, FILE_NAME_NORMALIZED);
                if (len > 0 && len < resolved.size()) {
                    resolved.resize(len);
                    resolved = strip_verbatim(resolved);
                    // A drive root such as "C:\" already ends with a separator.
                    if (!tail.empty() && resolved.back() != L'\\') resolved += L'\\';
                    return narrow(resolved + tail);
                }
            }
            break;
        }
        // More reparse points than the system follows: the names after
        // them must not count as written.
        if (GetLastError() == ERROR_CANT_RESOLVE_FILENAME) return std::nullopt;
        std::size_t k = head.find_last_of(L"\\/");
        // Nothing is left to split off: there is no separator, or head is down to a root that ends
        // in one.
        if (k == std::wstring::npos || k + 1 >= head.size()) break;
        std::wstring name = head.substr(k + 1);
        tail = tail.empty() ? name : name + L"\\" + tail;
        head.resize(k);
        // "C:" alone would mean the current directory of that drive, so the separator is put back
        // to name its root.
        if (head.size() == 2 && head[1] == L':') head += L'\\';
    }
    // No prefix could be resolved, so the absolute path is returned as text.
    return narrow(full);
}

}  // namespace lib::platform::fs
