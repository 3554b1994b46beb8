// The SMB client on Linux: Debian's libsmbclient, loaded with dlopen on first
// use. The few entry points used here are declared below from the library's
// documented interface; nothing of it is linked.
//
// What the library reports and how it is turned into the seam's roles:
// - It gives errno, never the server's status. Whether a connection (session
//   and tree connect) was set up is seen through the library's hook that adds
//   a connected server to its cache. A failure before that is a logon failure
//   (EACCES), a missing share (ENOENT) or a connection failure (any other
//   error); after it, an error on a path (OS-level) or a lost connection.
// - ENOENT on a path does not say whether the last name or a directory on the
//   way is missing: the parent is asked for, and a parent that exists as a
//   directory makes it the last name (STATUS_OBJECT_NAME_NOT_FOUND), anything
//   else a missing path (STATUS_OBJECT_PATH_NOT_FOUND). EISDIR is
//   STATUS_FILE_IS_A_DIRECTORY.
// - With encryption required the library asks for SMB3 encryption right after
//   the session set-up, but when the server cannot encrypt it only prints
//   "Encryption required and ..." on standard output and goes on without
//   encryption. So an encrypted session is made of three things: the
//   encryption level "require", SMB3 as the lowest protocol, and the library's
//   own report read back from its output: a session that printed it is
//   refused. The tests prove this against a server with encryption off.
// - The library writes diagnostics on standard output. Every call into it runs
//   with file descriptor 1 pointed at a private memory file (the program is
//   single-threaded), and its debug output goes to a callback that drops it.
// - libsmbclient lists whole directories (it has no search pattern), so the
//   pattern is matched here, without regard to case as a Windows server does.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "lib/errors.h"
#include "lib/platform/smbclient.h"

