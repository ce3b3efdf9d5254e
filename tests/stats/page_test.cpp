// The page as rendered from the built-in template: document order, captions
// and header cells, how each kind of value is written, the device identifier
// shown by its end only, escaping of hostile values, and the answer to a
// template that does not parse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stats/page.h"

namespace {

// A page with every section filled, for tests that look for exact cells. Several texts end in a
// newline, and the expected markup keeps it inside the cell, so a change to a value here must be
// matched in the fragments that quote it.
stats::PageData SamplePage() {
  stats::PageData p;
  p.Hostname = "kavlo-shop-7";
  p.Uptime = "1 days, 1 hours, 1 minutes\n";
  p.Date = "2026-03-01T15:05:09+01:00";
  p.CpuUsage = "CPU Usage: 12.50%\n";
  p.CpuTemp = {"Sensor: a, Temperature: 1.00°C\n", "Sensor: b, Temperature: 2.00°C\n"};
  p.MemoryUsage = "Total: 926 MB\nFree: 502 MB\nUsed: 165 MB\nUsed Percent: 17.85%\n";
  p.DiskData = "Total: 7 GB\nFree: 5 GB\nUsed: 2 GB\nUsed Percent: 25.32%\n";
  p.IpAddrs = {{"eth0", "10.0.0.7", "b8:27:eb:0a:01:ff"}};
  p.Kavlo = {
      "k7", "dev-1", "A1B2", {{"add", "k7-04b8-0202", "RECEIPT_PRINTER", "Front printer", true}}};
  p.PuppetIpPort = "puppet.example:8140";
  p.PuppetOk = true;
  p.RabbitMQIpPort = "broker.example:5671";
  p.RabbitMQOk = false;
  p.NetsIpPort = ":6001";
  p.NetsOk = false;
  p.SystemUSBDevices = {{"04b8:0202", "001", "004", "Seiko Epson Corp."}};
  // Not in name order: the document test expects a-2 before b-1, so the page has to sort the
  // queues. The flag beside each name has no column, as the table's only header is Name.
  p.RabbitmqQueues = {{"b-1", true}, {"a-2", true}, {"k7-kavlo", true}};
  p.Printers = {{"k7-04b8-0202", "Front printer", "paper out", "2026-03-01T15:04:58+01:00"},
                {"k7-0a5f-00d3", "Labels", "unknown", "not yet"}};
  return p;
}

// Renders `page` with the built-in template and checks status and content type on the way. These
// checks do not stop the test, so the body is returned even when one of them fails and the
// caller's own checks still run.
std::string Render(const stats::PageData& page) {
  auto answer = stats::answerPage(stats::kWebpageTemplate, [&] { return page; });
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.contentType, "text/html; charset=utf-8");
  return answer.body;
}

