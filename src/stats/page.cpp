/*
 * Answers a request for the status page in three steps: collect the values, convert them to
 * template data, render. answerPage parses the template first and calls its collect function only
 * when that worked; collectPageData is the collector that fills PageData from the host, the
 * environment, the peripheral registry, the probes and the queue list. templateData then maps the
 * fields to the keys the template uses, cutting the device identifier down on the way. The
 * renderer applies escapeHTML as it inserts values, so the data is kept unescaped and must not be
 * escaped earlier, or it would be escaped twice.
 */
#include "stats/page.h"

#include <kainjow/mustache.hpp>

#include <algorithm>
#include <string_view>

#include "common/env.h"
#include "kavlo/config.h"
#include "rabbitmq/queue_service.h"
#include "rabbitmq/uri.h"
#include "stats/host.h"
#include "stats/probe.h"
#include "stats/temperature.h"

namespace stats {

namespace mustache = kainjow::mustache;

namespace {

constexpr const char* kReplacementCharacter = "\xef\xbf\xbd";  // U+FFFD in UTF-8
constexpr const char* kEllipsis = "\xe2\x80\xa6";              // U+2026 in UTF-8
// With the kavlo id (also on the page), the whole device identifier is all
// that the back end's token call asks for: the page shows only this many of
// its last characters, enough to tell two boxes apart.
constexpr std::size_t kShownIdentifierCharacters = 4;

// The length of the well-formed UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8SequenceLength(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Reads s[0], so `s` must not be empty; both callers make sure of that.
  const unsigned char lead = b(0);
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (lead < 0x80) return 1;
  // Leads 0x80 to 0xC1 are continuation bytes or would start overlong forms, and those above 0xF4
  // lie past U+10FFFF; both end in 0. The narrowed second-byte ranges shut out the remaining
  // overlong forms, surrogates and values past U+10FFFF. For example 0xE2 0x80 0xA6 takes the 0xE1
  // to 0xEC case, passes both byte checks and gives 3.
  if (lead >= 0xC2 && lead <= 0xDF)
    n = 2;
  else if (lead == 0xE0)
    n = 3, lo = 0xA0;
  else if (lead >= 0xE1 && lead <= 0xEC)
    n = 3;
  else if (lead == 0xED)
    n = 3, hi = 0x9F;  // no surrogates
  else if (lead >= 0xEE && lead <= 0xEF)
    n = 3;
  else if (lead == 0xF0)
    n = 4, lo = 0x90;
  else if (lead >= 0xF1 && lead <= 0xF3)
    n = 4;
  else if (lead == 0xF4)
    n = 4, hi = 0x8F;
  else
    return 0;
  // The size test comes first, so a sequence cut off at the end of the text gives 0 instead of a
  // read past it.
  if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return n;
}

// Expects one whole sequence as measured by utf8SequenceLength, so a lead of 0xC2 has its second
// byte. 0xC2 0x85 is a control character, 0xC2 0xA0 is not.
bool isControl(std::string_view sequence) {
  const auto c = static_cast<unsigned char>(sequence[0]);
  if (sequence.size() == 1) return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F;
  // U+0080 to U+009F
  return c == 0xC2 && static_cast<unsigned char>(sequence[1]) <= 0x9F;
}

// The device identifier as the page shows it: "…" and its last
// kShownIdentifierCharacters characters, or "…" alone when it has no more
// than that; an empty identifier stays empty. A character is one UTF-8
// sequence, or one byte that is not UTF-8 (which the page shows as U+FFFD).
std::string shownIdentifier(const std::string& identifier) {
  if (identifier.empty()) return identifier;
  std::vector<std::size_t> starts;  // where each character begins
  for (std::size_t at = 0; at < identifier.size();) {
    starts.push_back(at);
    // A stray byte has length 0 but counts as one character, which also keeps the loop moving.
    at += std::max<std::size_t>(1, utf8SequenceLength(std::string_view(identifier).substr(at)));
  }
  // An identifier of four characters or fewer would otherwise be shown whole. "ABCDEFGH" has eight
  // starts, so the cut is at starts[4] = 4 and the page shows "…EFGH".
  if (starts.size() <= kShownIdentifierCharacters) return kEllipsis;
  return kEllipsis + identifier.substr(starts[starts.size() - kShownIdentifierCharacters]);
}

const char* boolText(bool b) {
  return b ? "true" : "false";
}

mustache::data compactPeripheralData(const peripheral::CompactPeripheral& p) {
  mustache::data d;
  d.set("Event", p.Event);
  d.set("PeripheralUid", p.PeripheralUid);
  d.set("Type", std::string(p.Type));
  d.set("Name", p.Name);
  d.set("Supported", boolText(p.Supported));
  return d;
}

// The keys must match the tags of kWebpageTemplate letter for letter: a tag without a key renders
// as nothing, with no error. Empty lists are still set, and their sections then render no rows.
mustache::data templateData(const PageData& page) {
  mustache::data d;
  d.set("Hostname", page.Hostname);
  d.set("Uptime", page.Uptime);
  d.set("Date", page.Date);
  d.set("CpuUsage", page.CpuUsage);
  d.set("CpuTemp", listText(page.CpuTemp));
  d.set("MemoryUsage", page.MemoryUsage);
  d.set("DiskData", page.DiskData);

  mustache::data addrs{mustache::data::type::list};
  for (const auto& a : page.IpAddrs) {
    mustache::data row;
    row.set("Type", a.Type);
    row.set("Addr", a.Addr);
    row.set("Mac", a.Mac);
    addrs.push_back(row);
  }
  d.set("IpAddrs", addrs);

  mustache::data box;
  box.set("Id", page.Kavlo.Id);
  box.set("Identifier", shownIdentifier(page.Kavlo.Identifier));
  box.set("ActivationCode", page.Kavlo.ActivationCode);
  mustache::data peripherals{mustache::data::type::list};
  for (const auto& p : page.Kavlo.Peripherals) peripherals.push_back(compactPeripheralData(p));
  box.set("Peripherals", peripherals);
  d.set("Kavlo", box);

  d.set("PuppetIpPort", page.PuppetIpPort);
  d.set("PuppetOk", boolText(page.PuppetOk));
  d.set("RabbitMQIpPort", page.RabbitMQIpPort);
  d.set("RabbitMQOk", boolText(page.RabbitMQOk));
  d.set("NetsIpPort", page.NetsIpPort);
  d.set("NetsOk", boolText(page.NetsOk));

  mustache::data usb{mustache::data::type::list};
  for (const auto& u : page.SystemUSBDevices) {
    mustache::data row;
    row.set("Id", u.Id);
    row.set("Bus", u.Bus);
    row.set("Device", u.Device);
    row.set("Description", u.Description);
    usb.push_back(row);
  }
  d.set("SystemUSBDevices", usb);

  // A map is ordered by its keys' bytes: the names in ascending byte order.
  mustache::data queues{mustache::data::type::list};
  for (const auto& [name, served] : page.RabbitmqQueues) {
    mustache::data row;
    row.set("Name", name);
    queues.push_back(row);
  }
  d.set("RabbitmqQueues", queues);

  mustache::data printers{mustache::data::type::list};
  for (const auto& p : page.Printers) {
    mustache::data row;
    row.set("PeripheralUid", p.PeripheralUid);
    row.set("Name", p.Name);
    row.set("State", p.State);
    row.set("ReadAt", p.ReadAt);
    printers.push_back(row);
  }
  d.set("Printers", printers);
  return d;
}

}  // namespace

