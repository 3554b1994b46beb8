// Windows side of the container engine seam: programs found with the
// system's search (PATH and PATHEXT), engines on named pipes.
#include <windows.h>

#include <vector>

#include "lib/platform/container_engine.h"
#include "lib/platform/environ.h"
#include "lib/platform/wide_win.h"

namespace lib::platform {

namespace {

using wide::narrow;
using wide::widen;

std::optional<std::string> search(const std::wstring& path, const std::wstring& name, const wchar_t* ext) {
    std::vector<wchar_t> buf(MAX_PATH);
    for (int attempt = 0; attempt < 3; ++attempt) {
        DWORD n = SearchPathW(path.c_str(), name.c_str(), ext, static_cast<DWORD>(buf.size()), buf.data(), nullptr);
        if (n == 0) return std::nullopt;
        // On success n leaves out the terminator and is below the buffer size; when the buffer is
        // too small, n is the size needed. The attempts are bounded in case the result keeps
        // growing between calls.
        if (n < buf.size()) {
            DWORD attrs = GetFileAttributesW(buf.data());
            // The search can match a directory too, which is no program.
            if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
            return narrow(buf.data(), n);
        }
        buf.resize(n + 1);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> find_program(std::string_view name) {
    if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
    // PATH only: SearchPathW without a path would also look into the
    // program's and the working directory.
    std::optional<std::string> path = get_env("PATH");
    if (!path || path->empty()) return std::nullopt;
    std::wstring wpath = widen(*path), wname = widen(name);
    // Without an extension to add, a plain file "docker" would match as it stands. Such a hit is
    // dropped in favour of PATHEXT, while one for "docker.exe" is returned.
    if (auto found = search(wpath, wname, nullptr); found && name.find('.') != std::string_view::npos) return found;
    std::string exts = get_env("PATHEXT").value_or(".COM;.EXE;.BAT;.CMD");
    std::string_view rest = exts;
    while (!rest.empty()) {
        std::size_t semi = rest.find(';');
        std::string_view ext = rest.substr(0, semi);
        if (!ext.empty()) {
            // Each extension is tried over the whole path first: with ".COM;.EXE" a .COM file in
            // the last directory wins over an .EXE in the first.
            if (auto found = search(wpath, wname, widen(ext).c_str())) return found;
        }
        if (semi == std::string_view::npos) break;
        rest.remove_prefix(semi + 1);
    }
    return std::nullopt;
}

std::string default_container_engine_address() { return "npipe:////./pipe/docker_engine"; }

EngineProbe probe_container_engine(std::string_view address, int timeout_ms) {
    if (!address.starts_with("npipe://")) return EngineProbe::not_examined;
    std::wstring pipe = widen(address.substr(8));
    for (wchar_t& c : pipe)
        if (c == L'/') c = L'\\';
    // A wait of 0 would mean the pipe's own default timeout, so 1 is the least passed. A pipe that
    // does not exist fails at once, whatever the timeout.
    if (!WaitNamedPipeW(pipe.c_str(), static_cast<DWORD>(timeout_ms > 0 ? timeout_ms : 1)))
        return EngineProbe::unreachable;
    return EngineProbe::reachable;
}

}  // namespace lib::platform
