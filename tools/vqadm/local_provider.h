// vqadm on a real node: the platform comes from this node's settings.
#pragma once

namespace vqadm {

// Installs the provider that builds the local platform from the settings file
// (settings_path()) when a command first needs the handler, and the requester
// that asks the node's HA service over its control socket (HA_SERVICE_SOCKET).
void install_local_platform();

}  // namespace vqadm
