/*
 * Subscribes to udev's USB device announcements over netlink and reduces them to a count of
 * changes. Open builds the context and then the monitor and hands both to the object; its owner
 * polls fd() and, once it is readable, calls Take to empty the socket.
 */
#include "discovery/device_events.h"

#include <libudev.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace discovery {

namespace {

std::string Failed(const char* what, int error) {
  return std::string("USB device events cannot be received: ") + what + ": " + std::strerror(error);
}

}  // namespace

common::Result<std::unique_ptr<DeviceEvents>> DeviceEvents::Open() {
  udev* context = udev_new();
  if (context == nullptr) return common::Fail(Failed("udev_new", errno));
  udev_monitor* monitor = udev_monitor_new_from_netlink(context, "udev");
  if (monitor == nullptr) {
    // Kept before udev_unref, which may change errno.
    const int error = errno;
    udev_unref(context);
    return common::Fail(Failed("the udev netlink socket", error));
  }
  int rc = udev_monitor_filter_add_match_subsystem_devtype(monitor, "usb", "usb_device");
  if (rc >= 0) rc = udev_monitor_enable_receiving(monitor);
  if (rc < 0) {
    udev_monitor_unref(monitor);
    udev_unref(context);
    // These libudev calls return a negative errno value, hence the sign change.
    return common::Fail(Failed("listening", -rc));
  }
  return std::unique_ptr<DeviceEvents>(new DeviceEvents(context, monitor));
}

DeviceEvents::~DeviceEvents() {
  udev_monitor_unref(monitor_);
  udev_unref(udev_);
}

int DeviceEvents::fd() const {
  return udev_monitor_get_fd(monitor_);
}

int DeviceEvents::Take() {
  int changes = 0;
  // The socket is non-blocking: nothing more waiting ends the loop.
  while (udev_device* device = udev_monitor_receive_device(monitor_)) {
    const char* action = udev_device_get_action(device);
    // Other actions, such as bind, are taken off the socket but not counted: add, bind, remove
    // gives 2.
    if (action != nullptr &&
        (std::strcmp(action, "add") == 0 || std::strcmp(action, "remove") == 0)) {
      ++changes;
    }
    udev_device_unref(device);
  }
  return changes;
}

}  // namespace discovery