namespace lib::platform::smbclient {

namespace {

constexpr const char* kLibrary = "libsmbclient.so.0";

// The library's types, as its interface documents them.
struct Ctx;        // SMBCCTX
struct Fd;         // SMBCFILE
struct Srv;        // SMBCSRV
struct FileInfo {  // struct libsmb_file_info
    std::uint64_t size;
    std::uint16_t attrs;
    uid_t uid;
    gid_t gid;
    struct timespec btime_ts;
    struct timespec mtime_ts;
    struct timespec atime_ts;
    struct timespec ctime_ts;
    char* name;
    char* short_name;
};
constexpr int kEncryptNone = 0;     // SMBC_ENCRYPTLEVEL_NONE
constexpr int kEncryptRequire = 2;  // SMBC_ENCRYPTLEVEL_REQUIRE

using AuthFn = void (*)(Ctx*, const char*, const char*, char*, int, char*, int, char*, int);
using LogFn = void (*)(void*, int, const char*);
using AddCachedFn = int (*)(Ctx*, Srv*, const char*, const char*, const char*, const char*);
using StatFn = int (*)(Ctx*, const char*, struct stat*);
using OpendirFn = Fd* (*)(Ctx*, const char*);
using ReaddirPlus2Fn = const FileInfo* (*)(Ctx*, Fd*, struct stat*);
using ClosedirFn = int (*)(Ctx*, Fd*);
using OpenFn = Fd* (*)(Ctx*, const char*, int, mode_t);
using ReadFn = ssize_t (*)(Ctx*, Fd*, void*, size_t);
using CloseFn = int (*)(Ctx*, Fd*);

struct Api {
    Ctx* (*new_context)();
    Ctx* (*init_context)(Ctx*);
    int (*free_context)(Ctx*, int);
    void (*set_debug)(Ctx*, int);
    void (*set_log_callback)(Ctx*, void*, LogFn);
    int (*set_configuration)(Ctx*, const char*);
    void (*set_timeout)(Ctx*, int);
    void (*set_debug_to_stderr)(Ctx*, int);
    void (*set_no_auto_anonymous_login)(Ctx*, int);
    void (*set_use_kerberos)(Ctx*, int);
    void (*set_fallback_after_kerberos)(Ctx*, int);
    void (*set_use_ccache)(Ctx*, int);
    void (*set_encryption_level)(Ctx*, int);
    int (*set_protocols)(Ctx*, const char*, const char*);
    void (*set_user_data)(Ctx*, void*);
    void* (*get_user_data)(Ctx*);
    void (*set_auth_fn)(Ctx*, AuthFn);
    AddCachedFn (*get_add_cached)(Ctx*);
    void (*set_add_cached)(Ctx*, AddCachedFn);
    StatFn (*get_stat)(Ctx*);
    OpendirFn (*get_opendir)(Ctx*);
    ReaddirPlus2Fn (*get_readdirplus2)(Ctx*);
    ClosedirFn (*get_closedir)(Ctx*);
    OpenFn (*get_open)(Ctx*);
    ReadFn (*get_read)(Ctx*);
    CloseFn (*get_close)(Ctx*);
};

template <class F>
bool bind(void* handle, const char* name, F& fn, std::string& error) {
    void* sym = ::dlsym(handle, name);
    if (!sym) {
        if (error.empty()) error = std::string("symbol ") + name + " not found";
        return false;
    }
    fn = reinterpret_cast<F>(sym);
    return true;
}

Availability load(const char* soname, Api& api) {
    Availability a;
    a.component = soname;
    // Never closed: the library keeps process-wide state.
    void* h = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char* e = ::dlerror();
        a.error = e ? e : "cannot be loaded";
        // The loader names the file it did not find: this one (not
        // installed), or one that it needs (installed, but broken).
        a.installed = !a.error.starts_with(std::string(soname) + ": cannot open shared object file");
        return a;
    }
    std::string err;
    bool ok = true;
    ok &= bind(h, "smbc_new_context", api.new_context, err);
    ok &= bind(h, "smbc_init_context", api.init_context, err);
    ok &= bind(h, "smbc_free_context", api.free_context, err);
    ok &= bind(h, "smbc_setDebug", api.set_debug, err);
    ok &= bind(h, "smbc_setLogCallback", api.set_log_callback, err);
    ok &= bind(h, "smbc_setConfiguration", api.set_configuration, err);
    ok &= bind(h, "smbc_setTimeout", api.set_timeout, err);
    ok &= bind(h, "smbc_setOptionDebugToStderr", api.set_debug_to_stderr, err);
    ok &= bind(h, "smbc_setOptionNoAutoAnonymousLogin", api.set_no_auto_anonymous_login, err);
    ok &= bind(h, "smbc_setOptionUseKerberos", api.set_use_kerberos, err);
    ok &= bind(h, "smbc_setOptionFallbackAfterKerberos", api.set_fallback_after_kerberos, err);
    ok &= bind(h, "smbc_setOptionUseCCache", api.set_use_ccache, err);
    ok &= bind(h, "smbc_setOptionSmbEncryptionLevel", api.set_encryption_level, err);
    ok &= bind(h, "smbc_setOptionProtocols", api.set_protocols, err);
    ok &= bind(h, "smbc_setOptionUserData", api.set_user_data, err);
    ok &= bind(h, "smbc_getOptionUserData", api.get_user_data, err);
    ok &= bind(h, "smbc_setFunctionAuthDataWithContext", api.set_auth_fn, err);
    ok &= bind(h, "smbc_getFunctionAddCachedServer", api.get_add_cached, err);
    ok &= bind(h, "smbc_setFunctionAddCachedServer", api.set_add_cached, err);
    ok &= bind(h, "smbc_getFunctionStat", api.get_stat, err);
    ok &= bind(h, "smbc_getFunctionOpendir", api.get_opendir, err);
    ok &= bind(h, "smbc_getFunctionReaddirPlus2", api.get_readdirplus2, err);
    ok &= bind(h, "smbc_getFunctionClosedir", api.get_closedir, err);
    ok &= bind(h, "smbc_getFunctionOpen", api.get_open, err);
    ok &= bind(h, "smbc_getFunctionRead", api.get_read, err);
    ok &= bind(h, "smbc_getFunctionClose", api.get_close, err);
    if (!ok) {
        a.error = err;
        a.installed = true;
        return a;
    }
    a.available = true;
    return a;
}

Api& api() {
    static Api a{};
    return a;
}

// Points file descriptor 1 at a private memory file while the library runs,
// and keeps what it wrote there. Where no memory file can be made, at the
// null device: nothing of the library reaches the program's output then, and
// nothing is caught.
class QuietStdout {
public:
    explicit QuietStdout(std::string& sink) : sink_(sink) {
        std::fflush(stdout);  // the program's own pending output goes out first
        saved_ = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
        mem_ = ::memfd_create("smbclient-stdout", MFD_CLOEXEC);
        caught_ = mem_ >= 0;
        if (mem_ < 0) mem_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (mem_ >= 0) ::dup2(mem_, 1);
    }
    ~QuietStdout() {
        std::fflush(stdout);  // what the library left in the stdio buffer
        if (saved_ >= 0) {
            ::dup2(saved_, 1);
            ::close(saved_);
        } else {
            ::close(1);
        }
        if (caught_) {
            char buf[4096];
            off_t off = 0;
            for (;;) {
                ssize_t n = ::pread(mem_, buf, sizeof buf, off);
                if (n <= 0) break;
                sink_.append(buf, static_cast<std::size_t>(n));
                off += n;
            }
        }
        if (mem_ >= 0) ::close(mem_);
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;
    // False when the output could not be caught.
    bool watching() const { return caught_; }

private:
    std::string& sink_;
    int saved_ = -1;
    int mem_ = -1;
    bool caught_ = false;
};

bool is_network_error(int err) {
    switch (err) {
        case ETIMEDOUT:
        case ECONNRESET:
        case ECONNREFUSED:
        case ECONNABORTED:
        case EPIPE:
        case ENOTCONN:
        case EHOSTUNREACH:
        case EHOSTDOWN:
        case ENETUNREACH:
        case ENETDOWN:
            return true;
        default:
            return false;
    }
}

// One library context with its credentials; shared by a session and the
// files it opened.
struct Context {
    Ctx* ctx = nullptr;
    std::string server;
    std::string domain, user, password;
    bool encrypt = true;
    bool connected = false;          // a session and tree connect were set up
    bool too_long = false;           // a credential did not fit the library's buffer
    bool unwatched = false;          // the library's output could not be read
    std::string output;              // what the library printed
    std::string encryption_refusal;  // its report that it could not encrypt
    AddCachedFn add_cached = nullptr;