std::string escapeHTML(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t n = utf8SequenceLength(rest);
    if (n == 0) {  // not UTF-8, which the page declares
      out += kReplacementCharacter;
      // Drops one byte only, so the bytes after it are tried afresh: 0xFF followed by "<" gives
      // U+FFFD and then "&lt;".
      rest.remove_prefix(1);
      continue;
    }
    const std::string_view seq = rest.substr(0, n);
    rest.remove_prefix(n);
    if (isControl(seq)) {
      out += kReplacementCharacter;
      continue;
    }
    // The bytes of a multi-byte sequence are 0x80 or higher, so its first byte matches no case and
    // the sequence is copied whole.
    switch (seq[0]) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += seq;
    }
  }
  return out;
}

// Entries "a" and "b" give "[a b]"; no entries give "[]".
std::string listText(const std::vector<std::string>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) out += (i == 0 ? "" : " ") + entries[i];
  return out + "]";
}

ProbeHosts readProbeHosts() {
  ProbeHosts hosts;
  std::string connection;
  {
    const common::env::Guard env;
    hosts.puppet = env.Get("KAVLO_PUPPET_HOST").value_or("");
    hosts.rabbitmq = env.Get("KAVLO_RABBITMQ_HOST").value_or("");
    hosts.nets = env.Get("KAVLO_NETS_HOST").value_or("");
    connection = env.Get(::kavlo::kEnvConnectionString).value_or("");
  }
  if (hosts.rabbitmq.empty() && !connection.empty()) {
    // If the string does not parse, the host stays empty and its probe fails with "no host is
    // configured".
    if (auto uri = rabbitmq::ParseURI(connection)) hosts.rabbitmq = uri->host;
  }
  return hosts;
}

PageData collectPageData(const Sources& sources) {
  PageData page;
  page.Hostname = getHostName(sources);
  page.Uptime = getUptime(sources);
  page.Date = getDate();
  page.CpuUsage = getcpuUsage(sources);
  page.MemoryUsage = getMemoryUsage(sources);
  page.DiskData = getDiskUsage(sources);
  page.CpuTemp = getCpuTemp(sources);
  page.IpAddrs = getIpAddrs();
  page.Kavlo = readKavloConf();
  page.Printers = getPrinterStates();

  const ProbeHosts hosts = readProbeHosts();
  page.PuppetIpPort = hosts.puppet + ":" + kPuppetPort;
  // The probes run one after another, so their waiting times add up.
  page.PuppetOk = checkIpAndPort(hosts.puppet, kPuppetPort);
  page.RabbitMQIpPort = hosts.rabbitmq + ":" + kRabbitMQPort;
  page.RabbitMQOk = checkIpAndPort(hosts.rabbitmq, kRabbitMQPort);
  page.NetsIpPort = hosts.nets + ":" + kNetsPort;
  page.NetsOk = checkIpAndPort(hosts.nets, kNetsPort);

  page.SystemUSBDevices = getSystemUSBDevices(sources);
  page.RabbitmqQueues = rabbitmq::QueueList();
  return page;
}

PageAnswer answerPage(const std::string& templateText, const std::function<PageData()>& collect) {
  mustache::mustache webpage{templateText};
  if (!webpage.is_valid()) {
    return {500, "text/plain; charset=utf-8",
            "template: webpage: " + webpage.error_message() + "\n"};
  }
  // Must be set before render: it replaces the library's own escaping, which does not deal with
  // control characters or broken UTF-8.
  webpage.set_custom_escape(escapeHTML);
  const PageData page = collect();
  return {200, "text/html; charset=utf-8", webpage.render(templateData(page))};
}

}  // namespace stats
