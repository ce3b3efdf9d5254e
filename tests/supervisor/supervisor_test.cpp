// The Supervisor's passes in this process, against the fake back end, with
// the configuration store writing into a working directory of the test.
#include "supervisor/supervisor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "kavlo/config.h"
#include "kavlo/fixture.h"
#include "support/fake_backend.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Answer;
using testing_support::FakeBackend;

constexpr const char* kCreatePath = "/kavlos";
constexpr const char* kTokenPath = "/kavlos/k7";
// Nothing listens there: the pass ends at the broker step, after the token.
constexpr const char* kConnection = "amqp://box:pw@127.0.0.1:1/%2f";

class SupervisorPasses : public kavlo::testing::WorkDirTest {
 protected:
  void SetUp() override {
    WorkDirTest::SetUp();
    ASSERT_TRUE(backend_.Start().has_value());
    backend_.On("GET", "/health", Answer::Json(200, R"({"status":"OK"})"));
    backend_.On("POST", kCreatePath,
                Answer::Json(200, R"({"activationCode":"A1B2","deviceIdentifier":"dev-1",)"
                                  R"("kavloUid":"k7"})"));
    WriteFile(".env", "KAVLO_CORE_API_URL=" + backend_.BaseUrl() + "\n");
  }

  FakeBackend backend_;
};

// The write that stores the created box fails; the disk recovers before the
// box is activated. The values that missed the file reach it with the next
// write, and no pass creates a second box.
TEST_F(SupervisorPasses, ACreatedBoxThatMissedTheFileIsStoredWithTheNextWrite) {
  struct Case {
    const char* what;
    bool limitSize;  // every write fails with "File too large"
    std::function<void()> breakDisk;
    std::function<void()> mendDisk;
  } cases[] = {
      {"the write fails", true, [] {}, [] {}},
      {"a directory in place of the file", false,
       [] {
         fs::rename("kavlo.conf", "kavlo.conf.away");
         fs::create_directory("kavlo.conf");
       },
       [] {
         fs::remove("kavlo.conf");
         fs::rename("kavlo.conf.away", "kavlo.conf");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    backend_.ClearRequests();
    backend_.Enqueue("POST", kTokenPath, Answer::Json(400, R"({"error":"authorization_pending"})"));
    backend_.On("POST", kTokenPath,
                Answer::Json(200, std::string(R"({"connectionString":")") + kConnection +
                                      R"(","kavloToken":"tok-1","kavloUid":"k7"})"));
    // Start-up: a fresh file, loaded.
    ASSERT_TRUE(kavlo::CreateConfig().has_value());
    supervisor::Supervisor sup;
    sup.loadEnvConfig();

    c.breakDisk();
    {
      std::optional<kavlo::testing::FileSizeLimit> limit;
      if (c.limitSize) limit.emplace(16);
      sup.checkState();  // creates the box; the code is still pending
    }
    c.mendDisk();
    EXPECT_EQ(sup.Config()->KavloId, "k7");

    sup.checkState();  // activated: connection string and token, then the broker fails
    const std::string enrolled =
        std::string(
            "KAVLO_IDENTIFIER=dev-1\nKAVLO_ACTIVATION_CODE=A1B2\nKAVLO_KAVLO_ID=k7\n"
            "KAVLO_CONNECTION_STRING=") +
        kConnection + "\nKAVLO_PERIPHERALS=\nKAVLO_TOKEN=tok-1\n";
    EXPECT_EQ(ReadFile("kavlo.conf"), enrolled);
    sup.checkState();
    EXPECT_EQ(ReadFile("kavlo.conf"), enrolled);
    EXPECT_EQ(backend_.Count("POST", kCreatePath), 1u) << "the box is created once";
    EXPECT_EQ(backend_.Count("POST", kTokenPath), 3u);
    EXPECT_EQ(sup.Config()->Token, "tok-1");
  }
}

}  // namespace
