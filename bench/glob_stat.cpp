// Lists a directory with lib::disk::glob and reads every entry's size with
// lib::disk::stat, the way the size trend check collects its files.
#include <cstdio>

#include "lib/disk.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    long long total = 0, files = 0;
    for (const std::string& path : lib::disk::glob(argv[1])) {
        auto st = lib::disk::stat(path);
        if (!st || st->is_dir()) continue;
        total += st->st_size;
        ++files;
    }
    std::printf("%lld files, %lld bytes\n", files, total);
    return 0;
}
