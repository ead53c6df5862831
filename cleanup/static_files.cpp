/*
 * Keeps one fixed, ordered table of absolute paths and hands out a reference to it; nothing here
 * touches the file system.
 */
#include "cleanup/static_files.h"

namespace norv::upgrader::cleanup {

const std::vector<std::string>& StaticFileList() {
  // The table is built on the first call, which C++11 makes safe against concurrent callers, and
  // lives until the program exits. Callers can therefore keep the reference, and no call after the
  // first allocates anything.
  static const std::vector<std::string> files = {
      "/tmp/filesystem.db",
      "/tmp/treecheck",
      "/web/config/dmz.html",
      "/web/config/dmz_host.html",
      "/web/config/dsl.html",
      "/web/config/dsl_atm.html",
      "/web/config/dsl_advanced.html",
      "/web/config/wan.html",
      "/web/config/wan_dhcp.html",
      "/web/config/wan_pppoe.html",
      "/web/config/wan_static.html",
      "/web/config/wireless.html",
      "/web/config/wireless_security.html",
      "/web/config/wireless_advanced.html",
      "/web/config/wireless_wps.html",
      "/web/status/dsl_status.html",
      "/web/status/wan_status.html",
      "/web/status/wireless_status.html",
      "/usr/etc/bgpd.conf.sample",
      "/usr/etc/bgpd.conf.sample2",
      "/usr/etc/ospfd.conf.sample",
      "/usr/etc/ripd.conf.sample",
      "/usr/etc/zebra.conf.sample",
      "/usr/sbin/ip6tables",
      "/usr/sbin/ip6tables-multi",
      "/usr/sbin/ip6tables-save",
      "/usr/sbin/ip6tables-restore",
  };
  return files;
}

}  // namespace norv::upgrader::cleanup
