// The private namespaces of a test process, so that the servers it starts
// change nothing of the machine's network or file system.
//
// - The network: the first enter_private_network() moves the calling thread
//   (the test's; the servers and programs it starts later inherit it) into a
//   network namespace of its own with its loopback up. The Samba servers and
//   the container engine of one process share it: whatever they set up
//   (addresses, bridges, forwarding, firewall rules) ends with the namespace.
// - The file system: enter_private_mounts() gives the calling thread a mount
//   namespace of its own in which the named system directories are overlays
//   whose changes go to a memory file system mounted at a directory of the
//   test's: what a server writes there (state, leases, locks) never reaches
//   the machine's directories and goes when the namespace goes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// Why this process cannot have a network namespace of its own (root without
// CAP_SYS_ADMIN, as in some containers), or nothing: tried in a child.
std::optional<std::string> private_network_unavailable();

// Enters the private network namespace on the first call; later calls do
// nothing. Throws std::runtime_error with the step that failed.
void enter_private_network();

// Whether this process's root directory is that of its mount namespace:
// not so in a chroot, where the mounts of a namespace cannot be made private
// and the container engine's programs, which enter the namespaces of a
// container, end up in the namespace's root (the machine's) instead of the
// container's.
bool root_is_the_namespace_root();
inline constexpr const char* kChrootRoot =
    "the root directory is not that of the mount namespace (a chroot): make the tree the namespace's root "
    "(pivot_root, or a container) to run the tests in it";

// Enters a mount namespace of its own (every mount private to it) in which
// each of `dirs` is an overlay of itself whose changes lie on a memory file
// system mounted at `changes` (an existing empty directory). Throws
// std::runtime_error with the step that failed.
void enter_private_mounts(const std::filesystem::path& changes, const std::vector<std::string>& dirs);

// Unmounts, in this process's mount namespace, every mount at or below one
// of `paths`, the deepest first (lazily: a busy one goes when it is free).
void unmount_below(const std::vector<std::filesystem::path>& paths);

// The running processes that share this process's mount namespace, other
// than this one and its own children (which their starters stop and reap):
// what the servers it started left behind.
std::vector<pid_t> others_in_this_mount_namespace();

// Whether the process exists and has not ended (a zombie has).
bool process_running(pid_t pid);

}  // namespace testsupport
