// lib.disk: confined reading: the streams of read_file, the containment test
// of allowed roots, paths relocated below a root.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/disk.h"
#include "lib/disk/internal.h"
#include "lib/platform/fs.h"
#include "lib/unicode.h"
#include "lib/utf8.h"

namespace lib::disk {

namespace fs = lib::platform::fs;

namespace {

using detail::ChunkedInput;
using detail::decode_error_text;
using detail::io_read_message;
using path::ends_with_sep;
using path::separator;
using path::windows_prefix_len;

}  // namespace

struct ReadStream::Impl : ChunkedInput {
    std::string filename;
    bool binary = false;

    // fill() with the read failure's message.
    Result<bool> more() {
        auto r = fill();
        if (!r) return fail(io_read_message(r.error(), filename));
        return *r;
    }
};

ReadStream::ReadStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ReadStream::ReadStream(ReadStream&&) noexcept = default;
ReadStream& ReadStream::operator=(ReadStream&&) noexcept = default;
ReadStream::~ReadStream() = default;

Result<std::string> ReadStream::read(std::optional<std::int64_t> max) {
    Impl& s = *impl_;
    const bool limited = max && *max >= 0;
    const std::uint64_t limit = limited ? static_cast<std::uint64_t>(*max) : 0;
    std::string out;
    if (s.binary) {
        for (;;) {
            std::size_t avail = s.buf.size() - s.pos;
            if (limited && out.size() + avail >= limit) {
                std::size_t take = static_cast<std::size_t>(limit - out.size());
                out.append(s.buf, s.pos, take);
                s.pos += take;
                return out;
            }
            out.append(s.buf, s.pos, avail);
            s.pos += avail;
            auto more = s.more();
            if (!more) return fail(more.error());
            if (!*more) return out;
        }
    }
    // Text: strict UTF-8, CR LF and lone CR as LF.
    std::uint64_t chars = 0;
    for (;;) {
        if (limited && chars >= limit) return out;
        if (s.pos >= s.buf.size() || (s.buf.size() - s.pos < 4 && !s.eof)) {
            auto more = s.more();
            if (!more) return fail(more.error());
            if (s.pos >= s.buf.size()) return out;
        }
        const auto* p = reinterpret_cast<const unsigned char*>(s.buf.data()) + s.pos;
        std::size_t avail = s.buf.size() - s.pos;
        if (p[0] == '\r') {
            if (avail < 2 && !s.eof) {
                auto more = s.more();
                if (!more) return fail(more.error());
                continue;
            }
            out += '\n';
            s.pos += (avail >= 2 && p[1] == '\n') ? 2 : 1;
            ++chars;
            continue;
        }
        if (p[0] < 0x80) {
            // A run of ASCII without CR at once.
            std::size_t n = 0;
            std::size_t cap = limited ? static_cast<std::size_t>(std::min<std::uint64_t>(limit - chars, avail)) : avail;
            while (n < cap && p[n] < 0x80 && p[n] != '\r') ++n;
            out.append(reinterpret_cast<const char*>(p), n);
            s.pos += n;
            chars += n;
            continue;
        }
        utf8::Strict d = utf8::decode_strict(s.buf, s.pos);
        if (d.fault == utf8::Fault::Truncated && !s.eof) {
            auto more = s.more();
            if (!more) return fail(more.error());
            continue;
        }
        if (d.fault != utf8::Fault::None)
            return fail("Unknown error opening or reading " + s.filename + ": " +
                        decode_error_text(d.fault, s.buf[s.pos], s.offset + s.pos));
        out.append(s.buf, s.pos, d.len);
        s.pos += d.len;
        ++chars;
    }
}

namespace {
bool resolved_within(const std::string& real, const std::vector<std::string>& roots);
}  // namespace

Result<ReadStream> open_for_read(const std::string& filename, bool binary,
                                 const std::vector<std::string>& allowed_roots, bool nofollow) {
    if (!allowed_roots.empty()) {
        auto refusal = [&] {
            return fail("Refusing to read \"" + filename + "\": resolved path is outside the allowed roots (" +
                        utf8::join(allowed_roots, ", ") + "); bind-mount it in if intended.");
        };
        std::optional<std::string> real = fs::real_path(filename);
        if (!real || !resolved_within(*real, allowed_roots)) return refusal();
        // The test was on the resolved path; what is read must be the file
        // that lies there.
        std::optional<Result<ReadStream>> stream = open_checked(filename, *real, binary, nofollow);
        if (!stream) return refusal();
        return std::move(*stream);
    }
    auto impl = std::make_unique<ReadStream::Impl>();
    impl->filename = filename;
    impl->binary = binary;
    if (fs::SysResult<void> o = impl->file.open(filename, nofollow); !o)
        return fail(io_read_message(o.error(), filename));
    return ReadStream(std::move(impl));
}

std::optional<Result<ReadStream>> open_checked(const std::string& filename, const std::string& real, bool binary,
                                               bool nofollow) {
    auto impl = std::make_unique<ReadStream::Impl>();
    impl->filename = filename;
    impl->binary = binary;
    fs::SysResult<void> o = impl->file.open_checked(filename, real, nofollow);
    if (!o && o.error().is_changed()) return std::nullopt;
    if (!o) return Result<ReadStream>(fail(io_read_message(o.error(), filename)));
    return Result<ReadStream>(ReadStream(std::move(impl)));
}

Result<std::string> read_file(const std::string& filename, const ReadOptions& opts) {
    auto stream = open_for_read(filename, opts.binary, opts.allowed_roots, opts.nofollow);
    if (!stream) return fail(stream.error());
    return stream->read(opts.max_bytes);
}

namespace detail {

std::string case_normal(std::string canonical, PathFlavour flavour) {
    if (flavour != PathFlavour::Windows) return canonical;
    std::replace(canonical.begin(), canonical.end(), '/', '\\');
    return unicode::lower(canonical);
}

}  // namespace detail

namespace {

// Whether a path that real_path gave lies below one of the roots. The path is
// not resolved again: on Windows a second resolution of the long form that
// real_path gives rewrites names that only that form can hold (a trailing
// dot or space), and could move the path into a root.
bool resolved_within(const std::string& real, const std::vector<std::string>& roots) {
    const PathFlavour fl = native_flavour();
    std::string p = detail::case_normal(real, fl);
    for (const std::string& root : roots) {
        std::optional<std::string> real_root = fs::real_path(root);
        if (real_root && path::within(p, detail::case_normal(*real_root, fl), fl)) return true;
    }
    return false;
}

}  // namespace

bool is_within(const std::string& path, const std::vector<std::string>& roots) {
    std::optional<std::string> real = fs::real_path(path);
    return real && resolved_within(*real, roots);
}

std::string under_root(const std::string& root, const std::string& path, PathFlavour flavour) {
    std::string_view rest(path);
    if (flavour == PathFlavour::Windows) rest.remove_prefix(windows_prefix_len(rest));
    std::string out = root;
    const char sep = separator(flavour);
    // A backslash separates here on every platform.
    for (std::string_view seg : path::components(rest, PathFlavour::Windows)) {
        if (seg == "." || seg == "..") continue;
        if (!out.empty() && !ends_with_sep(out, flavour)) out += sep;
        out.append(seg);
    }
    return out;
}

}  // namespace lib::disk
