// A private container engine for the tests: a rootful Podman service on a
// Unix socket of this test process, started once per process by
// container_engine(), which then points DOCKER_HOST at it, so that the
// container operations of lib::vhtest use it through whichever client they
// pick (docker or podman on PATH). It runs with runc and lower limits
// (crun and the default limits fail on machines of this kind) and a CNI
// network set-up with name resolution, so that published ports are
// reachable on 127.0.0.1 and containers find each other by alias.
//
// Everything of the engine belongs to this process and goes with it:
// - It runs, with everything it starts, in the process's private network
//   namespace (tests/support/namespaces.h): its bridges, addresses,
//   forwarding and firewall rules never reach the machine's network, and
//   the tests reach its published ports there.
// - Its storage, images, networks, run-time state and temporary files lie in
//   a directory of this process, "vhtest-podman.XXXXXX" in the test run's
//   directory (tests/support/run_dir.h), else in the temporary directory.
//   What it and its helpers keep at fixed places of the system (/run: the
//   network namespaces, the runtime's and the name server's state;
//   /var/lib: the address leases, the image cache; /var/tmp) goes to
//   overlays of those directories in a mount namespace of this process, with
//   their changes on a memory file system in that directory.
// - When the process ends, its containers are removed, the service is
//   stopped by its PID, what the engine left running in the process's mount
//   namespace is ended (SIGTERM, then SIGKILL), and the directory is removed.
// No image registry is needed: the test images are made from this
// machine's files (tests/support/test_images.sh) and imported into the
// process's storage on first use.
//
// Needs root and the packages of scripts/packages-test.txt.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/shell.h"

namespace testsupport {

// Why the engine may not or cannot run here (VHTEST_NO_CONTAINER, no
// podman, not root), or nothing.
std::optional<std::string> container_engine_unavailable();

struct ContainerEngine {
    std::string address;  // "unix:///.../podman.sock"
    std::string podman;   // the podman program
};

// Starts the engine on first call (skips the test, lib::vhtest::SkipTest,
// with the service's log when it does not come up) and sets DOCKER_HOST.
const ContainerEngine& container_engine();

// Runs podman directly on the engine's storage (for what the engine's
// interfaces do not show, such as the containers of builds).
lib::shell::CommandResult engine_podman(const std::vector<std::string>& args, int timeout = 300);

// The test images, imported into the engine on first use: a busybox image
// (command "sh") and a MariaDB image (see test_images.sh).
std::string busybox_image();
std::string mariadb_image();

}  // namespace testsupport
