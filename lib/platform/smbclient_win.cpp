// The SMB client on Windows: the system's own, reached through UNC paths.
//
// - Credentials: WNetAddConnection2W connects the share with the call's user
//   name and password (a temporary connection, cancelled when the session and
//   its files are done). It runs on a worker thread so that the call's
//   time-out bounds the connection set-up; the later requests use the
//   system's own time-outs.
// - Listing: FindFirstFileExW with the pattern, so the server evaluates it.
// - Errors: the Win32 codes of the not-found statuses become ENOENT with the
//   text "No such file or directory", as the client on the other platforms
//   gives them; ERROR_FILE_NOT_FOUND is STATUS_OBJECT_NAME_NOT_FOUND and
//   ERROR_PATH_NOT_FOUND STATUS_OBJECT_PATH_NOT_FOUND.
// - Encryption: the system does not let one connection demand encryption.
//   With encrypt true the share's flags are read back
//   (GetFileInformationByHandleEx, FileRemoteProtocolInfo): a session below
//   SMB3, or on a share that does not have the encrypt-data flag, is refused.
//   A server that encrypts every session without flagging the share is
//   refused too (the safe side).
#include <windows.h>
#include <winnetwk.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "lib/platform/file_status_win.h"
#include "lib/platform/smbclient.h"
#include "lib/platform/wide_win.h"

