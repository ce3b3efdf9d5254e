/*
 * Checks how settings are read from the process environment, and that the lock around it cannot be
 * taken twice on one thread. The tests change real variables and unset them again at the end.
 */
#include "common/env.h"

#include <gtest/gtest.h>

TEST(Env, MillisSettingFallsBackOnBadValues) {
  const std::string name = "KAVLO_TEST_MILLIS";
  // Zero, negative numbers and numbers with trailing text such as "12x" all give the fallback of
  // 15000; only "250" is taken as it stands.
  struct Case {
    const char* value;
    long want;
  } cases[] = {{nullptr, 15000}, {"", 15000},    {"250", 250},  {"0", 15000},
               {"-5", 15000},    {"12x", 15000}, {"abc", 15000}};
  for (const auto& c : cases) {
    if (c.value) {
      common::env::Set(name, c.value);
    } else {
      common::env::Unset(name);
    }
    EXPECT_EQ(common::env::GetMillis(name, 15000), c.want) << (c.value ? c.value : "(unset)");
  }
  common::env::Unset(name);
  EXPECT_FALSE(common::env::Get(name).has_value());
  common::env::Set(name, "");
  // A variable set to "" is distinct from an unset one, although GetMillis gives the fallback for
  // both.
  EXPECT_EQ(common::env::Get(name), std::optional<std::string>(""));
  common::env::Unset(name);
}

// Taking the lock twice on one thread would wait for ever; it ends the
// process with a message instead.
TEST(EnvDeathTest, TheLockTakenTwiceOnOneThreadEndsTheProcess) {
  // In this style the child process runs the test binary afresh instead of continuing from a bare
  // fork, which matters when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        common::env::Guard env;
        (void)common::env::Get("KAVLO_TEST_MILLIS");
      },
      "the environment lock was taken twice on one thread");
}
