// A private container engine for the tests: a rootful Podman service on a
// Unix socket of this test process, started once per process by
// container_engine(), which then points DOCKER_HOST at it, so that the
// container operations of lib::vhtest use it through whichever client they
// pick (docker or podman on PATH). It runs with runc and lower limits
// (crun and the default limits fail on machines of this kind) and a CNI
// network set-up with name resolution, so that published ports are
// reachable on 127.0.0.1 and containers find each other by alias.
//
// Images, networks and storage live below "<temporary directory>/vhtest-podman"
// and are shared by the test processes that run side by side (Podman locks
// its storage); images stay for later runs with the same temporary directory
// (./test gives each of its runs one of its own and removes it at the end). No image registry is needed: the
// test images are made from this machine's files (tests/support/test_images.sh).
// The service is stopped by its PID when the process ends.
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

// Starts the engine on first call (throws std::runtime_error with the
// service's log when it does not come up) and sets DOCKER_HOST.
const ContainerEngine& container_engine();

// Runs podman directly on the engine's storage (for what the engine's
// interfaces do not show, such as the containers of builds).
lib::shell::CommandResult engine_podman(const std::vector<std::string>& args, int timeout = 300);

// The test images, imported into the engine on first use: a busybox image
// (command "sh") and a MariaDB image (see test_images.sh). Their references
// change when their content would.
std::string busybox_image();
std::string mariadb_image();

}  // namespace testsupport
