// Lists a directory with lib::disk::glob_status, which reads every match's
// status relative to its directory, the way the size trend check collects
// its files.
#include <cstdio>

#include "lib/disk.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    long long total = 0, files = 0;
    for (const lib::disk::GlobMatch& m : lib::disk::glob_status(argv[1])) {
        if (!m.status || m.status->is_dir()) continue;
        total += m.status->st_size;
        ++files;
    }
    std::printf("%lld files, %lld bytes\n", files, total);
    return 0;
}