    ~Context() {
        if (ctx) {
            std::string ignored;
            QuietStdout quiet(ignored);
            api().free_context(ctx, 1);
        }
    }

    // After every call: did the library say that it could not encrypt?
    void check_output(bool watched) {
        if (!watched) unwatched = true;
        if (!encrypt || !encryption_refusal.empty()) return;
        std::size_t at = output.find("Encryption required and");
        if (at == std::string::npos) return;
        std::size_t end = output.find('\n', at);
        encryption_refusal = output.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }
    // Encryption is asked for but not proven.
    std::optional<Failure> encryption_failure() const {
        if (!encrypt) return std::nullopt;
        Failure f;
        if (!encryption_refusal.empty()) {
            f.message = "The SMB server " + server + " cannot encrypt the session: " + encryption_refusal;
            return f;
        }
        if (unwatched) {
            f.message = "The SMB client's output cannot be read, so encryption cannot be verified.";
            return f;
        }
        return std::nullopt;
    }
};

// Runs one stretch of library calls with standard output caught, and looks at
// what the library printed once the stretch is over.
class CallGuard {
public:
    explicit CallGuard(Context& c) : c_(c) { quiet_.emplace(c.output); }
    ~CallGuard() {
        bool watched = quiet_->watching();
        quiet_.reset();
        c_.check_output(watched);
    }
    CallGuard(const CallGuard&) = delete;
    CallGuard& operator=(const CallGuard&) = delete;

private:
    Context& c_;
    std::optional<QuietStdout> quiet_;
};

void drop_log(void*, int, const char*) {}

void auth(Ctx* c, const char*, const char*, char* wg, int wglen, char* un, int unlen, char* pw, int pwlen) {
    auto* self = static_cast<Context*>(api().get_user_data(c));
    auto put = [&](char* buf, int len, const std::string& value) {
        if (!buf || len <= 0) return;
        if (value.size() >= static_cast<std::size_t>(len)) {
            self->too_long = true;
            buf[0] = '\0';
            return;
        }
        std::memcpy(buf, value.c_str(), value.size() + 1);
    };
    if (!self) return;
    put(wg, wglen, self->domain);
    put(un, unlen, self->user);
    put(pw, pwlen, self->password);
}

int add_cached(Ctx* c, Srv* srv, const char* server, const char* share, const char* workgroup, const char* user) {
    auto* self = static_cast<Context*>(api().get_user_data(c));
    int r = self && self->add_cached ? self->add_cached(c, srv, server, share, workgroup, user) : 0;
    if (self) self->connected = true;
    return r;
}

std::string base_name(const Location& loc) { return loc.path.empty() ? loc.share : loc.path.back(); }

// st_mode is handed on as it is: the seam's type bits are the system's.
static_assert(S_IFMT == S_TYPE_MASK && S_IFDIR == S_TYPE_DIR && S_IFREG == S_TYPE_REG);

Info info_of(std::string name, const struct stat& st) {
    Info i;
    i.name = std::move(name);
    i.status.st_size = static_cast<std::int64_t>(st.st_size);
    i.status.st_mode = static_cast<std::uint32_t>(st.st_mode);
    i.status.mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    return i;
}

Failure os_failure(int err, Status cause = Status::None) {
    Failure f;
    f.role = Role::OSError;
    f.err = err;
    f.strerror = strerror_text(err);
    f.cause = cause;
    f.message = f.strerror;
    return f;
}

class PosixFile;

class PosixSession : public Session {
public:
    explicit PosixSession(std::shared_ptr<Context> c) : c_(std::move(c)) {}

