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

constexpr Err kErrNul = -1001;
constexpr Err kErrSameFile = -1002;
constexpr Err kErrLinkTop = -1003;
constexpr Err kErrChanged = -1004;

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

Err last() { return static_cast<Err>(GetLastError()); }

class Handle {
public:
    explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (ok()) CloseHandle(h_);
    }
    bool ok() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
    HANDLE get() const { return h_; }
    HANDLE release() {
        HANDLE h = h_;
        h_ = INVALID_HANDLE_VALUE;
        return h;
    }

private:
    HANDLE h_;
};

bool is_symlink_attr(DWORD attrs, DWORD reserved0) {
    return (attrs & FILE_ATTRIBUTE_REPARSE_POINT) &&
           (reserved0 == IO_REPARSE_TAG_SYMLINK || reserved0 == IO_REPARSE_TAG_MOUNT_POINT);
}

Err write_all(HANDLE h, const char* p, std::size_t n) { return io::write_all(h, p, n, 1u << 20) ? 0 : last(); }

Err set_times_like(const std::wstring& src, const std::wstring& dst, bool dir) {
    DWORD flags = dir ? FILE_FLAG_BACKUP_SEMANTICS : 0;
    Handle in(CreateFileW(src.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, flags, nullptr));
    if (!in.ok()) return last();
    FILETIME created, accessed, written;
    if (!GetFileTime(in.get(), &created, &accessed, &written)) return last();
    Handle out(CreateFileW(dst.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, flags, nullptr));
    if (!out.ok()) return last();
    if (!SetFileTime(out.get(), nullptr, &accessed, &written)) return last();
    return 0;
}

template <class F>
Err each_entry(const std::wstring& dir, F f) {
    std::wstring pattern = dir;
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/' && pattern.back() != L':')
        pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                                FIND_FIRST_EX_LARGE_FETCH);
    if (h == INVALID_HANDLE_VALUE) {
        Err e = last();
        return e == ERROR_FILE_NOT_FOUND ? 0 : e;  // a drive root without entries
    }
    do {
        const wchar_t* n = fd.cFileName;
        if (n[0] == L'.' && (n[1] == 0 || (n[1] == L'.' && n[2] == 0))) continue;
        f(fd);
    } while (FindNextFileW(h, &fd));
    // The end of the listing, or a failure that broke it off.
    Err e = last();
    FindClose(h);
    return e == ERROR_NO_MORE_FILES ? 0 : e;
}

Err remove_contents(const std::wstring& dir) {
    std::vector<WIN32_FIND_DATAW> entries;
    if (Err e = each_entry(dir, [&](const WIN32_FIND_DATAW& fd) { entries.push_back(fd); })) return e;
    for (const WIN32_FIND_DATAW& fd : entries) {
        std::wstring path = file_path(dir + L"\\" + fd.cFileName);
        bool is_dir = fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            // A link or junction: removed itself, never entered.
            if (!(is_dir ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str()))) return last();
            continue;
        }
        if (is_dir) {
            if (Err e = remove_contents(path)) return e;
            if (!RemoveDirectoryW(path.c_str())) return last();
        } else if (!DeleteFileW(path.c_str())) {
            return last();
        }
    }
    return 0;
}

std::wstring strip_verbatim(std::wstring p) {
    if (p.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + p.substr(8);
    if (p.rfind(L"\\\\?\\", 0) == 0) return p.substr(4);
    return p;
}

}  // namespace

std::string error_text(Err e) {
    switch (e) {
        case kErrNul:
            return "embedded null byte";
        case kErrSameFile:
            return "source and destination are the same file";
        case kErrLinkTop:
            return "Is a symbolic link";
        case kErrChanged:
            return "The file changed while it was being opened";
        default:
            return wide::system_message(static_cast<DWORD>(e));
    }
}
bool is_not_found(Err e) { return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND; }
bool is_exists(Err e) { return e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS; }
bool is_value_error(Err e) { return e == kErrNul; }
Err err_not_found() { return ERROR_FILE_NOT_FOUND; }
Err err_is_dir() { return ERROR_ACCESS_DENIED; }
Err err_not_dir() { return ERROR_DIRECTORY; }
Err err_exists() { return ERROR_ALREADY_EXISTS; }
Err err_loop() { return kErrLinkTop; }
Err err_invalid() { return ERROR_INVALID_PARAMETER; }
bool is_changed(Err e) { return e == kErrChanged; }