namespace lib::platform::smbclient {

namespace {

// The share's encrypt-data flag in FILE_REMOTE_PROTOCOL_INFO's share flags
// (the word after the share capabilities).
constexpr ULONG kShareFlagEncryptData = 0x00000001;

using wide::narrow;
using wide::widen;

std::string system_text(DWORD code) {
    std::string text = wide::format_message(code).value_or("Windows error " + std::to_string(code));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

// \\?\UNC\server\share\path: no length limit, no rewriting of the names.
std::wstring long_unc(const Location& loc) {
    std::string unc = unc_path(loc);  // \\server\share\...
    return L"\\\\?\\UNC\\" + widen(unc.substr(2));
}

std::wstring share_root(const Location& loc) { return widen("\\\\" + loc.server + "\\" + loc.share); }

Failure from_code(DWORD code, const Location& loc) {
    Failure f;
    switch (code) {
        case ERROR_LOGON_FAILURE:
        case ERROR_ACCOUNT_RESTRICTION:
        case ERROR_ACCOUNT_DISABLED:
        case ERROR_PASSWORD_EXPIRED:
        case ERROR_ACCOUNT_LOCKED_OUT:
            f.role = Role::LogonFailure;
            f.message = "The SMB server " + loc.server + " refused the logon: " + system_text(code);
            return f;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            f.role = Role::OSError;
            f.err = ENOENT;
            f.strerror = "No such file or directory";
            f.cause = code == ERROR_FILE_NOT_FOUND ? Status::ObjectNameNotFound : Status::ObjectPathNotFound;
            f.message = f.strerror;
            return f;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_INVALID_NAME:
        case ERROR_DIRECTORY:
        case ERROR_FILENAME_EXCED_RANGE:
            f.role = Role::OSError;
            f.err = code == ERROR_ACCESS_DENIED ? EACCES : EIO;
            f.strerror = system_text(code);
            f.message = f.strerror;
            return f;
        case ERROR_BAD_NET_NAME:
            f.message = "The share \"" + loc.share + "\" was not found on the SMB server " + loc.server + ".";
            return f;
        default:
            f.message = "The SMB server " + loc.server + ": " + system_text(code);
            return f;
    }
}

// The temporary connection of one session; cancelled when the last user is
// done with it.
struct Connected {
    std::wstring remote;
    bool added = false;
    ~Connected() {
        if (added) ::WNetCancelConnection2W(remote.c_str(), 0, FALSE);
    }
};

class WinFile : public File {
public:
    WinFile(std::shared_ptr<Connected> conn, HANDLE h, Location loc)
        : conn_(std::move(conn)), h_(h), loc_(std::move(loc)) {}
    ~WinFile() override { close(); }
    Outcome<std::size_t> read(char* buf, std::size_t n) override {
        if (h_ == INVALID_HANDLE_VALUE) return std::unexpected(from_code(ERROR_INVALID_HANDLE, loc_));
        DWORD ask = n > 0x40000000u ? 0x40000000u : static_cast<DWORD>(n);
        DWORD got = 0;
        if (!::ReadFile(h_, buf, ask, &got, nullptr)) return std::unexpected(from_code(::GetLastError(), loc_));
        return static_cast<std::size_t>(got);
    }
    void close() override {
        if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
        h_ = INVALID_HANDLE_VALUE;
    }

private:
    std::shared_ptr<Connected> conn_;
    HANDLE h_;
    Location loc_;
};

class WinSession : public Session {
public:
    explicit WinSession(Connection c) : c_(std::move(c)) {}

    Outcome<Info> stat(const Location& loc) override {
        if (auto f = connect(loc)) return std::unexpected(*f);
        WIN32_FILE_ATTRIBUTE_DATA data{};
        if (!::GetFileAttributesExW(long_unc(loc).c_str(), GetFileExInfoStandard, &data))
            return std::unexpected(from_code(::GetLastError(), loc));
        return info(loc.path.empty() ? loc.share : loc.path.back(), data.dwFileAttributes, data.nFileSizeHigh,
                    data.nFileSizeLow, data.ftLastWriteTime);
    }

    Outcome<std::vector<Info>> list(const Location& loc, const std::string& pattern) override {
        if (auto f = connect(loc)) return std::unexpected(*f);
        std::vector<Info> out;
        // No name holds a separator; an empty pattern matches no name.
        if (pattern.empty() || pattern.find_first_of("/\\") != std::string::npos) return out;
        WIN32_FIND_DATAW fd{};
        std::wstring query = long_unc(loc) + L"\\" + widen(pattern);
        HANDLE h = ::FindFirstFileExW(query.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                                      FIND_FIRST_EX_LARGE_FETCH);
        if (h == INVALID_HANDLE_VALUE) {
            DWORD code = ::GetLastError();
            if (code == ERROR_FILE_NOT_FOUND || code == ERROR_NO_MORE_FILES) return out;
            return std::unexpected(from_code(code, loc));
        }
        do {
            std::string name = narrow(fd.cFileName);
            if (name == "." || name == "..") continue;
            out.push_back(
                info(std::move(name), fd.dwFileAttributes, fd.nFileSizeHigh, fd.nFileSizeLow, fd.ftLastWriteTime));
        } while (::FindNextFileW(h, &fd));
        DWORD code = ::GetLastError();
        ::FindClose(h);
        if (code != ERROR_NO_MORE_FILES) return std::unexpected(from_code(code, loc));
        return out;
    }

    Outcome<std::unique_ptr<File>> open(const Location& loc) override {
        if (auto f = connect(loc)) return std::unexpected(*f);
        const std::wstring path = long_unc(loc);
        WIN32_FILE_ATTRIBUTE_DATA data{};
        if (::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) &&
            (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            Failure f;
            f.role = Role::OSError;
            f.err = EISDIR;
            f.strerror = "Is a directory";
            f.cause = Status::FileIsADirectory;
            f.message = f.strerror;
            return std::unexpected(f);
        }
        HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        if (h == INVALID_HANDLE_VALUE) return std::unexpected(from_code(::GetLastError(), loc));
        return std::unique_ptr<File>(std::make_unique<WinFile>(conn_, h, loc));
    }

private:
    static Info info(std::string name, DWORD attrs, DWORD size_high, DWORD size_low, FILETIME mtime) {
        Info i;
        i.name = std::move(name);
        i.status.st_size = static_cast<std::int64_t>((static_cast<std::uint64_t>(size_high) << 32) | size_low);
        i.status.st_mode = winstat::mode_of(attrs, false);
        i.status.mtime = winstat::epoch_seconds(mtime);
        return i;
    }

    // Connects the share with the session's credentials, bounded by the
    // time-out, and checks the encryption when it is required.
    std::optional<Failure> connect(const Location& loc) {
        if (conn_) return std::nullopt;
        struct Shared {
            std::mutex m;
            std::condition_variable cv;
            bool done = false;
            DWORD result = 0;
        };
        auto shared = std::make_shared<Shared>();
        auto conn = std::make_shared<Connected>();
        conn->remote = share_root(loc);
        std::wstring user = widen(c_.username), password = widen(c_.password);
        std::thread([shared, conn, user, password] {
            NETRESOURCEW nr{};
            nr.dwType = RESOURCETYPE_DISK;
            nr.lpRemoteName = const_cast<wchar_t*>(conn->remote.c_str());
            DWORD r = ::WNetAddConnection2W(&nr, password.empty() ? nullptr : password.c_str(),
                                            user.empty() ? nullptr : user.c_str(), CONNECT_TEMPORARY);
            if (r == NO_ERROR) conn->added = true;
            std::lock_guard<std::mutex> lock(shared->m);
            shared->result = r;
            shared->done = true;
            shared->cv.notify_one();
        }).detach();
        {
            std::unique_lock<std::mutex> lock(shared->m);
            auto limit = std::chrono::milliseconds(c_.timeout_ms);
            if (!shared->cv.wait_for(lock, limit, [&] { return shared->done; })) {
                Failure f;
                f.message = "Cannot connect to the SMB server " + loc.server + ": Connection timed out";
                return f;
            }
            if (shared->result != NO_ERROR) {
                if (shared->result == ERROR_BAD_NETPATH || shared->result == ERROR_BAD_NET_NAME ||
                    shared->result == ERROR_LOGON_FAILURE || shared->result == ERROR_ACCESS_DENIED) {
                    Failure f =
                        from_code(shared->result == ERROR_ACCESS_DENIED ? ERROR_LOGON_FAILURE : shared->result, loc);
                    return f;
                }
                return from_code(shared->result, loc);
            }
        }
        if (c_.encrypt) {
            if (auto f = check_encryption(loc)) return f;
        }
        conn_ = std::move(conn);
        return std::nullopt;
    }

    static std::optional<Failure> check_encryption(const Location& loc) {
        Location root{loc.server, loc.share, {}};
        HANDLE h = ::CreateFileW(long_unc(root).c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) return from_code(::GetLastError(), loc);
        FILE_REMOTE_PROTOCOL_INFO info{};
        BOOL ok = ::GetFileInformationByHandleEx(h, FileRemoteProtocolInfo, &info, sizeof info);
        DWORD code = ok ? 0 : ::GetLastError();
        ::CloseHandle(h);
        Failure f;
        if (!ok) {
            f.message = "The encryption of the SMB session cannot be verified: " + system_text(code);
            return f;
        }
        ULONG share_flags = info.ProtocolSpecific.Smb2.Share.CachingFlags;
        if (info.ProtocolMajorVersion < 3 || !(share_flags & kShareFlagEncryptData)) {
            f.message =
                "The SMB server " + loc.server + " does not encrypt the session to the share \"" + loc.share + "\".";
            return f;
        }
        return std::nullopt;
    }

    Connection c_;
    std::shared_ptr<Connected> conn_;
};

}  // namespace

const Availability& availability() {
    static const Availability a{true, "the Windows SMB client", ""};
    return a;
}

Availability probe(const char*) { return availability(); }

Outcome<std::unique_ptr<Session>> open_session(const Connection& conn) {
    return std::unique_ptr<Session>(std::make_unique<WinSession>(conn));
}

}  // namespace lib::platform::smbclient
