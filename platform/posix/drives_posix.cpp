// POSIX has no drive letters: the console's drive map names the devices.
#include "platform/drives.h"

namespace plat {

std::vector<system_drive> system_drives() { return {}; }

}  // namespace plat
