// The status page's template, "webpage": well-formed HTML5, every value in
// element content, so HTML escaping alone keeps it intact.
#include "stats/page.h"

namespace stats {

// Tags in double braces pass through escapeHTML; triple braces or an ampersand tag would insert
// the value unescaped. Each name must be a key that templateData sets, and a dotted name such as
// Kavlo.Id reaches into the nested object. A # section repeats its row once for each list entry
// and looks names up in that entry first, so Name means a peripheral, a printer or a queue
// depending on the section. An empty list leaves just the table's heading row. Single braces, as
// in the style rules, are plain text to Mustache. The raw string ends only at its HTML delimiter,
// so quotes need no escaping.
const char* const kWebpageTemplate = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>Kavlo Stats</title>
<style>
body { font-family: Arial, sans-serif; height: 100%; }
h1, p { text-align: center; }
table { width: 50%; margin: 25px auto; border-collapse: collapse; }
th, td { padding: 10px; border: 1px solid #ddd; text-align: left; }
th { background-color: #f2f2f2; }
caption { font-size: 1.12em; font-weight: bold; }
</style>
</head>
<body>
<h1>Kavlo Stats</h1>
<p>Hostname: {{Hostname}}</p>
<p>Date: {{Date}}</p>
<table>
<caption>System Stats</caption>
<thead><tr><th>Metric</th><th>Value</th></tr></thead>
<tbody>
<tr><td>Uptime</td><td>{{Uptime}}</td></tr>
<tr><td>CPU Usage</td><td>{{CpuUsage}}</td></tr>
<tr><td>CPU Temp</td><td>{{CpuTemp}}</td></tr>
<tr><td>Memory Usage</td><td>{{MemoryUsage}}</td></tr>
<tr><td>Disk Usage</td><td>{{DiskData}}</td></tr>
</tbody>
</table>
<table>
<caption>Network</caption>
<thead><tr><th>Type</th><th>Addr</th><th>Mac</th></tr></thead>
<tbody>
{{#IpAddrs}}
<tr><td>{{Type}}</td><td>{{Addr}}</td><td>{{Mac}}</td></tr>
{{/IpAddrs}}
</tbody>
</table>
<table>
<caption>Kavlo</caption>
<thead><tr><th>Key</th><th>Value</th></tr></thead>
<tbody>
<tr><td>Id</td><td>{{Kavlo.Id}}</td></tr>
<tr><td>Identifier</td><td>{{Kavlo.Identifier}}</td></tr>
<tr><td>ActivationCode</td><td>{{Kavlo.ActivationCode}}</td></tr>
</tbody>
</table>
<table>
<caption>Available USB Devices</caption>
<thead><tr><th>Id</th><th>Bus</th><th>Device</th><th>Desctiption</th></tr></thead>
<tbody>
{{#SystemUSBDevices}}
<tr><td>{{Id}}</td><td>{{Bus}}</td><td>{{Device}}</td><td>{{Description}}</td></tr>
{{/SystemUSBDevices}}
</tbody>
</table>
<table>
<caption>Allowed Peripherals</caption>
<thead><tr><th>Event</th><th>PeripheralUid</th><th>Type</th><th>Name</th><th>Supported</th></tr></thead>
<tbody>
{{#Kavlo.Peripherals}}
<tr><td>{{Event}}</td><td>{{PeripheralUid}}</td><td>{{Type}}</td><td>{{Name}}</td><td>{{Supported}}</td></tr>
{{/Kavlo.Peripherals}}
</tbody>
</table>
<table>
<caption>Printers</caption>
<thead><tr><th>PeripheralUid</th><th>Name</th><th>State</th><th>Read at</th></tr></thead>
<tbody>
{{#Printers}}
<tr><td>{{PeripheralUid}}</td><td>{{Name}}</td><td>{{State}}</td><td>{{ReadAt}}</td></tr>
{{/Printers}}
</tbody>
</table>
<table>
<caption>RabbitMQ Queues</caption>
<thead><tr><th>Name</th></tr></thead>
<tbody>
{{#RabbitmqQueues}}
<tr><td>{{Name}}</td></tr>
{{/RabbitmqQueues}}
</tbody>
</table>
<table>
<caption>Firewall Service Check</caption>
<thead><tr><th>Key</th><th>State</th></tr></thead>
<tbody>
<tr><td>Puppet ({{PuppetIpPort}})</td><td>{{PuppetOk}}</td></tr>
<tr><td>RabbitMQ ({{RabbitMQIpPort}})</td><td>{{RabbitMQOk}}</td></tr>
<tr><td>NETS ECR ({{NetsIpPort}})</td><td>{{NetsOk}}</td></tr>
</tbody>
</table>
</body>
</html>
)HTML";

}  // namespace stats
