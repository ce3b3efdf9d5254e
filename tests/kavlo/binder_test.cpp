#include "kavlo/binder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/env.h"
#include "fixture.h"

namespace kavlo {
namespace {

TEST(EnvNames, EveryFieldsNameFollowsTheRule) {
  for (const auto& f : kConfigFields) {
    EXPECT_EQ(EnvNameOf(f.field), f.env) << f.field;
  }
  const std::vector<std::string> inOrder = {
      "KAVLO_CONNECTION_STRING", "KAVLO_KAVLO_ID", "KAVLO_IDENTIFIER",  "KAVLO_ACTIVATION_CODE",
      "KAVLO_PERIPHERALS",       "KAVLO_TOKEN",    "KAVLO_CORE_API_URL"};
  std::vector<std::string> names;
  for (const auto& f : kConfigFields) names.emplace_back(f.env);
  EXPECT_EQ(names, inOrder);
}

TEST(EnvNames, WordCuts) {
  struct Case {
    const char* field;
    const char* env;
  } cases[] = {
      {"Token", "KAVLO_TOKEN"},
      {"KavloId", "KAVLO_KAVLO_ID"},
      {"ID", "KAVLO_ID"},
      {"HTTPServer", "KAVLO_HTTP_SERVER"},
      {"CoreAPIUrl", "KAVLO_CORE_API_URL"},
      {"Kavlo2Id", "KAVLO_KAVLO2_ID"},
      {"PortV2", "KAVLO_PORT_V2"},
      {"ABc", "KAVLO_A_BC"},
      {"lowerStart", "KAVLO_LOWER_START"},
  };
  for (const auto& c : cases) EXPECT_EQ(EnvNameOf(c.field), c.env) << c.field;
}

TEST(Peripherals, Splitting) {
  using List = std::vector<std::string>;
  struct Case {
    const char* value;
    List want;
  } cases[] = {
      {"", {}},
      {" \t ", {}},
      {"04b80202", {"04b80202"}},
      {"04b80202,0dd40205", {"04b80202", "0dd40205"}},
      {"a, b ", {"a", " b "}},
      {"a,,b", {"a", "", "b"}},
      {",", {"", ""}},
      {" a", {" a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitPeripherals(c.value), c.want) << c.value;
}

class Binding : public testing::WorkDirTest {
 protected:
  static common::Status Bind(Config& config) {
    common::env::Guard env;
    return BindConfig(config, env);
  }
};

// Fields are bound in record order: each missing variable stops the binding
// with its own name, after the fields before it were assigned and before the
// fields after it were touched.
TEST_F(Binding, StopsAtTheFirstMissingVariableInFieldOrder) {
  const Config sentinel{"s-conn", "s-id", "s-ident", "s-code", {"s-p"}, "s-token", "s-url"};
  const std::vector<std::string> values = {"conn", "id", "ident", "code", "p1,p2", "token", "url"};
  for (std::size_t missing = 0; missing <= kConfigFields.size(); ++missing) {
    testing::ClearKavloEnvironment();
    for (std::size_t i = 0; i < missing; ++i) {
      common::env::Set(std::string(kConfigFields[i].env), values[i]);
    }
    Config config = sentinel;
    auto bound = Bind(config);
    if (missing == kConfigFields.size()) {
      ASSERT_TRUE(bound.has_value()) << bound.error().text();
      EXPECT_EQ(config, (Config{"conn", "id", "ident", "code", {"p1", "p2"}, "token", "url"}));
      continue;
    }
    ASSERT_FALSE(bound.has_value());
    EXPECT_EQ(bound.error().text(),
              "required key " + std::string(kConfigFields[missing].env) + " missing value");
    Config want = sentinel;
    Config full{"conn", "id", "ident", "code", {"p1", "p2"}, "token", "url"};
    // The fields before the missing one come from the environment.
    if (missing > 0) want.ConnectionString = full.ConnectionString;
    if (missing > 1) want.KavloId = full.KavloId;
    if (missing > 2) want.Identifier = full.Identifier;
    if (missing > 3) want.ActivationCode = full.ActivationCode;
    if (missing > 4) want.Peripherals = full.Peripherals;
    if (missing > 5) want.Token = full.Token;
    EXPECT_EQ(config, want) << "missing " << kConfigFields[missing].env;
  }
}

TEST_F(Binding, SetButEmptyIsAcceptedAndValuesAreTakenUnchanged) {
  for (const auto& f : kConfigFields) common::env::Set(std::string(f.env), "");
  common::env::Set("KAVLO_TOKEN", "  spaced token  ");
  common::env::Set("KAVLO_PERIPHERALS", " ");
  Config config{"x", "x", "x", "x", {"x"}, "x", "x"};
  ASSERT_TRUE(Bind(config).has_value());
  EXPECT_EQ(config, (Config{"", "", "", "", {}, "  spaced token  ", ""}));
}

}  // namespace
}  // namespace kavlo
