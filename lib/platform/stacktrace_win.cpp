// Windows side of the call-chain seam: the system's stack walk for the
// addresses (the unwind tables of x64 code), and the symbol table that
// mingw-w64 writes into the executable for the names of its functions. The
// table is read from the executable file only when a trace is printed. An
// address outside the executable (in a system DLL) has no name; files and
// lines are not shown: the system's DbgHelp does not read the DWARF line
// tables of a mingw-w64 build (and Wine's stumbles over some of them).
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lib/platform/stacktrace.h"

namespace lib::platform::stacktrace {

namespace {

constexpr int kMaxFrames = 62;  // the limit of RtlCaptureStackBackTrace before Windows Server 2003

struct Symbol {
    std::uint32_t rva;
    std::string name;
};

// The function symbols of the executable, by address; empty when its file
// or its symbol table cannot be read.
class SymbolTable {
public:
    SymbolTable() { load(); }
    // The name of the function that holds the address, or the empty text.
    std::string lookup(std::uintptr_t pc) const {
        if (pc < base_ || pc >= base_ + image_size_) return {};
        const auto rva = static_cast<std::uint32_t>(pc - base_);
        if (!in_code(rva)) return {};
        auto it = std::upper_bound(symbols_.begin(), symbols_.end(), rva,
                                   [](std::uint32_t r, const Symbol& s) { return r < s.rva; });
        if (it == symbols_.begin()) return {};
        return std::prev(it)->name;
    }

private:
    void load() {
        auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(GetModuleHandleW(nullptr));
        if (!dos || dos->e_magic != IMAGE_DOS_SIGNATURE) return;
        base_ = reinterpret_cast<std::uintptr_t>(dos);
        auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base_ + dos->e_lfanew);
        if (nt->Signature != IMAGE_NT_SIGNATURE) return;
        image_size_ = nt->OptionalHeader.SizeOfImage;
        const IMAGE_SECTION_HEADER* sec = IMAGE_FIRST_SECTION(nt);
        sections_.assign(sec, sec + nt->FileHeader.NumberOfSections);
        const DWORD table_at = nt->FileHeader.PointerToSymbolTable;
        const DWORD count = nt->FileHeader.NumberOfSymbols;
        if (table_at == 0 || count == 0) return;

        std::wstring path(MAX_PATH, L'\0');
        for (;;) {
            DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
            if (n == 0) return;
            if (n < path.size()) {
                path.resize(n);
                break;
            }
            path.resize(path.size() * 2);
        }
        HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (f == INVALID_HANDLE_VALUE) return;
        LARGE_INTEGER size{};
        std::string data;
        // The symbols, then the string table: its size in its first 4 bytes.
        const std::uint64_t symbols_bytes = std::uint64_t{count} * IMAGE_SIZEOF_SYMBOL;
        if (GetFileSizeEx(f, &size) && static_cast<std::uint64_t>(size.QuadPart) > table_at + symbols_bytes &&
            static_cast<std::uint64_t>(size.QuadPart) - table_at < (std::uint64_t{1} << 31)) {
            data.resize(static_cast<std::size_t>(size.QuadPart - table_at));
            LARGE_INTEGER at{};
            at.QuadPart = table_at;
            DWORD got = 0;
            if (!SetFilePointerEx(f, at, nullptr, FILE_BEGIN) ||
                !ReadFile(f, data.data(), static_cast<DWORD>(data.size()), &got, nullptr) || got != data.size())
                data.clear();
        }
        CloseHandle(f);
        if (data.empty()) return;
        const char* strings = data.data() + symbols_bytes;
        const std::size_t strings_size = data.size() - symbols_bytes;

        for (DWORD i = 0; i < count; ++i) {
            IMAGE_SYMBOL s;
            std::memcpy(&s, data.data() + std::size_t{i} * IMAGE_SIZEOF_SYMBOL, IMAGE_SIZEOF_SYMBOL);
            const bool function = ISFCN(s.Type) || (s.StorageClass == IMAGE_SYM_CLASS_EXTERNAL && s.Type == 0);
            if (function && (s.StorageClass == IMAGE_SYM_CLASS_EXTERNAL || s.StorageClass == IMAGE_SYM_CLASS_STATIC) &&
                s.SectionNumber > 0 && static_cast<std::size_t>(s.SectionNumber) <= sections_.size()) {
                std::string name;
                if (s.N.Name.Short != 0) {
                    name.assign(reinterpret_cast<const char*>(s.N.ShortName),
                                strnlen(reinterpret_cast<const char*>(s.N.ShortName), 8));
                } else if (s.N.Name.Long < strings_size) {
                    name.assign(strings + s.N.Name.Long, strnlen(strings + s.N.Name.Long, strings_size - s.N.Name.Long));
                }
                const IMAGE_SECTION_HEADER& in = sections_[s.SectionNumber - 1];
                if (!name.empty() && name[0] != '.' && (in.Characteristics & IMAGE_SCN_CNT_CODE))
                    symbols_.push_back({in.VirtualAddress + s.Value, std::move(name)});
            }
            i += s.NumberOfAuxSymbols;
        }
        std::stable_sort(symbols_.begin(), symbols_.end(),
                         [](const Symbol& a, const Symbol& b) { return a.rva < b.rva; });
    }

    bool in_code(std::uint32_t rva) const {
        for (const IMAGE_SECTION_HEADER& s : sections_)
            if ((s.Characteristics & IMAGE_SCN_CNT_CODE) && rva >= s.VirtualAddress &&
                rva < s.VirtualAddress + s.Misc.VirtualSize)
                return true;
        return false;
    }

    std::uintptr_t base_ = 0;
    std::uintptr_t image_size_ = 0;
    std::vector<IMAGE_SECTION_HEADER> sections_;
    std::vector<Symbol> symbols_;
};

const SymbolTable& symbol_table() {
    static const SymbolTable table;  // read on the first trace only
    return table;
}

}  // namespace

std::vector<void*> capture(int skip) {
    void* buf[kMaxFrames];
    USHORT n = RtlCaptureStackBackTrace(static_cast<DWORD>(skip + 1), kMaxFrames, buf, nullptr);
    return std::vector<void*>(buf, buf + n);
}

std::vector<Location> describe(const std::vector<void*>& pcs) {
    std::vector<Location> out(pcs.size());
    const SymbolTable& table = symbol_table();
    for (std::size_t i = 0; i < pcs.size(); ++i) {
        // The call instruction, not the one after it.
        out[i].symbol = table.lookup(reinterpret_cast<std::uintptr_t>(pcs[i]) - 1);
    }
    return out;
}

}  // namespace lib::platform::stacktrace
