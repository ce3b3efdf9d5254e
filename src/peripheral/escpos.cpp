#include "peripheral/escpos.h"

#include <fmt/format.h>

#include <string_view>

namespace peripheral::escpos {

namespace {

// The bytes of a text of hexadecimal digits; nothing when it does not decode
// (an odd length or a character that is not a digit).
std::string FromHex(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return {};
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return {};
    bytes.push_back(static_cast<char>(hi * 16 + lo));
  }
  return bytes;
}

// The label of a device type on the unsupported-device receipt; the last
// one is spelled as the receipts have always printed it.
std::string_view TypeLabel(const std::string& type) {
  if (type == apispec_v2::kCashDrawer) return "Cash Drawer";
  if (type == apispec_v2::kBarcodePrinter) return "Barcode Printer";
  if (type == apispec_v2::kReceiptPrinter) return "Receipt Printer";
  if (type == apispec_v2::kRegularPrinter) return "Printer";
  return "Unkown";
}

constexpr std::string_view kStars = "*********************";  // 21
constexpr std::string_view kRule = "---------------------";   // 21

}  // namespace

std::string initPrint() {
  return FromHex("1B40");
}

std::string feed(int n) {
  return FromHex(fmt::format("1B640{}", n));
}

std::string setFontSize(int n) {
  const char* size = n == 2 ? "20" : n == 3 ? "30" : "10";
  return FromHex(fmt::format("1D21{}", size));
}

std::string cutPaper() {
  return FromHex("0A1B69");
}

std::string println(const std::string& s) {
  return s + feed(1);
}

std::string ActivationCodeReceipt(const std::string& code) {
  std::string job;
  job += initPrint();
  job += feed(5);
  job += setFontSize(1);
  job += println("Activation Code");
  job += setFontSize(3);
  job += println(code);
  job += feed(8);
  job += cutPaper();
  return job;
}

std::string UnsupportedPeripheralReceipt(const Peripheral& record) {
  std::string job;
  job += initPrint();
  job += feed(5);
  job += setFontSize(2);
  job += println("Non-supported device");
  job += setFontSize(1);
  job += println(std::string(kStars));
  job += println(std::string(TypeLabel(record.Type)));
  job += println(std::string(kRule));
  job += println(record.Name);
  job += println(std::string(kRule));
  // The vendor and product line is printed by the feed that follows it.
  job += record.GetVidPid();
  job += feed(8);
  job += cutPaper();
  return job;
}

}  // namespace peripheral::escpos