Err query_status(const std::string& path, bool follow, FileStatus& out) {
    if (has_nul(path)) return kErrNul;
    std::wstring w = file_path(path);
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    Handle h(CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, flags, nullptr));
    if (!h.ok()) {
        // Files that cannot be opened at all (in use by the system): the
        // directory entry still tells size, times and attributes.
        Err e = last();
        WIN32_FILE_ATTRIBUTE_DATA a;
        if (e != ERROR_SHARING_VIOLATION || !GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &a)) return e;
        out = winstat::from_attributes(a.dwFileAttributes, false, a.nFileSizeHigh, a.nFileSizeLow,
                                       a.ftLastAccessTime, a.ftLastWriteTime, a.ftCreationTime);
        return 0;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h.get(), &info)) return last();
    bool link = false;
    if (!follow && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        FILE_ATTRIBUTE_TAG_INFO tag;
        if (GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag))
            link = is_symlink_attr(tag.FileAttributes, tag.ReparseTag);
    }
    out = winstat::from_attributes(info.dwFileAttributes, link, info.nFileSizeHigh, info.nFileSizeLow,
                                   info.ftLastAccessTime, info.ftLastWriteTime, info.ftCreationTime);
    out.st_dev = info.dwVolumeSerialNumber;
    out.st_ino = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    out.st_nlink = info.nNumberOfLinks;
    return 0;
}

Err list_directory(const std::string& path, FnRef<void(const DirEntry&)> each) {
    if (has_nul(path)) return kErrNul;
    std::wstring dir = path.empty() ? std::wstring(L".") : file_path(path);
    std::string name;
    DirEntry entry;
    entry.dir_path_ = &path;
    return each_entry(dir, [&](const WIN32_FIND_DATAW& fd) {
        entry.kind = Kind::Other;
        if (is_symlink_attr(fd.dwFileAttributes, fd.dwReserved0))
            entry.kind = Kind::Link;
        else if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            entry.kind = Kind::Dir;
        name = narrow(fd.cFileName, wcslen(fd.cFileName));
        entry.name = name;
        each(entry);
    });
}

Err list_directory_status(const std::string& path, FnRef<bool(const DirEntry&)> want,
                          FnRef<void(const DirEntry&, const FileStatus*)> each) {
    // One entry after the other: a status here is a query by path.
    auto one = [&](const DirEntry& e) {
        if (!want(e)) return;
        FileStatus st;
        each(e, e.status(true, st) == 0 ? &st : nullptr);
    };
    return list_directory(path, one);
}

std::uint32_t random_seed() { return std::random_device{}(); }

Err DirEntry::status(bool follow, FileStatus& out) const {
    // No handle-relative query here: the entry by its path.
    std::string path = dir_path_->empty() ? std::string(".") : *dir_path_;
    if (path.back() != '\\' && path.back() != '/' && path.back() != ':') path += '\\';
    path.append(name);
    return query_status(path, follow, out);
}

InFile::~InFile() {
    if (h_ != -1) CloseHandle(reinterpret_cast<HANDLE>(h_));
}

Err InFile::open(const std::string& path, bool) {
    // No open flag refuses a final link here: it is followed.
    if (has_nul(path)) return kErrNul;
    HANDLE h =
        CreateFileW(file_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last();
    h_ = reinterpret_cast<std::intptr_t>(h);
    return 0;
}

namespace {

// The path that an open handle names, in the form that real_path gives.
bool final_path(HANDLE h, std::wstring& out) {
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

Err InFile::open_checked(const std::string& path, const std::string& checked, bool nofollow) {
    if (has_nul(checked)) return kErrNul;
    if (Err e = open(path, nofollow)) return e;
    // Where the opened file really lies, asked of the handle itself.
    Handle opened(reinterpret_cast<HANDLE>(h_));
    h_ = -1;
    std::wstring where;
    const std::wstring want = widen(checked);
    if (!final_path(opened.get(), where) ||
        CompareStringOrdinal(where.c_str(), static_cast<int>(where.size()), want.c_str(), static_cast<int>(want.size()),
                             TRUE) != CSTR_EQUAL)
        return kErrChanged;
    h_ = reinterpret_cast<std::intptr_t>(opened.release());
    return 0;
}

Err InFile::read(char* buf, std::size_t n, std::size_t& got) {
    DWORD chunk = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
    DWORD r = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(h_), buf, chunk, &r, nullptr)) {
        got = 0;
        Err e = last();
        return e == ERROR_BROKEN_PIPE ? 0 : e;
    }
    got = r;
    return 0;
}

Err InFile::size(std::int64_t& out) {
    LARGE_INTEGER n;
    if (!GetFileSizeEx(reinterpret_cast<HANDLE>(h_), &n)) return last();
    out = static_cast<std::int64_t>(n.QuadPart);
    return 0;
}

Err InFile::seek(std::int64_t offset) {
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(reinterpret_cast<HANDLE>(h_), to, nullptr, FILE_BEGIN)) return last();
    return 0;
}

