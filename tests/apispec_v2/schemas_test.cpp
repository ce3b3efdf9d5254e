// JSON records: what the box writes, byte for byte, and what it accepts.
#include "apispec_v2/schemas.h"

#include <gtest/gtest.h>

namespace apispec_v2 {
namespace {

// Presence decides whether an optional member is written, not whether it is empty: an unset Name
// leaves "name" out, while a Name of "" is written as "name":"". Required members such as
// deviceIdentifier, identifier and type are written even when empty.
TEST(EncodeJSON, RequestBodiesInMemberOrderWithAbsentMembersLeftOut) {
  struct Case {
    const char* name;
    common::Result<std::string> got;
    std::string want;
  };
  // The wanted texts are compared byte for byte, so a change of member order or an added space
  // fails here even if the JSON means the same. The invalid byte FF after the P turns into the
  // three bytes EF BF BD, the UTF-8 form of U+FFFD, and encoding still succeeds.
  const Case cases[] = {
      {"create body", EncodeJSON(PostKavlosJSONRequestBody{}), "{}"},
      {"token body", EncodeJSON(KavloTokenCreateSchema{.DeviceIdentifier = "dev-1"}),
       R"({"deviceIdentifier":"dev-1"})"},
      {"token body, empty identifier still written", EncodeJSON(KavloTokenCreateSchema{}),
       R"({"deviceIdentifier":""})"},
      {"peripheral create, every member",
       EncodeJSON(KavloPeripheralCreateSchema{.Identifier = "0fe6811e",
                                              .Name = "Drawer",
                                              .PeripheralUid = "k-0fe6-811e",
                                              .Status = kAvailable,
                                              .Type = kCashDrawer}),
       R"({"identifier":"0fe6811e","name":"Drawer","peripheralUid":"k-0fe6-811e",)"
       R"("status":"AVAILABLE","type":"CASH_DRAWER"})"},
      {"peripheral create, required members only",
       EncodeJSON(KavloPeripheralCreateSchema{.Identifier = "", .Type = ""}),
       R"({"identifier":"","type":""})"},
      {"peripheral update, only type", EncodeJSON(KavloPeripheralUpdateSchema{.Type = kCashDrawer}),
       R"({"type":"CASH_DRAWER"})"},
      {"peripheral update, status but no name",
       EncodeJSON(KavloPeripheralUpdateSchema{.Status = kUnavailable, .Type = kReceiptPrinter}),
       R"({"status":"UNAVAILABLE","type":"RECEIPT_PRINTER"})"},
      {"peripheral update, present but empty name is written",
       EncodeJSON(KavloPeripheralUpdateSchema{.Name = "", .Type = "X"}),
       R"({"name":"","type":"X"})"},
      {"texts are escaped", EncodeJSON(KavloTokenCreateSchema{.DeviceIdentifier = "a\"b\\c\n"}),
       R"({"deviceIdentifier":"a\"b\\c\n"})"},
      // A USB descriptor may hold any bytes: the request still goes out.
      {"bytes that are not UTF-8 become U+FFFD",
       EncodeJSON(KavloPeripheralUpdateSchema{.Name = std::string("P\xff"), .Type = "X"}),
       "{\"name\":\"P\xEF\xBF\xBD\",\"type\":\"X\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An encoding error ends the test here, since the next line reads the text out of the result.
    ASSERT_TRUE(c.got) << c.got.error().text();
    EXPECT_EQ(*c.got, c.want);
  }
}

// Decoding is lenient about which members are there and strict about their types; the test after
// this one holds the strict half. Unknown members are skipped whatever they contain, here a nested
// object and a number.
TEST(DecodeJSON, AnswerRecordsIgnoreUnknownAndLeaveMissingMembersEmpty) {
  auto token = DecodeJSON<KavloTokenResponse>(
      R"({"kavloUid":"k1","extra":{"deep":[1,2]},"kavloToken":"t","count":3})");
  ASSERT_TRUE(token) << token.error().text();
  // connectionString is missing from the text, so its field stays "" and no error is raised.
  EXPECT_EQ(*token,
            (KavloTokenResponse{.ConnectionString = "", .KavloToken = "t", .KavloUid = "k1"}));

  // null counts as absent, for the whole record and for a member.
  auto empty = DecodeJSON<KavloAutoRegisterResponse>("null");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, KavloAutoRegisterResponse{});
  // A null is accepted both for the optional error, which stays unset, and for name.
  auto nullMember = DecodeJSON<KavloPeripheralResponseSchema>(R"({"error":null,"name":null})");
  ASSERT_TRUE(nullMember);
  EXPECT_FALSE(nullMember->Error.has_value());

  // The values all differ, so the comparison of the whole record catches a member that is decoded
  // into the wrong field.
  auto peripheral = DecodeJSON<KavloPeripheralResponseSchema>(
      R"({"error":"NOT_FOUND","kavloPeripheralUid":"p","kavloUid":"k","identifier":"i",)"
      R"("name":"n","status":"AVAILABLE","type":"CASH_DRAWER"})");
  ASSERT_TRUE(peripheral);
  EXPECT_EQ(*peripheral, (KavloPeripheralResponseSchema{.Error = "NOT_FOUND",
                                                        .KavloPeripheralUid = "p",
                                                        .KavloUid = "k",
                                                        .Identifier = "i",
                                                        .Name = "n",
                                                        .Status = kAvailable,
                                                        .Type = kCashDrawer}));

  // Member names are exact: another spelling is an unknown member.
  auto health = DecodeJSON<HealthStatusResponse>(R"({"Status":"OK","status":"ok"})");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->Status, "ok");
}

TEST(DecodeJSON, MalformedTextOrWrongTypesAreErrors) {
  // The first four texts are not one complete JSON value: empty, plain words, an object cut off
  // before its brace, and an object followed by more text. The next four give a member a number, a
  // boolean, an object or a list where a text is due. The last three are valid JSON, but the top
  // level is not an object; unlike null, that is an error.
  const char* cases[] = {
      "",
      "not json",
      R"({"kavloUid":"k1")",
      R"({"kavloUid":"k1"} trailing)",
      R"({"kavloUid":12})",
      R"({"kavloToken":true})",
      R"({"connectionString":{"uri":"amqps://x"}})",
      R"({"kavloUid":["k1"]})",
      R"(["kavloUid"])",
      R"("just a text")",
      "42",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto got = DecodeJSON<KavloTokenResponse>(text);
    ASSERT_FALSE(got);
    // The message has to name the record type, so that a log line tells which answer could not be
    // decoded.
    EXPECT_NE(got.error().text().find("KavloTokenResponse"), std::string::npos)
        << got.error().text();
  }
  // An optional member may be null or missing, but a value of the wrong type is still an error,
  // and the message quotes the member's name.
  auto optional = DecodeJSON<KavloPeripheralResponseSchema>(R"({"error":7})");
  ASSERT_FALSE(optional);
  EXPECT_NE(optional.error().text().find("\"error\""), std::string::npos);
}

}  // namespace
}  // namespace apispec_v2
