#pragma once

#include <string>
#include <vector>

namespace norv::upgrader::cleanup {

// Files of the i.MX6ULL image that an upgrade may delete to make room, in
// removal order: stale upgrade leftovers in /tmp, web pages for network
// interfaces this product does not have, routing-daemon samples and the IPv6
// packet-filter tools.
[[nodiscard]] const std::vector<std::string>& StaticFileList();

}  // namespace norv::upgrader::cleanup
