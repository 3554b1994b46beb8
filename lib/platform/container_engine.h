// The container engine seam for tests that start containers: whether a
// container client is installed, and whether an engine answers at an
// address, both without hanging.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lib::platform {

// The full path of the program of that name on the program search path
// (PATH; on Windows also with the extensions of PATHEXT), or nothing.
std::optional<std::string> find_program(std::string_view name);

// The engine address that a Docker client uses when DOCKER_HOST is unset.
std::string default_container_engine_address();

enum class EngineProbe {
    reachable,     // something accepts connections at the address
    unreachable,   // nothing does (no socket, refused, no answer in time)
    not_examined,  // a kind of address that is not probed (ssh://, fd://, ...)
};

// Connects to the engine address ("unix:///path", "tcp://host:port", on
// Windows "npipe:////./pipe/name") and closes the connection again, waiting
// at most timeout_ms milliseconds. Never raises.
EngineProbe probe_container_engine(std::string_view address, int timeout_ms);

}  // namespace lib::platform
