// The status page: the values it shows (PageData), how they are collected
// for one request, and the built-in template "webpage" they are rendered
// with. Every value is HTML-escaped where it is inserted; the device
// identifier is shown by its last four characters only.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "stats/kavlo_section.h"
#include "stats/network.h"
#include "stats/sources.h"
#include "stats/usb_devices.h"

namespace stats {

struct HostStats {
  std::string Hostname;
  std::string Uptime;
  std::string Date;
  std::string CpuUsage;
  std::vector<std::string> CpuTemp;
  std::string MemoryUsage;
  std::string DiskData;
  std::vector<IpAddr> IpAddrs;
  kavlo Kavlo;
  std::string PuppetIpPort;
  bool PuppetOk = false;
  std::string RabbitMQIpPort;
  bool RabbitMQOk = false;
  std::string NetsIpPort;
  bool NetsOk = false;
  std::vector<SystemUSBDevice> SystemUSBDevices;
  std::map<std::string, bool> RabbitmqQueues;
  // A section of its own, after the peripherals.
  std::vector<PrinterState> Printers;
};

struct PageData : HostStats {};

// The fixed ports of the three probed services.
inline constexpr const char* kPuppetPort = "8140";
inline constexpr const char* kRabbitMQPort = "5671";
inline constexpr const char* kNetsPort = "6001";

// The probed hosts: KAVLO_PUPPET_HOST, KAVLO_RABBITMQ_HOST (unset or empty:
// the host of KAVLO_CONNECTION_STRING) and KAVLO_NETS_HOST, read under one
// hold of the environment lock.
struct ProbeHosts {
  std::string puppet;
  std::string rabbitmq;
  std::string nets;
};
ProbeHosts readProbeHosts();

// Collects every value afresh, in the page's order (the CPU sample takes a
// second, each failing probe up to five), then copies the served queues.
PageData collectPageData(const Sources& sources);

// The page's template, named "webpage".
extern const char* const kWebpageTemplate;

// HTML escaping of a text in element content: & < > " ' as references, and
// control characters other than tab, line feed and carriage return (which
// HTML does not allow in a document) as U+FFFD.
std::string escapeHTML(const std::string& text);

// The CPU temperatures as one text: "[", the entries separated by spaces, "]".
std::string listText(const std::vector<std::string>& entries);

// One answer of the status server.
struct PageAnswer {
  int status = 200;
  std::string contentType;
  std::string body;
};

// Parses `templateText`; when it does not parse, 500 with the parse error
// and a line break as plain text, and nothing is collected. Otherwise
// renders what `collect` returns as the page (200, HTML).
PageAnswer answerPage(const std::string& templateText, const std::function<PageData()>& collect);

}  // namespace stats
