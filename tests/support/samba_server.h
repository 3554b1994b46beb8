// Real Samba servers for the tests, on loopback addresses of their own.
//
// samba() starts, once per test process, two smbd servers with a private
// configuration in a directory of their own (in the test run's directory,
// tests/support/run_dir.h, else below /tmp):
//   host        shares `share` (encryption desired) and `secure_share`
//               (encryption required);
//   plain_host  shares `share` with encryption switched off.
// Both serve the same directories (share_dir, secure_dir), so a test writes
// its files there and reads them through either server. `share` is served
// with the rights of the Unix account `user` (a directory of mode 0700 is
// closed to it), `secure_share` with those of root. The first call moves
// the test process into its network namespace of its own
// (tests/support/namespaces.h), where the servers listen on 127.0.0.1 to .3:
// an SMB server of the machine on port 445 (of every address) and the
// servers of test processes that run side by side never meet them. The servers are stopped by their
// PIDs when the process ends (also when a test fails; if the process dies,
// the kernel sends them SIGTERM), or earlier by stop_samba().
//
// Needs root (port 445, a network namespace, a Unix account for the Samba
// user) and the packages of scripts/packages-test.txt.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace testsupport {

struct SambaServers {
    std::string host;         // encrypting server
    std::string plain_host;   // server with encryption off
    std::string silent_host;  // accepts connections on port 445 and never answers
    std::string closed_host;  // nothing listens there
    std::string share = "data";
    std::string secure_share = "secure";
    std::string user = "smbtest";
    std::string password;
    std::filesystem::path share_dir;   // behind `share` on both servers
    std::filesystem::path secure_dir;  // behind `secure_share`
};

// Why the servers cannot run here (not root, no network namespace), or
// nothing. Tests skip then.
std::optional<std::string> samba_unavailable();

// Starts the servers on first call and returns the same description later.
// Throws std::runtime_error with the reason and the server's log when they
// do not come up.
const SambaServers& samba();

// Stops the servers and removes their directories (also done at exit).
void stop_samba();

}  // namespace testsupport
