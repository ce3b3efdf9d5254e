// The kernel's USB device events, as udev announces them once its rules have
// run (so our rule has already given a new node to the group kavlo): a USB
// device added or removed makes the descriptor readable. The monitor sleeps
// on it beside its poll; it only says that something changed, and a pass of
// the bus finds out what.
//
// <libudev.h> stays inside this unit.
#pragma once

#include <memory>

#include "common/result.h"

struct udev;
struct udev_monitor;

namespace discovery {

class DeviceEvents {
 public:
  // Listens to udev's USB device events; fails, saying why, without netlink
  // access or udev.
  static common::Result<std::unique_ptr<DeviceEvents>> Open();
  ~DeviceEvents();
  DeviceEvents(const DeviceEvents&) = delete;
  DeviceEvents& operator=(const DeviceEvents&) = delete;

  // Readable when an event waits.
  int fd() const;
  // Takes every waiting event; how many announced a USB device added or
  // removed.
  int Take();

 private:
  DeviceEvents(udev* context, udev_monitor* monitor) : udev_(context), monitor_(monitor) {}
  udev* udev_;
  udev_monitor* monitor_;
};

}  // namespace discovery
