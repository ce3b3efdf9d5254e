#include "support/fake_backend.h"

#include <fmt/format.h>
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>

namespace testing_support {

namespace {

// Fields the server library adds to a request itself; they were never sent.
bool addedByServer(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

// How long Start() waits for the server's loop: it starts within
// milliseconds; seconds leave room for a machine loaded by sanitizer builds.
constexpr std::chrono::seconds kStartLimit{10};

// Size of one piece of an endless body.
constexpr std::size_t kEndlessChunk = 64 << 10;

}  // namespace

std::string RecordedRequest::Header(std::string_view name) const {
  return headers.Get(name);
}

std::vector<std::string> RecordedRequest::HeaderValues(std::string_view name) const {
  return headers.Values(name);
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  return headers.Has(name);
}

Answer Answer::Json(int status, std::string body) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

Answer Answer::Text(int status, std::string contentType, std::string body) {
  Answer a;
  a.status = status;
  a.contentType = std::move(contentType);
  a.body = std::move(body);
  return a;
}

Answer Answer::Hang() {
  Answer a;
  a.kind = Kind::Hang;
  return a;
}

Answer Answer::Endless() {
  Answer a;
  a.kind = Kind::Endless;
  return a;
}

FakeBackend::FakeBackend() : FakeBackend(FakeBackendOptions{}) {}

FakeBackend::FakeBackend(FakeBackendOptions options) : options_(std::move(options)) {}

FakeBackend::~FakeBackend() {
  Stop();
}

common::Status FakeBackend::Start() {
  if (server_) return common::Fail("fake back end: already started");
  bool tls = !options_.certFile.empty() && !options_.keyFile.empty();
  if (tls) {
    server_ =
        std::make_unique<httplib::SSLServer>(options_.certFile.c_str(), options_.keyFile.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) {
    server_.reset();
    return common::Fail("fake back end: the server could not be set up (certificate or key?)");
  }
  server_->set_keep_alive_timeout(1);

  auto handler = [this](const httplib::Request& hreq, httplib::Response& res) {
    RecordedRequest req;
    req.method = hreq.method;
    req.target = hreq.target;
    req.path = hreq.target.substr(0, hreq.target.find('?'));
    for (const auto& [name, value] : hreq.headers) {
      if (!addedByServer(name)) req.headers.Add(name, value);
    }
    req.body = hreq.body;
    Answer answer = recordAndChoose(req);
    switch (answer.kind) {
      case Answer::Kind::Hang:
        waitUntilStopping();
        res.status = 503;
        return;
      case Answer::Kind::Endless:
        res.status = 200;
        res.set_chunked_content_provider(
            answer.contentType.empty() ? "application/octet-stream" : answer.contentType,
            [this](std::size_t, httplib::DataSink& sink) {
              {
                std::lock_guard lock(mu_);
                if (stopping_) return false;
              }
              static const std::string chunk(kEndlessChunk, ' ');
              return sink.write(chunk.data(), chunk.size());
            });
        return;
      case Answer::Kind::Normal:
        break;
    }
    res.status = answer.status;
    for (const auto& [name, value] : answer.headers) res.set_header(name, value);
    if (answer.contentType.empty()) {
      res.body = answer.body;  // no Content-Type field at all
    } else {
      res.set_content(answer.body, answer.contentType.c_str());
    }
  };
  // Every path, including ones whose decoded form holds a line break.
  const char* any = "[\\s\\S]*";
  server_->Get(any, handler);
  server_->Post(any, handler);
  server_->Put(any, handler);
  server_->Patch(any, handler);
  server_->Delete(any, handler);
  server_->Options(any, handler);

  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    server_.reset();
    return common::Fail("fake back end: cannot listen on 127.0.0.1");
  }
  // The socket already listens: connections made before the loop runs wait.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // The server library can only be stopped once its loop runs: wait for it.
  const auto until = std::chrono::steady_clock::now() + kStartLimit;
  while (!server_->is_running()) {
    if (std::chrono::steady_clock::now() > until) {
      return common::Fail("fake back end: the server loop did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return common::Ok();
}

void FakeBackend::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeBackend::BaseUrl() const {
  bool tls = !options_.certFile.empty() && !options_.keyFile.empty();
  return fmt::format("{}://127.0.0.1:{}", tls ? "https" : "http", port_);
}

void FakeBackend::Enqueue(const std::string& method, const std::string& path, Answer answer) {
  std::lock_guard lock(mu_);
  queued_[{method, path}].push_back(std::move(answer));
}

void FakeBackend::On(const std::string& method, const std::string& path, Answer answer) {
  std::lock_guard lock(mu_);
  routes_[{method, path}] = std::move(answer);
}

void FakeBackend::SetScript(Script script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

std::vector<RecordedRequest> FakeBackend::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeBackend::Requests(const std::string& method,
                                                   const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

std::size_t FakeBackend::Count(const std::string& method, const std::string& path) const {
  return Requests(method, path).size();
}

bool FakeBackend::WaitForRequests(const std::string& method, const std::string& path, std::size_t n,
                                  std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(
               requests_.begin(), requests_.end(),
               [&](const auto& r) { return r.method == method && r.path == path; })) >= n;
  });
}

void FakeBackend::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

Answer FakeBackend::recordAndChoose(const RecordedRequest& req) {
  std::optional<Answer> chosen;
  Script script;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    std::pair<std::string, std::string> key{req.method, req.path};
    if (auto it = queued_.find(key); it != queued_.end() && !it->second.empty()) {
      chosen = std::move(it->second.front());
      it->second.pop_front();
    } else if (auto route = routes_.find(key); route != routes_.end()) {
      chosen = route->second;
    } else {
      script = script_;
    }
  }
  cv_.notify_all();
  if (chosen) return std::move(*chosen);
  // Run without the lock: a script may look at the recorded requests.
  if (script) return script(req);
  return Answer::Json(
      404, fmt::format(R"({{"message":"nothing scripted for {} {}"}})", req.method, req.path));
}

void FakeBackend::waitUntilStopping() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return stopping_; });
}

common::Result<std::unique_ptr<TestCertificate>> TestCertificate::Make() {
  std::string templ = (std::filesystem::temp_directory_path() / "kavlo-cert.XXXXXX").string();
  if (!mkdtemp(templ.data())) return common::Fail("test certificate: cannot make a directory");
  std::unique_ptr<TestCertificate> cert(new TestCertificate());
  cert->dir_ = templ;
  cert->cert_ = templ + "/cert.pem";
  cert->key_ = templ + "/key.pem";
  std::string cmd = fmt::format(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1,DNS:localhost "
      "-keyout '{}' -out '{}' >'{}/openssl.log' 2>&1",
      cert->key_, cert->cert_, templ);
  int rc = std::system(cmd.c_str());
  if (rc != 0 || !std::filesystem::exists(cert->cert_) || !std::filesystem::exists(cert->key_)) {
    return common::Fail(fmt::format("test certificate: openssl failed (status {}): {}", rc, cmd));
  }
  return cert;
}

TestCertificate::~TestCertificate() {
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

}  // namespace testing_support
