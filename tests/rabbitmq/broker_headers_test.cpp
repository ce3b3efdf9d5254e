// Message headers against the private broker: the program's message
// properties, headers among them, cross the broker as they were sent, and a
// reply of a queue service says why its request failed in its headers.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "rabbitmq/connection.h"
#include "service_fixture.h"

namespace rabbitmq_test {
namespace {

using testing_support::RequestOptions;

// The text after "Request on queue QUEUE failed: " of the one log entry that
// has it, without the entry's line end; nothing when there is not exactly
// one such entry.
std::optional<std::string> LoggedFailure(const std::string& queue) {
  const std::string lead = "Request on queue " + queue + " failed: ";
  std::optional<std::string> found;
  for (const auto& entry : LogCapture::Entries()) {
    const auto at = entry.find(lead);
    if (at == std::string::npos) continue;
    if (found) return std::nullopt;
    std::string why = entry.substr(at + lead.size());
    if (!why.empty() && why.back() == '\n') why.pop_back();
    found = why;
  }
  return found;
}

TEST_F(ServiceTest, PropertiesAndHeadersCrossTheBrokerAsTheyWereSent) {
  const std::string queue = NewQueue("properties");
  ASSERT_TRUE(client_->DeclareQueue(queue, {}, false));
  auto opened = conn_->Channel();
  ASSERT_TRUE(opened) << opened.error().text();
  auto channel = std::move(*opened);
  auto deliveries = channel->Consume(queue, "tag-" + queue, true, false, false, false);
  ASSERT_TRUE(WaitServed(queue));

  rabbitmq::Properties all;
  all.content_type = "text/plain";
  all.content_encoding = "identity";
  all.headers = rabbitmq::Table{
      {"kavlo-error", "printer 04b8:0202: LIBUSB_ERROR_PIPE"},
      {"empty", ""},
      {"bytes", std::string("\0\xff\xfe\x80 \xc3\x28", 7)},
      {"Drucker", "Papier leer \xe2\x80\x93 \xc3\xbc"},
      {"kavlo-bytes-sent", std::int64_t{4096}},
      {"zero", std::int64_t{0}},
      {"minus one", std::int64_t{-1}},
      {"beyond 32 bits", std::int64_t{5'000'000'000}},
      {"least", std::numeric_limits<std::int64_t>::min()},
      {"most", std::numeric_limits<std::int64_t>::max()},
  };
  all.delivery_mode = 2;
  all.priority = 7;
  all.correlation_id = "corr-\x01 9";
  all.reply_to = "replies-nowhere";
  all.expiration = "600000";
  all.message_id = "m-1";
  all.timestamp = 1700000000;
  all.type = "receipt";
  all.user_id = "guest";  // the broker takes only the connection's own user
  all.app_id = "kavlo";
  rabbitmq::Properties emptyHeaders;
  emptyHeaders.headers = rabbitmq::Table{};
  rabbitmq::Properties onlyHeaders;
  onlyHeaders.headers = rabbitmq::Table{{"kavlo-error", "drawer 0fe6:811e not found"}};

  const struct {
    const char* name;
    rabbitmq::Properties properties;
  } cases[] = {
      {"every property", all},
      {"none", rabbitmq::Properties{}},
      {"headers present but empty", emptyHeaders},
      {"headers alone", onlyHeaders},
  };
  for (const auto& c : cases) {
    rabbitmq::Publishing msg;
    msg.properties = c.properties;
    msg.body = c.name;
    ASSERT_TRUE(channel->Publish("", queue, false, false, msg)) << c.name;
    auto delivery = deliveries->Take(common::Context::WithTimeout(10s));
    ASSERT_TRUE(delivery.has_value()) << c.name << ": nothing delivered within 10 s";
    EXPECT_EQ(delivery->body, c.name);
    EXPECT_TRUE(delivery->properties == c.properties) << c.name;
    EXPECT_EQ(delivery->properties.headers, c.properties.headers) << c.name;
  }
  EXPECT_TRUE(channel->Close());
}

// A request to a handler that returns `answer`, or throws a
// std::runtime_error of `throws` when that is set, and the reply it gets.
struct FailureReplyCase {
  const char* request;
  rabbitmq::HandlerResult answer;
  std::optional<std::string> throws;
  std::string body;
  // The reason, in the log line and in "kavlo-error"; nothing for a request
  // that did not fail.
  std::optional<std::string> error;
  std::optional<std::int64_t> bytesSent;  // in "kavlo-bytes-sent"
};

TEST_F(ServiceTest, FailedRequestIsAnsweredWithItsReasonInTheHeaders) {
  const std::string kMissing = "peripheral 0fe6:811e not found";
  const std::string kPipe = "printer 04b8:0202: write failed: LIBUSB_ERROR_PIPE";
  const std::string kTimedOut =
      "printer 04b8:0202: write timed out (Papier leer \xe2\x80\x93 \xc3\xbc)";
  const std::nullopt_t none = std::nullopt;
  const FailureReplyCase cases[] = {
      {"done", {"OK", none}, none, "OK", none, none},
      // Bytes sent say nothing without a failure.
      {"done after sending", {"OK", none, 4096}, none, "OK", none, none},
      {"no drawer", {"", common::Error(kMissing)}, none, "", kMissing, none},
      {"nothing sent", {"", common::Error(kPipe), 0}, none, "", kPipe, 0},
      {"half the job sent", {"", common::Error(kTimedOut), 4096}, none, "", kTimedOut, 4096},
      // The body stays what the handler gave, failure or not.
      {"failed with a text",
       {"partial", common::Error("cutter jammed"), 12},
       none,
       "partial",
       "cutter jammed",
       12},
      {"throws", {"never seen", none}, "paper roll jammed", "", "paper roll jammed", none},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    LogCapture::Clear();
    const std::string queue = NewQueue("failure");
    StartService(queue, [c](const std::string&) {
      if (c.throws) throw std::runtime_error(*c.throws);
      return c.answer;
    });
    ASSERT_TRUE(WaitServed(queue));
    RequestOptions options;
    options.correlation_id = std::string("corr-") + c.request;
    auto reply = client_->Call(queue, c.request, options);
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->body, c.body);
    EXPECT_EQ(reply->content_type, std::optional<std::string>("text/plain"));
    EXPECT_EQ(reply->correlation_id, options.correlation_id);

    const ReplyHeaders want = ExpectedReplyHeaders(c.error, c.bytesSent);
    EXPECT_EQ(reply->properties_set, want.properties);
    EXPECT_EQ(reply->string_headers, want.strings);
    EXPECT_EQ(reply->int_headers, want.ints);
    // The header says what the log line says.
    EXPECT_EQ(LoggedFailure(queue), c.error) << LogCapture::All();
  }

  // A queue without a handler answers "unknown request", which is no failure.
  LogCapture::Clear();
  const std::string bare = NewQueue("bare");
  StartService(bare, rabbitmq::Handler{});
  ASSERT_TRUE(WaitServed(bare));
  auto reply = client_->Call(bare, "open");
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->body, "unknown request");
  EXPECT_EQ(reply->properties_set, (std::vector<std::string>{"content_type", "correlation_id"}));
  EXPECT_EQ(LogCapture::Count("failed"), 0) << LogCapture::All();
}

}  // namespace
}  // namespace rabbitmq_test