    Outcome<Info> stat(const Location& loc) override {
        struct stat st {};
        int err = 0;
        if (raw_stat(loc, st, err) != 0) return std::unexpected(classify(err, loc));
        if (auto f = c_->encryption_failure()) return std::unexpected(*f);
        return info_of(base_name(loc), st);
    }

    Outcome<std::vector<Info>> list(const Location& loc, const std::string& pattern) override {
        std::vector<Info> out;
        int err = 0;
        c_->server = loc.server;
        {
            CallGuard guard(*c_);
            const std::string url = smb_url(loc);
            Fd* dir = api().get_opendir(c_->ctx)(c_->ctx, url.c_str());
            if (!dir) {
                err = errno;
            } else {
                struct stat st {};
                while (const FileInfo* fi = api().get_readdirplus2(c_->ctx)(c_->ctx, dir, &st)) {
                    if (!fi->name) continue;
                    std::string_view name(fi->name);
                    if (name == "." || name == "..") continue;
                    if (!wildcard_match(pattern, name)) continue;
                    out.push_back(info_of(std::string(name), st));
                    st = {};
                }
                api().get_closedir(c_->ctx)(c_->ctx, dir);
            }
        }
        if (err) return std::unexpected(classify(err, loc));
        if (auto f = c_->encryption_failure()) return std::unexpected(*f);
        return out;
    }

    Outcome<std::unique_ptr<File>> open(const Location& loc) override;

    // errno of a failed call turned into the seam's roles.
    Failure classify(int err, const Location& loc) {
        if (auto f = c_->encryption_failure()) return *f;
        Failure f;
        if (!c_->connected) {
            if (c_->too_long) {
                f.message = "The user name or the password is too long for the SMB client.";
            } else if (err == EACCES) {
                f.role = Role::LogonFailure;
                f.message = "The SMB server " + c_->server + " refused the logon: " + strerror_text(err);
            } else if (err == ENOENT) {
                f.message = "The share \"" + loc.share + "\" was not found on the SMB server " + c_->server + ".";
            } else {
                f.message = "Cannot connect to the SMB server " + c_->server + ": " + strerror_text(err);
            }
            return f;
        }
        if (is_network_error(err)) {
            f.message = "The connection to the SMB server " + c_->server + " failed: " + strerror_text(err);
            return f;
        }
        if (err == EISDIR) return os_failure(err, Status::FileIsADirectory);
        if (err == ENOENT) return os_failure(err, missing_cause(loc));
        return os_failure(err);
    }

    std::shared_ptr<Context> context() const { return c_; }

private:
    int raw_stat(const Location& loc, struct stat& st, int& err) {
        c_->server = loc.server;
        int r;
        {
            CallGuard guard(*c_);
            const std::string url = smb_url(loc);
            r = api().get_stat(c_->ctx)(c_->ctx, url.c_str(), &st);
            err = r != 0 ? errno : 0;
        }
        return r;
    }

    // A missing last name, or a directory on the way that is missing?
    Status missing_cause(const Location& loc) {
        if (loc.path.empty()) return Status::ObjectPathNotFound;
        Location parent = loc;
        parent.path.pop_back();
        struct stat st {};
        int err = 0;
        if (raw_stat(parent, st, err) == 0)
            return S_ISDIR(st.st_mode) ? Status::ObjectNameNotFound : Status::ObjectPathNotFound;
        if (err == ENOENT || err == ENOTDIR) return Status::ObjectPathNotFound;
        return Status::ObjectNameNotFound;
    }

    std::shared_ptr<Context> c_;
};

class PosixFile : public File {
public:
    PosixFile(std::shared_ptr<PosixSession> session, Fd* fd) : session_(std::move(session)), fd_(fd) {}
    ~PosixFile() override { close(); }