// Windows offers no file-system statistics of that kind.
bool has_statvfs() { return false; }

Err inode_counts(const std::string&, InodeCounts&) { return static_cast<Err>(ERROR_NOT_SUPPORTED); }

Err write_file(const std::string& path, std::string_view data, bool append) {
    if (has_nul(path)) return kErrNul;
    Handle h(CreateFileW(file_path(path).c_str(), append ? FILE_APPEND_DATA : GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.ok()) return last();
    if (!append && !SetEndOfFile(h.get())) return last();
    return write_all(h.get(), data.data(), data.size());
}

Err copy_file(const std::string& src, const std::string& dst) {
    if (has_nul(src) || has_nul(dst)) return kErrNul;
    FileStatus s, d;
    if (Err e = query_status(src, true, s)) return e;
    if (s.is_dir()) return ERROR_ACCESS_DENIED;
    if (query_status(dst, true, d) == 0 && d.st_dev == s.st_dev && d.st_ino == s.st_ino) return kErrSameFile;
    std::wstring ws = file_path(src), wd = file_path(dst);
    // Content, attributes and the modification time.
    if (!CopyFileW(ws.c_str(), wd.c_str(), FALSE)) return last();
    return set_times_like(ws, wd, false);
}

Err copy_dir_metadata(const std::string& src, const std::string& dst) {
    if (has_nul(src) || has_nul(dst)) return kErrNul;
    std::wstring ws = file_path(src), wd = file_path(dst);
    DWORD attrs = GetFileAttributesW(ws.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return last();
    if (Err e = set_times_like(ws, wd, true)) return e;
    DWORD dattrs = GetFileAttributesW(wd.c_str());
    if (dattrs != INVALID_FILE_ATTRIBUTES)
        SetFileAttributesW(wd.c_str(), (dattrs & ~FILE_ATTRIBUTE_READONLY) | (attrs & FILE_ATTRIBUTE_READONLY));
    return 0;
}

Err make_dir(const std::string& path, unsigned) {
    if (has_nul(path)) return kErrNul;
    return CreateDirectoryW(file_path(path).c_str(), nullptr) ? 0 : last();
}

Err remove_file(const std::string& path) {
    if (has_nul(path)) return kErrNul;
    return DeleteFileW(file_path(path).c_str()) ? 0 : last();
}

Err remove_tree(const std::string& path) {
    if (has_nul(path)) return kErrNul;
    std::wstring w = file_path(path);
    DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return last();
    if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return kErrLinkTop;
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return ERROR_DIRECTORY;
    if (Err e = remove_contents(w)) return e;
    return RemoveDirectoryW(w.c_str()) ? 0 : last();
}

Err probe_writable_dir(const std::string& dir) {
    if (has_nul(dir)) return kErrNul;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string probe = dir;
        if (probe.empty() || (probe.back() != '\\' && probe.back() != '/')) probe += '\\';
        probe += "tmp" + random_name();
        std::wstring w = file_path(probe);
        HANDLE h = CreateFileW(w.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            Err e = last();
            if (is_exists(e)) continue;
            return e;
        }
        Err e = write_all(h, "blat", 4);
        Err c = CloseHandle(h) ? 0 : last();
        Err u = DeleteFileW(w.c_str()) ? 0 : last();
        return e ? e : (c ? c : u);
    }
    return ERROR_ALREADY_EXISTS;
}

std::optional<std::string> current_dir() {
    DWORD n = GetCurrentDirectoryW(0, nullptr);
    if (n == 0) return std::nullopt;
    std::wstring buf(n, L'\0');
    n = GetCurrentDirectoryW(n, buf.data());
    if (n == 0 || n >= buf.size()) return std::nullopt;
    buf.resize(n);
    return narrow(buf);
}

std::optional<std::string> real_path(const std::string& path) {
    if (has_nul(path) || path.empty()) return path;
    std::wstring w = wide::widen(path);
    DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (n == 0) return path;
    std::wstring full(n, L'\0');
    n = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
    if (n == 0 || n >= full.size()) return path;
    full.resize(n);
    // The longest prefix that exists is resolved by the system; the rest is
    // appended as written.
    std::wstring head = full, tail;
    for (;;) {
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
        if (k == std::wstring::npos || k + 1 >= head.size()) break;
        std::wstring name = head.substr(k + 1);
        tail = tail.empty() ? name : name + L"\\" + tail;
        head.resize(k);
        if (head.size() == 2 && head[1] == L':') head += L'\\';
    }
    return narrow(full);
}

}  // namespace lib::platform::fs
