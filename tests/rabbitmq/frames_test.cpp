// Field tables that arrive from the AMQP client library keep the entries of
// the kinds a Table holds and drop the rest. (What the program sends is
// checked against the broker: broker_headers_test.)
#include "rabbitmq/frames.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using rabbitmq::Table;

amqp_table_entry_t WireEntry(const char* key, amqp_field_value_t value) {
  amqp_table_entry_t e{};
  e.key = amqp_cstring_bytes(key);
  e.value = value;
  return e;
}

amqp_field_value_t WireValue(std::uint8_t kind) {
  amqp_field_value_t v{};
  v.kind = kind;
  return v;
}

TEST(FramesTest, ArrivingHeadersKeepLongStringsAndSigned64BitIntegersOnly) {
  const std::string binary("a\0\xff", 3);
  amqp_field_value_t text = WireValue(AMQP_FIELD_KIND_UTF8);
  text.value.bytes = rabbitmq::Bytes(binary);
  amqp_field_value_t empty = WireValue(AMQP_FIELD_KIND_UTF8);
  empty.value.bytes = amqp_empty_bytes;
  amqp_field_value_t least = WireValue(AMQP_FIELD_KIND_I64);
  least.value.i64 = std::numeric_limits<std::int64_t>::min();
  // Kinds the program neither sends nor reads, among them an integer of
  // another width and bytes ('x'), which a long string is not.
  amqp_field_value_t i32 = WireValue(AMQP_FIELD_KIND_I32);
  i32.value.i32 = 4096;
  amqp_field_value_t u64 = WireValue(AMQP_FIELD_KIND_U64);
  u64.value.u64 = 4096;
  amqp_field_value_t boolean = WireValue(AMQP_FIELD_KIND_BOOLEAN);
  boolean.value.boolean = 1;
  amqp_field_value_t bytes = WireValue(AMQP_FIELD_KIND_BYTES);
  bytes.value.bytes = amqp_cstring_bytes("raw");
  amqp_field_value_t nested = WireValue(AMQP_FIELD_KIND_TABLE);
  nested.value.table = amqp_empty_table;
  amqp_field_value_t none = WireValue(AMQP_FIELD_KIND_VOID);

  std::vector<amqp_table_entry_t> entries{
      WireEntry("kavlo-error", text), WireEntry("i32", i32),
      WireEntry("empty", empty),      WireEntry("u64", u64),
      WireEntry("bool", boolean),     WireEntry("kavlo-bytes-sent", least),
      WireEntry("bytes", bytes),      WireEntry("table", nested),
      WireEntry("void", none),
  };
  amqp_basic_properties_t wire{};
  wire._flags = AMQP_BASIC_HEADERS_FLAG;
  wire.headers.num_entries = static_cast<int>(entries.size());
  wire.headers.entries = entries.data();
  const rabbitmq::Properties got = rabbitmq::FromWire(wire);
  ASSERT_TRUE(got.headers.has_value());
  EXPECT_EQ(*got.headers, (Table{{"kavlo-error", binary},
                                 {"empty", ""},
                                 {"kavlo-bytes-sent", std::numeric_limits<std::int64_t>::min()}}));

  // Without the flag there are no headers, not empty ones.
  wire._flags = 0;
  EXPECT_FALSE(rabbitmq::FromWire(wire).headers.has_value());
}

}  // namespace