// Each of `parts` appears in `text` after the one before it.
::testing::AssertionResult InOrder(const std::string& text, const std::vector<std::string>& parts) {
  std::size_t at = 0;
  for (const auto& part : parts) {
    const auto found = text.find(part, at);
    if (found == std::string::npos) {
      return ::testing::AssertionFailure()
             << "\"" << part << "\" missing after offset " << at << " in:\n"
             << text;
    }
    // Continues behind the whole match, so a fragment listed twice needs two occurrences and
    // matches cannot overlap. In "abab", {"ab", "ab"} is found at 0 and 2, while {"aba", "ab"}
    // fails because the second search starts at 3.
    at = found + part.size();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace

// The fragments pin down the order of the sections and the cells within them; text between two
// fragments is not checked. A new section in the template therefore passes unnoticed here until
// its caption and cells are added to the list.
TEST(Page, DocumentOrderCaptionsHeadersAndValues) {
  const std::string html = Render(SamplePage());
  EXPECT_TRUE(InOrder(
      html, {"<!DOCTYPE html>",
             "<meta charset=\"UTF-8\">",
             "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">",
             "<title>Kavlo Stats</title>",
             "<h1>Kavlo Stats</h1>",
             "<p>Hostname: kavlo-shop-7</p>",
             "<p>Date: 2026-03-01T15:05:09+01:00</p>",
             "<caption>System Stats</caption>",
             "<th>Metric</th><th>Value</th>",
             "<td>Uptime</td><td>1 days, 1 hours, 1 minutes\n</td>",
             "<td>CPU Usage</td><td>CPU Usage: 12.50%\n</td>",
             "<td>CPU Temp</td><td>[Sensor: a, Temperature: 1.00°C\n Sensor: b, Temperature: "
             "2.00°C\n]</td>",
             "<td>Memory Usage</td><td>Total: 926 MB\nFree: 502 MB\n",
             "<td>Disk Usage</td><td>Total: 7 GB\n",
             "<caption>Network</caption>",
             "<th>Type</th><th>Addr</th><th>Mac</th>",
             "<td>eth0</td><td>10.0.0.7</td><td>b8:27:eb:0a:01:ff</td>",
             "<caption>Kavlo</caption>",
             "<th>Key</th><th>Value</th>",
             "<td>Id</td><td>k7</td>",
             "<td>Identifier</td><td>\u2026ev-1</td>",
             "<td>ActivationCode</td><td>A1B2</td>",
             "<caption>Available USB Devices</caption>",
             "<th>Id</th><th>Bus</th><th>Device</th><th>Desctiption</th>",
             "<td>04b8:0202</td><td>001</td><td>004</td><td>Seiko Epson Corp.</td>",
             "<caption>Allowed Peripherals</caption>",
             "<th>Event</th><th>PeripheralUid</th><th>Type</th><th>Name</th><th>Supported</th>",
             "<td>add</td><td>k7-04b8-0202</td><td>RECEIPT_PRINTER</td><td>Front "
             "printer</td><td>true</td>",
             "<caption>Printers</caption>",
             "<th>PeripheralUid</th><th>Name</th><th>State</th><th>Read at</th>",
             "<td>k7-04b8-0202</td><td>Front printer</td><td>paper out</td>"
             "<td>2026-03-01T15:04:58+01:00</td>",
             "<td>k7-0a5f-00d3</td><td>Labels</td><td>unknown</td><td>not yet</td>",
             "<caption>RabbitMQ Queues</caption>",
             "<th>Name</th>",
             "<td>a-2</td>",
             "<td>b-1</td>",
             "<td>k7-kavlo</td>",
             "<caption>Firewall Service Check</caption>",
             "<th>Key</th><th>State</th>",
             "<td>Puppet (puppet.example:8140)</td><td>true</td>",
             "<td>RabbitMQ (broker.example:5671)</td><td>false</td>",
             "<td>NETS ECR (:6001)</td><td>false</td>",
             "</body>",
             "</html>"}));
  EXPECT_EQ(html.find("http-equiv"), std::string::npos) << "the page never refreshes itself";
}

TEST(Page, EmptyListsGiveHeaderRowsOnly) {
  stats::PageData page;  // every text empty, every list empty, probes false
  const std::string html = Render(page);
  EXPECT_EQ(html.find("<td>eth0"), std::string::npos);
  // The empty table body has to lie between the Network and Kavlo captions. Were the network table
  // to hold a row, the search would run on to a later table's empty body and then find no Kavlo
  // caption behind it.
  EXPECT_TRUE(InOrder(html, {"<td>CPU Temp</td><td>[]</td>", "<caption>Network</caption>",
                             "</thead>\n<tbody>\n\n</tbody>", "<caption>Kavlo</caption>"}));
  // Five tables with lists, each with its header row and no data row.
  std::size_t rows = 0;
  // Counts opening row tags written exactly as <tr>. Eight tables have one header row each; System
  // Stats adds 5 rows, Kavlo 3 and the firewall check 3, which makes 19. A new fixed row or table
  // in the template changes this sum.
  for (auto at = html.find("<tr>"); at != std::string::npos; at = html.find("<tr>", at + 1)) ++rows;
  EXPECT_EQ(rows, 8 /* header rows */ + 5 + 3 + 3 /* fixed rows */);
}

TEST(Page, HostileValuesAreShownLiterallyAndEscaped) {
  // The explicit length 18 keeps the text past its embedded NUL, where a plain literal would end.
  // Control characters other than tab and newline become U+FFFD. The bytes c2 85 decode to one
  // control character and give one mark, whereas ed a0 80, a surrogate and so not valid UTF-8,
  // gives one for each byte. A lone c3 costs one mark and leaves the "(" after it intact.
  struct Case {
    std::string value, markup;
  } cases[] = {
      {"A&B", "A&amp;B"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"\"quoted\" 'single'", "&quot;quoted&quot; &#39;single&#39;"},
      {"{{Hostname}}", "{{Hostname}}"},  // values are not templates
      {"tab\tand\nline", "tab\tand\nline"},
      {std::string("nul\0bell\aesc\x1b del\x7f", 18), "nul\uFFFDbell\uFFFDesc\uFFFD del\uFFFD"},
      {"c1 \xc2\x85 ok \xc3\xa9", "c1 \uFFFD ok \u00e9"},
      {"bad utf-8 \xff\xc3( \xed\xa0\x80", "bad utf-8 \uFFFD\uFFFD( \uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    stats::PageData page;
    // The same value goes into a plain paragraph, a fixed row, three list tables and the middle of
    // a composed cell, so a place that skipped the escaping would show up as a missing fragment.
    page.Hostname = c.value;
    page.Kavlo.ActivationCode = c.value;
    page.Kavlo.Peripherals = {{"add", "k7-04b8-0202", "RECEIPT_PRINTER", c.value, true}};
    page.Printers = {{"k7-04b8-0202", c.value, "ready", "not yet"}};
    page.RabbitmqQueues = {{c.value, true}};
    page.NetsIpPort = c.value + ":6001";
    const std::string html = Render(page);
    EXPECT_TRUE(InOrder(
        html,
        {"<p>Hostname: " + c.markup + "</p>", "<td>ActivationCode</td><td>" + c.markup + "</td>",
         "<td>RECEIPT_PRINTER</td><td>" + c.markup + "</td>",
         "<td>k7-04b8-0202</td><td>" + c.markup + "</td><td>ready</td>",
         "<tr><td>" + c.markup + "</td></tr>", "<td>NETS ECR (" + c.markup + ":6001)</td>"}))
        << c.markup;
  }
}

// With the kavlo id, the whole identifier would let whoever loads the page ask
// the back end for the box's token: only its last four characters are shown,
// while the activation code (printed for the shop) is shown whole.
TEST(Page, TheIdentifierIsShownByItsLastFourCharactersOnly) {
  // An identifier of four characters or fewer gives the ellipsis alone, since its last four would
  // be all of it: "c0ff" shows none of its letters, "dev-1" shows "ev-1". An empty one leaves the
  // cell empty. The cut comes before the escaping: the last four of box<&>"' are & > " and ', and
  // each then becomes a whole entity.
  struct Case {
    std::string identifier, shown;
  } cases[] = {
      {"", ""},
      {"5f0c2a9e-77d1-4c1b-9a3e-1d2f3b4ac0ff", "\u2026c0ff"},
      {"dev-1", "\u2026ev-1"},
      {"c0ff", "\u2026"},
      {"c0f", "\u2026"},
      {"x", "\u2026"},
      // Characters, not bytes: four letters of two bytes each.
      {"kasse-\u00c6\u00d8\u00c5\u00e9", "\u2026\u00c6\u00d8\u00c5\u00e9"},
      {"\u00c6\u00d8\u00c5\u00e9", "\u2026"},
      // What is shown is escaped like every value; a byte that is not UTF-8
      // is one character, shown as U+FFFD.
      {"box<&>\"'", "\u2026&amp;&gt;&quot;&#39;"},
      {"dev-12\xff", "\u2026-12\uFFFD"},
  };
  for (const auto& c : cases) {
    stats::PageData page = SamplePage();
    page.Kavlo.Identifier = c.identifier;
    const std::string html = Render(page);
    EXPECT_TRUE(
        InOrder(html, {"<td>Id</td><td>k7</td>", "<td>Identifier</td><td>" + c.shown + "</td>",
                       "<td>ActivationCode</td><td>A1B2</td>"}))
        << c.identifier;
    // Makes sure the full identifier appears nowhere else on the page. The empty text would be
    // found in any string, and "x" occurs in the sample's host names, so both are left out.
    if (c.identifier.size() > 1) {
      EXPECT_EQ(html.find(c.identifier), std::string::npos) << c.identifier;
    }
  }
}

TEST(Page, ATemplateThatDoesNotParseGivesItsErrorAndCollectsNothing) {
  bool collected = false;
  // The IpAddrs section is opened but not closed, which makes the template fail to parse. The
  // callback records whether it ran: parsing has to come first, so that a broken template costs no
  // collecting of data.
  auto answer = stats::answerPage("<p>{{#IpAddrs}}{{Type}}</p>", [&] {
    collected = true;
    return stats::PageData{};
  });
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.contentType, "text/plain; charset=utf-8");
  EXPECT_TRUE(answer.body.starts_with("template: webpage: ")) << answer.body;
  // The message has to name the section at fault, not just say that parsing failed.
  EXPECT_NE(answer.body.find("IpAddrs"), std::string::npos) << answer.body;
  EXPECT_TRUE(answer.body.ends_with("\n"));
  EXPECT_FALSE(collected);
}
