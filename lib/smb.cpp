#include "lib/smb.h"

#include <climits>
#include <cmath>
#include <utility>

#include "lib/path.h"

namespace lib::smb {

namespace sc = platform::smbclient;

namespace detail {

namespace {

constexpr const char* kNotFound = "No such file or directory on the SMB server.";
// Compared with the client's strerror text to recognise a case, not shown to the caller, so it has
// to match that text character for character.
constexpr const char* kNoSuchFile = "No such file or directory";

std::string io_error(const Failure& f, const std::string& filename) {
    return "I/O error \"" + f.strerror + "\" while opening or reading " + filename;
}

}  // namespace

Result<Location> parse_location(std::string_view filename) {
    // Refused before the split, because a NUL would cut a name short wherever it is passed on as a
    // C string.
    if (filename.find('\0') != std::string_view::npos) return fail("The SMB location contains a NUL character.");
    const std::vector<std::string_view> segments = path::components(filename, path::PathFlavour::Windows);
    if (segments.empty()) return fail("The SMB location names no server.");
    if (segments.size() < 2) return fail("The SMB location names no share.");
    Location loc;
    loc.server = segments[0];
    loc.share = segments[1];
    // "server/share/logs/a.txt" leaves {"logs", "a.txt"} here; "server/share" leaves an empty
    // path, the root of the share.
    loc.path.assign(segments.begin() + 2, segments.end());
    return loc;
}

std::string entry_path(const std::string& filename, const std::string& name) {
    if (path::ends_with_sep(filename, path::PathFlavour::Windows)) return filename + name;
    return filename + "\\" + name;
}

std::string unknown_error(const std::string& filename, const std::string& message) {
    return "Unknown error opening or reading " + filename + ":\n" + message;
}

Result<std::vector<Entry>> glob_failure(const Failure& f, const std::string& filename) {
    switch (f.role) {
        case sc::Role::Authentication:
        case sc::Role::LogonFailure:
            return fail("Login failed");
        case sc::Role::OSError:
            // Must come before the strerror test below: a failure that fits both is an error, not
            // an empty list.
            if (f.cause == sc::Status::ObjectNameNotFound) return fail(kNotFound);
            if (f.strerror == kNoSuchFile) return std::vector<Entry>{};
            return fail(io_error(f, filename));
        case sc::Role::Other:
            break;
    }
    return fail(unknown_error(filename, f.message));
}

// Keeps the client's own text for a failed logon, where glob_failure gives a fixed one.
// Stream::read uses it too, so a failure halfway through a file is worded like one at opening.
std::string open_failure(const Failure& f, const std::string& filename) {
    switch (f.role) {
        case sc::Role::Authentication:
        case sc::Role::LogonFailure:
            return f.message;
        case sc::Role::OSError:
            if (f.cause == sc::Status::FileIsADirectory) return "The file specified is a directory, expected a file.";
            if (f.cause == sc::Status::ObjectNameNotFound) return kNotFound;
            return io_error(f, filename);
        case sc::Role::Other:
            break;
    }
    return unknown_error(filename, f.message);
}

int timeout_ms(double seconds) {
    if (!(seconds > 0)) return 1;  // also NaN
    double ms = seconds * 1000.0;
    // Capped before the rounding, because llround has no defined result for a value beyond long
    // long, such as infinity.
    if (!(ms < static_cast<double>(INT_MAX))) return INT_MAX;
    long long rounded = std::llround(ms);
    // 0.0004 seconds is 0.4 ms and rounds to 0, which is raised to 1; 1.5 seconds gives 1500.
    return rounded < 1 ? 1 : static_cast<int>(rounded);
}

}  // namespace detail

namespace {

sc::Connection connection(const std::optional<std::string>& username, const std::optional<std::string>& password,
                          double timeout, bool encrypt) {
    sc::Connection c;
    c.username = username.value_or("");
    c.password = password.value_or("");
    c.timeout_ms = detail::timeout_ms(timeout);
    c.encrypt = encrypt;
    return c;
}

}  // namespace

ClientStatus detail::client_status_of(const sc::Availability& a) {
    ClientStatus s;
    s.available = a.available;
    if (!a.available) {
        s.component = a.component;
        // A client that is there but cannot be loaded says why.
        s.message = a.installed ? "The SMB client \"" + a.component + "\" cannot be loaded: " + a.error
                                : "The SMB client \"" + a.component + "\" is not installed.";
    }
    return s;
}

const ClientStatus& client_status() {
    // Worked out once, even when several threads make the first call together, and kept until the
    // process ends: a client installed later is not noticed before a restart.
    static const ClientStatus status = detail::client_status_of(sc::availability());
    return status;
}

Result<std::vector<Entry>> glob(const std::string& filename, const std::optional<std::string>& username,
                                const std::optional<std::string>& password, double timeout,
                                const GlobOptions& options) {
    const ClientStatus& status = client_status();
    if (!status.available) return fail(detail::unknown_error(filename, status.message));
    auto loc = detail::parse_location(filename);
    if (!loc) return fail(detail::unknown_error(filename, loc.error()));

    auto session = sc::open_session(connection(username, password, timeout, options.encrypt));
    if (!session) return detail::glob_failure(session.error(), filename);

    auto self = (*session)->stat(*loc);
    if (!self) return detail::glob_failure(self.error(), filename);
    // Only a regular file ends here, with the location as given for its path. Anything else goes
    // on to list, whose failure becomes the result of the call.
    if (self->status.is_regular()) {
        std::vector<Entry> one;
        one.emplace_back(self->name, filename, self->status);
        return one;
    }

    auto members = (*session)->list(*loc, options.pattern);
    if (!members) return detail::glob_failure(members.error(), filename);
    std::vector<Entry> entries;
    entries.reserve(members->size());
    for (auto& m : *members) {
        // Has to be built before the next line moves m.name away.
        std::string path = detail::entry_path(filename, m.name);
        entries.emplace_back(std::move(m.name), std::move(path), m.status);
    }
    return entries;
}

Result<Stream> open_file(const std::string& filename, const std::optional<std::string>& username,
                         const std::optional<std::string>& password, double timeout, const OpenOptions& options) {
    const ClientStatus& status = client_status();
    if (!status.available) return fail(detail::unknown_error(filename, status.message));
    auto loc = detail::parse_location(filename);
    if (!loc) return fail(detail::unknown_error(filename, loc.error()));

    auto session = sc::open_session(connection(username, password, timeout, options.encrypt));
    if (!session) return fail(detail::open_failure(session.error(), filename));
    auto file = (*session)->open(*loc);
    if (!file) return fail(detail::open_failure(file.error(), filename));
    // The local session handle ends with this function, so the file handed to the Stream has to
    // keep whatever it still needs.
    return Stream(std::move(*file), filename);
}

Stream::Stream(std::unique_ptr<platform::smbclient::File> file, std::string filename)
    : file_(std::move(file)), filename_(std::move(filename)) {}

Stream& Stream::operator=(Stream&& other) noexcept {
    // Without this test, assigning a stream to itself would close its own file.
    if (this != &other) {
        close();
        file_ = std::move(other.file_);
        filename_ = std::move(other.filename_);
    }
    return *this;
}

Stream::~Stream() { close(); }

// A second call does nothing, as file_ is null after the first; the destructor and the move
// assignment rely on that.
void Stream::close() {
    if (file_) {
        file_->close();
        file_.reset();
    }
}

Result<Bytes> Stream::read(std::optional<std::size_t> n) {
    // Misuse of a closed or default-constructed stream throws, unlike a failure of the server,
    // which comes back in the Result.
    if (!file_) throw ValueError("read of closed file");
    Bytes out;
    std::size_t want = n.value_or(SIZE_MAX);
    constexpr std::size_t kChunk = 64 * 1024;
    std::string buf;
    // A short read does not end the loop; the wanted size or a read of 0 bytes does. For n =
    // 100000 it asks for 65536 bytes and, if all arrive, for 34464 more. With n = 0 nothing is
    // asked of the file.
    while (out.data.size() < want) {
        std::size_t ask = std::min(kChunk, want - out.data.size());
        buf.resize(ask);
        auto got = file_->read(buf.data(), ask);
        // The bytes gathered so far are dropped: the caller gets the message alone.
        if (!got) return fail(detail::open_failure(got.error(), filename_));
        if (*got == 0) break;
        out.data.append(buf.data(), *got);
    }
    return out;
}

void init() {}

}  // namespace lib::smb
