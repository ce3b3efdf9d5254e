// The box's own receipts as ESC/POS byte streams. Every line ends with
// ESC d 1 (print and feed one line), never with a bare LF; texts (codes,
// names) go into the stream byte for byte.
#pragma once

#include <string>

#include "peripheral/peripheral.h"

namespace peripheral::escpos {

// The pieces. Each is built from its hexadecimal text; a text that does not
// decode gives no bytes.
std::string initPrint();                    // ESC @
std::string feed(int n);                    // ESC d n, print and feed n lines (0-9)
std::string setFontSize(int n);             // GS ! 0x20 (2), 0x30 (3), else 0x10
std::string cutPaper();                     // LF, ESC i
std::string println(const std::string& s);  // s, then feed(1)

// The activation-code receipt for `code`.
std::string ActivationCodeReceipt(const std::string& code);
// The notice that the device of `record` is not supported.
std::string UnsupportedPeripheralReceipt(const Peripheral& record);

}  // namespace peripheral::escpos
