// vqadm on a real node: the platform comes from this node's settings.
#pragma once

namespace vqadm {

// Installs the provider that builds the local platform from the settings file
// (settings_path()) when a command first needs the handler.
void install_local_platform();

}  // namespace vqadm
