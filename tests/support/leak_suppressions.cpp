// Leak-check suppressions for every test program (sanitizer builds).
//
// libsmbclient keeps process-wide allocations that it never frees; they are
// its own, not this library's.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libsmbclient.so\nleak:libsmbconf.so\nleak:libsamba-\nleak:libtalloc.so\nleak:libgnutls.so\n";
}
