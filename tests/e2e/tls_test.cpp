// The port over TLS, checked with the tools an operator has: certificates made by
// `openssl req`, requests by curl, handshakes by `openssl s_client`.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "command.h"
#include "harness.h"

namespace e2e {
namespace {

// The shell only looks the names up and its output is discarded, so the exit status alone decides
// whether the tests below run or are skipped.
bool HaveTools() {
  return RunTool("command -v openssl curl >/dev/null 2>&1").status == 0;
}

// A self-signed certificate for localhost and its key, as an operator would make one.
void MakeCertificate(const std::string& cert, const std::string& key) {
  // `-nodes` leaves the key unencrypted, so the server can load it without a passphrase. Being
  // self-signed, the certificate can itself be handed to curl as the CA to trust.
  const auto r = RunTool(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
      "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
      ShellQuote(key) + " -out " + ShellQuote(cert) + " 2>/dev/null");
  // A fatal assertion returns from this function only, which must therefore return void; the
  // caller carries on with the failure recorded.
  ASSERT_EQ(r.status, 0);
}

// Gives each test its own directory, certificate pair and server, so a test may overwrite the pair
// without touching another's.
class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves out the test body but not TearDown, which then finds `app_` null and
    // `dir_` empty.
    if (!HaveTools()) GTEST_SKIP() << "openssl and curl are needed (scripts/setup installs them)";
    std::string t = (std::filesystem::temp_directory_path() / "ledvar-tls.XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so `t` has to be a mutable string and
    // is read only afterwards.
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    dir_ = t;
    cert_ = dir_ + "/cert.pem";
    key_ = dir_ + "/key.pem";
    MakeCertificate(cert_, key_);
    // Kept under another name because the reload test overwrites `cert_` and must still be able to
    // trust the first certificate alone.
    std::filesystem::copy_file(cert_, dir_ + "/first.pem");
    app_ = std::make_unique<Ledvar>(
        Ledvar::Options{.env = {{"LEDVAR_TLS_CERT", cert_}, {"LEDVAR_TLS_KEY", key_}}});
  }
  void TearDown() override {
    // The server goes first, since its settings name files in the directory removed next.
    app_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string Url(std::string_view target) const {
    // The host is written as a name that the certificate lists; curl checks it against the
    // certificate on each request.
    return "https://localhost:" + std::to_string(app_->Port()) + std::string(target);
  }

  // curl's exit status and what -w wrote, for one request trusting `ca`.
  ToolResult Curl(const std::string& method, std::string_view target, const std::string& body = "",
                  const std::string& ca = "", const std::string& extra = "") {
    std::string cmd = "curl -sS -o /dev/null -w '%{http_code} %{content_type}' --max-time 5 ";
    cmd += "--cacert " + ShellQuote(ca.empty() ? cert_ : ca) + " " + extra + " ";
    // HEAD needs `-I`: with `-X HEAD` curl would still wait for the body that Content-Length
    // announces, until the time limit.
    cmd += method == "HEAD" ? "-I " : "-X " + method + " ";
    if (!body.empty())
      cmd += "-H 'Content-Type: application/json' --data-raw " + ShellQuote(body) + " ";
    return RunTool(cmd + ShellQuote(Url(target)) + " 2>/dev/null");
  }

  // The empty standard input lets s_client end once the handshake is over, and `2>&1` puts its
  // error lines, where alerts are reported, into the text returned.
  std::string SClient(const std::string& args) {
    return RunTool("openssl s_client -connect 127.0.0.1:" + std::to_string(app_->Port()) + " " +
                   args + " </dev/null 2>&1")
        .out;
  }

  void Reload(std::string_view msg) {
    // Counted before the signal: a line logged quickly would otherwise already be in the count,
    // and the wait would look for a second one.
    const size_t before = app_->LogLines().size();
    app_->Signal(SIGHUP);
    // The signal is handled in another process, so the log is polled for up to 300 x 10 ms, about
    // 3 s.
    for (int i = 0; i < 300 && app_->LogLines().size() == before; ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_GT(app_->LogLines().size(), before);
    EXPECT_EQ(app_->LogLines().back().Msg(), msg) << app_->Out();
  }

  std::string dir_, cert_, key_;
  std::unique_ptr<Ledvar> app_;
};

// Each route answers over TLS as it does over plain TCP.
TEST_F(Tls, EveryRouteAnswersAsOverPlainTcp) {
  struct Case {
    std::string method, target, body;
  };
  // Order matters: both servers see the same sequence, so replies that depend on earlier writes,
  // such as the PUT on budget 1 after the POST of a budget, can be compared.
  const std::vector<Case> cases = {
      {"POST", "/api/v1/departments", R"({"code":"TLS","name":"Over TLS"})"},
      {"GET", "/api/v1/departments", ""},
      {"HEAD", "/api/v1/departments", ""},
      {"DELETE", "/api/v1/departments/x", ""},
      {"POST", "/api/v1/gl-accounts", R"({"code":"7998","description":"T","type":"expense"})"},
      {"GET", "/api/v1/gl-accounts", ""},  // long enough to go chunked
      {"DELETE", "/api/v1/gl-accounts/x", ""},
      {"POST", "/api/v1/budgets",
       R"({"fiscal_year":2031,"fiscal_period":1,"department_id":1,"gl_account_id":1,"amount":5})"},
      {"PUT", "/api/v1/budgets/1", R"({"amount":6})"},
      {"DELETE", "/api/v1/budgets/x", ""},
      {"POST", "/api/v1/actuals/ingest", R"({"fiscal_year":2031})"},
      {"GET", "/api/v1/variance?year=2031&period=1", ""},
      {"GET", "/api/v1/variance/alerts?year=2031&period=1", ""},
      {"GET", "/api/v1/health", ""},
      {"HEAD", "/api/v1/health", ""},
      {"GET", "/metrics", ""},
      {"GET", "/api/v1/nothing", ""},
      {"GET", "/api/v1//health", ""},
      {"PATCH", "/api/v1/health", ""},
  };
  Ledvar plain;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const auto over_tls = Curl(c.method, c.target, c.body);
    // Without `-f` curl exits 0 for a 404 or 405 too, so this checks the transfer; the HTTP status
    // is compared below.
    EXPECT_EQ(over_tls.status, 0);
    std::vector<std::string> headers;
    if (!c.body.empty()) headers.emplace_back("Content-Type: application/json");
    const Response r = plain.Connect().Request(c.method, c.target, c.body, headers);
    EXPECT_EQ(over_tls.out, std::to_string(r.status) + " " + std::string(r.Header("Content-Type")));
  }
}

TEST_F(Tls, KeepsConnectionsAliveAndSpeaksHttp11ByAlpn) {
  const auto r =
      RunTool("curl -sS -o /dev/null -o /dev/null -w '%{http_code} %{num_connects}\\n' --cacert " +
              ShellQuote(cert_) + " " + ShellQuote(Url("/api/v1/health")) + " " +
              ShellQuote(Url("/api/v1/departments")) + " 2>/dev/null");
  // `num_connects` counts new connections per transfer: 1 for the first URL and 0 for the second
  // shows that the connection was reused.
  EXPECT_EQ(r.out, "200 1\n200 0\n");
  // The server picks http/1.1 though h2 is offered first; offered h2 alone, it names no protocol.
  EXPECT_NE(SClient("-alpn h2,http/1.1").find("ALPN protocol: http/1.1"), std::string::npos);
  EXPECT_NE(SClient("-alpn h2").find("No ALPN negotiated"), std::string::npos);
}

TEST_F(Tls, OnlyTls12And13AreSpoken) {
  // `--tlsv1.2` sets only the lowest version, so `--tls-max` is needed to pin the request to 1.2.
  EXPECT_EQ(Curl("GET", "/api/v1/health", "", "", "--tlsv1.2 --tls-max 1.2").out,
            "200 application/json");
  EXPECT_EQ(Curl("GET", "/api/v1/health", "", "", "--tlsv1.3").out, "200 application/json");
  // The client is let down to the oldest security level so that the refusal is the server's.
  for (const char* old : {"-tls1_1", "-tls1"}) {
    SCOPED_TRACE(old);
    const std::string out = SClient(std::string(old) + " -cipher DEFAULT@SECLEVEL=0");
    EXPECT_NE(out.find("alert protocol version"), std::string::npos) << out;
  }
}

// Plain HTTP to the TLS port fails the handshake: the connection closes, nothing else is hurt.
TEST_F(Tls, PlainHttpIsClosedAndHarmsNothing) {
  Connection c = app_->Connect();
  ASSERT_TRUE(c.Send("GET /api/v1/health HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  // Three seconds is less than the 5 s handshake limit, so the close must come from the failed
  // handshake and not from the timer.
  EXPECT_TRUE(c.WaitClosed(3s));
  EXPECT_EQ(Curl("GET", "/api/v1/health").out, "200 application/json");
  EXPECT_TRUE(app_->Running());
}

// The handshake has 5 s, half the read limit: a client that never begins one, or stops
// halfway, is closed then.
TEST_F(Tls, ASilentClientIsClosedAtTheHandshakeLimit) {
  Connection silent = app_->Connect();
  Connection partial = app_->Connect();
  // The length is given because the literal holds a zero byte, at which a C string would end after
  // four bytes.
  ASSERT_TRUE(partial.Send(std::string("\x16\x03\x01\x02\x00\x01", 6)));  // a ClientHello begun
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.WaitClosed(8s));
  // Both connections were opened together, so the wait on the first has used up most of this one's
  // time and 2 s more is enough.
  EXPECT_TRUE(partial.WaitClosed(2s));
  const auto took = std::chrono::steady_clock::now() - began;
  // The bounds lie around the 5 s limit: more than 4 s rules out an immediate close, less than 7 s
  // rules out the 10 s read limit.
  EXPECT_GT(took, 4s);
  EXPECT_LT(took, 7s);
}

// After the handshake the first request's read limit still runs from acceptance.
TEST_F(Tls, TheFirstRequestKeepsTheReadLimitFromAcceptance) {
  const auto began = std::chrono::steady_clock::now();
  // s_client connects at once while the subshell sleeps, so the handshake is long done when the
  // request arrives. `-quiet` also keeps s_client reading after its input ends, and `Connection:
  // close` lets the server end the pipeline.
  const ToolResult r = RunTool(
      "(sleep 7; printf 'GET /api/v1/health HTTP/1.1\\r\\nHost: localhost\\r\\n"
      "Connection: close\\r\\n\\r\\n') "
      "| openssl s_client -quiet -connect 127.0.0.1:" +
      std::to_string(app_->Port()) + " 2>/dev/null");
  const auto took = std::chrono::steady_clock::now() - began;
  // Seven seconds after a handshake that took none, within ten: the request is answered.
  EXPECT_NE(r.out.find("HTTP/1.1 200"), std::string::npos) << r.out;
  EXPECT_GT(took, 7s);
}

TEST_F(Tls, SighupServesANewCertificateToTheNextConnection) {
  EXPECT_EQ(Curl("GET", "/api/v1/health").status, 0);
  MakeCertificate(cert_, key_);  // a new pair in place of the old
  Reload("TLS reloaded");
  EXPECT_EQ(Curl("GET", "/api/v1/health", "", cert_).out, "200 application/json");
  // Trust in the old certificate alone must now fail, which shows that the new one is being
  // served.
  EXPECT_NE(Curl("GET", "/api/v1/health", "", dir_ + "/first.pem").status, 0);

  // A pair that does not load leaves the one in force, with one line saying why.
  const std::string second = ReadTextFile(cert_);
  WriteTextFile(cert_, "not a certificate\n");
  Reload("failed to reload TLS");
  EXPECT_EQ(app_->LogLines().back().Level(), "ERROR");
  // Only curl needs the file back, as its CA. The server gets no further SIGHUP, so a good reply
  // shows that it still holds the second pair from before the failed reload.
  WriteTextFile(cert_, second);
  EXPECT_EQ(Curl("GET", "/api/v1/health").out, "200 application/json");

  app_->Signal(SIGTERM);
  EXPECT_EQ(app_->WaitExit(), 0);
}

// Does without the fixture, whose server has to start; here each process must exit by itself with
// status 1.
TEST(TlsSettings, APairThatDoesNotLoadStopsTheStart) {
  if (!HaveTools()) GTEST_SKIP() << "openssl is needed (scripts/setup installs it)";
  std::string t = (std::filesystem::temp_directory_path() / "ledvar-tls.XXXXXX").string();
  ASSERT_NE(::mkdtemp(t.data()), nullptr);
  MakeCertificate(t + "/a.pem", t + "/a.key");
  MakeCertificate(t + "/b.pem", t + "/b.key");
  using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;
  // In order: a certificate without a key, a key without a certificate, either file missing, the
  // key of another pair, and the two files swapped.
  const std::vector<Env> cases = {
      {{"LEDVAR_TLS_CERT", t + "/a.pem"}},
      {{"LEDVAR_TLS_KEY", t + "/a.key"}},
      {{"LEDVAR_TLS_CERT", t + "/missing.pem"}, {"LEDVAR_TLS_KEY", t + "/a.key"}},
      {{"LEDVAR_TLS_CERT", t + "/a.pem"}, {"LEDVAR_TLS_KEY", t + "/missing.key"}},
      {{"LEDVAR_TLS_CERT", t + "/a.pem"}, {"LEDVAR_TLS_KEY", t + "/b.key"}},
      {{"LEDVAR_TLS_CERT", t + "/a.key"}, {"LEDVAR_TLS_KEY", t + "/a.pem"}},
  };
  // Neither waits: no passphrase is asked for, no FIFO read.
  ASSERT_EQ(RunTool("openssl pkey -in " + t + "/a.key -aes256 -passout pass:x -out " + t +
                    "/encrypted.key 2>/dev/null")
                .status,
            0);
  // A blocking open of a FIFO for reading waits for a writer, and none ever comes here; a server
  // that opened it that way would never exit.
  ASSERT_EQ(::mkfifo((t + "/fifo.key").c_str(), 0600), 0);
  const std::vector<std::pair<std::string, std::string>> refused = {
      {t + "/encrypted.key", "TLS key " + t + "/encrypted.key: the key is encrypted"},
      {t + "/fifo.key", "TLS key " + t + "/fifo.key: open " + t + "/fifo.key: not a regular file"},
  };
  for (const auto& [key, error] : refused) {
    SCOPED_TRACE(key);
    Ledvar app({.env = {{"LEDVAR_TLS_CERT", t + "/a.pem"}, {"LEDVAR_TLS_KEY", key}},
                .wait_listening = false});
    EXPECT_EQ(app.WaitExit(), 1);
    const auto lines = app.LogLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().Msg(), "failed to load TLS");
    EXPECT_EQ(lines.back().Get("error").value_or(""), error);
  }
  for (const Env& env : cases) {
    SCOPED_TRACE(env[0].first + "=" + env[0].second.value_or(""));
    Ledvar app({.env = env, .wait_listening = false});
    EXPECT_EQ(app.WaitExit(), 1);
    const auto lines = app.LogLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().Level(), "ERROR");
    EXPECT_EQ(lines.back().Msg(), "failed to load TLS");
    EXPECT_NE(lines.back().Get("error").value_or(""), "");
    // The pair is therefore checked before the database is created, and a refused start leaves no
    // store behind.
    EXPECT_FALSE(app.Database()->Created());
  }
  std::filesystem::remove_all(t);
}

}  // namespace
}  // namespace e2e