    Outcome<std::size_t> read(char* buf, std::size_t n) override {
        Context& c = *session_->context();
        if (!fd_) {
            Failure f = os_failure(EBADF);
            return std::unexpected(f);
        }
        ssize_t got;
        int err = 0;
        {
            CallGuard guard(c);
            got = api().get_read(c.ctx)(c.ctx, fd_, buf, n);
            if (got < 0) err = errno;
        }
        if (got < 0) return std::unexpected(session_->classify(err, {}));
        if (auto f = c.encryption_failure()) return std::unexpected(*f);
        return static_cast<std::size_t>(got);
    }

    void close() override {
        if (!fd_) return;
        Context& c = *session_->context();
        CallGuard guard(c);
        api().get_close(c.ctx)(c.ctx, fd_);
        fd_ = nullptr;
    }

private:
    std::shared_ptr<PosixSession> session_;
    Fd* fd_;
};

Outcome<std::unique_ptr<File>> PosixSession::open(const Location& loc) {
    Fd* fd;
    int err = 0;
    c_->server = loc.server;
    {
        CallGuard guard(*c_);
        const std::string url = smb_url(loc);
        fd = api().get_open(c_->ctx)(c_->ctx, url.c_str(), O_RDONLY, 0);
        if (!fd) err = errno;
    }
    if (!fd) return std::unexpected(classify(err, loc));
    auto keep = std::make_shared<PosixSession>(c_);
    auto file = std::make_unique<PosixFile>(keep, fd);
    if (auto f = c_->encryption_failure()) return std::unexpected(*f);
    return std::unique_ptr<File>(std::move(file));
}

}  // namespace

const Availability& availability() {
    static const Availability a = load(kLibrary, api());
    return a;
}

Availability probe(const char* file_name) {
    Api scratch{};
    return load(file_name, scratch);
}

Outcome<std::unique_ptr<Session>> open_session(const Connection& conn) {
    Failure f;
    const Availability& a = availability();
    if (!a.available) {
        f.message = "The SMB client \"" + a.component + "\" cannot be loaded: " + a.error;
        return std::unexpected(f);
    }
    if (conn.username.find('\0') != std::string::npos || conn.password.find('\0') != std::string::npos) {
        f.message = "The user name or the password contains a NUL character.";
        return std::unexpected(f);
    }
    auto c = std::make_shared<Context>();
    c->encrypt = conn.encrypt;
    std::size_t sep = conn.username.find('\\');
    if (sep != std::string::npos) {
        c->domain = conn.username.substr(0, sep);
        c->user = conn.username.substr(sep + 1);
    } else {
        c->user = conn.username;
    }
    c->password = conn.password;

    const Api& x = api();
    int err = 0;
    {
        CallGuard guard(*c);
        Ctx* ctx = x.new_context();
        if (!ctx) {
            err = errno ? errno : ENOMEM;
        } else {
            x.set_debug(ctx, 0);
            x.set_log_callback(ctx, nullptr, drop_log);
            x.set_debug_to_stderr(ctx, 1);
            x.set_user_data(ctx, c.get());
            x.set_auth_fn(ctx, auth);
            c->add_cached = x.get_add_cached(ctx);
            x.set_add_cached(ctx, add_cached);
            x.set_no_auto_anonymous_login(ctx, 1);
            x.set_use_kerberos(ctx, 1);
            x.set_fallback_after_kerberos(ctx, 1);
            x.set_use_ccache(ctx, 0);  // the credentials of this call, not a cached ticket
            x.set_timeout(ctx, conn.timeout_ms);
            x.set_encryption_level(ctx, conn.encrypt ? kEncryptRequire : kEncryptNone);
            if (!x.init_context(ctx)) {
                err = errno ? errno : EINVAL;
                x.free_context(ctx, 1);
            } else {
                c->ctx = ctx;
                // An empty configuration instead of the system's smb.conf.
                x.set_configuration(ctx, "/dev/null");
                // Encryption needs SMB3; the library's default range otherwise.
                x.set_protocols(ctx, conn.encrypt ? "SMB3_00" : "SMB2_02", "SMB3");
            }
        }
    }
    if (!c->ctx) {
        f.message = "The SMB client cannot be initialised: " + strerror_text(err);
        return std::unexpected(f);
    }
    return std::unique_ptr<Session>(std::make_unique<PosixSession>(std::move(c)));
}

}  // namespace lib::platform::smbclient
