// The OTP API over raw sockets: request bytes in, reply bytes out, against
// the real router and handlers; every test over plain TCP and over TLS.

#include <thread>

#include "pkg/http/parser.h"
#include "tests/internal/delivery/api_fixture.h"

namespace apitest {
namespace {

// Rows are filled by position, so a HEAD row has to spell out closes as false to reach no_body.
struct Case {
  const char* name;
  std::string request;
  std::string reply;  // Date masked
  bool closes = false;
  bool no_body = false;  // a reply to HEAD
};

class API : public APIServer {
 protected:
  // Each case gets its own connection, but the server, store and sender last for the whole test.
  // Rows can therefore depend on the effects of earlier ones, and their order matters.
  void Run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      httptest::RawClient client = Connect();
      EXPECT_EQ(RoundTrip(client, c.request, c.no_body), c.reply);
      if (c.closes) {
        // A reply that looks right is not enough: the connection must also end, or stay usable, as
        // the row says.
        EXPECT_TRUE(client.ServerClosed());
      } else {
        EXPECT_TRUE(StillOpen(client));
      }
    }
  }
};

API_TRANSPORTS(API);

TEST_P(API, ReplyTable) {
  repo_->Put("+15550002", "654321");
  Run({
      {"send", Post("/sendOTP", R"({"phone_number":"+15550001"})"), kSent},
      {"send, empty object", Post("/sendOTP", "{}"), kPhoneRequired},
      {"send, null body", Post("/sendOTP", "null"), kPhoneRequired},
      {"send, null number", Post("/sendOTP", R"({"phone_number":null})"),
       kPhoneRequired},
      {"send, empty number", Post("/sendOTP", R"({"phone_number":""})"),
       kPhoneRequired},
      {"send, number as a number",
       Post("/sendOTP", R"({"phone_number":12345})"), kInvalid},
      {"send, empty body", Post("/sendOTP", ""), kInvalid},
      {"send, no body at all", Req("POST", "/sendOTP"), kInvalid},
      {"send, upper-case key", Post("/sendOTP", R"({"PHONE_NUMBER":"1"})"),
       kSent},
      {"send, value then junk", Post("/sendOTP", R"({"phone_number":"1"}]]{x)"),
       kSent},
      {"send, query ignored",
       Post("/sendOTP?lang=en", R"({"phone_number":"1"})"), kSent},
      {"send, absolute target",
       Post("http://otp.test/sendOTP", R"({"phone_number":"1"})"), kSent},
      {"validate",
       Post("/validateOTP", R"({"phone_number":"+15550002","otp":"654321"})"),
       kValidated},
      {"validate, wrong code",
       Post("/validateOTP", R"({"phone_number":"+15550002","otp":"654320"})"),
       JSONReply("400 Bad Request", ErrorJSON(400, "OTP does not match"))},
      {"validate, nothing stored", Post("/validateOTP", "{}"),
       JSONReply("400 Bad Request",
                 ErrorJSON(400, "OTP not found or expired"))},
      {"validate, undecodable", Post("/validateOTP", R"({"otp":1})"), kInvalid},
      {"GET on a route", Req("GET", "/sendOTP"), kNotAllowed},
      {"OPTIONS on a route", Req("OPTIONS", "/validateOTP"), kNotAllowed},
      {"DELETE on a route", Req("DELETE", "/sendOTP"), kNotAllowed},
      {"lower-case method", Post("/sendOTP", "{}").replace(0, 4, "post"),
       kUnknownMethod},
      {"unknown method elsewhere", Req("BREW", "/nowhere"), kUnknownMethod},
      {"trailing slash", Post("/sendOTP/", "{}"), kNotFound},
      {"letter case", Post("/SendOTP", "{}"), kNotFound},
      {"escaped letter", Post("/send%4FTP", "{}"), kNotFound},
      {"root", Req("GET", "/"), kNotFound},
      {"OPTIONS *", Req("OPTIONS", "*"),
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n"},
      {"HEAD on a route", Req("HEAD", "/sendOTP"),
       "HTTP/1.1 405 Method Not Allowed\r\nAllow: POST\r\nDate: <date>\r\n\r\n",
       false, true},
      {"HEAD elsewhere", Req("HEAD", "/nowhere"),
       kNotFound.substr(0, kNotFound.size() - 19), false, true},
  });
  // Only the successful sends reached the store and the sender.
  EXPECT_EQ(sender_->Sent().size(), 5u);
  EXPECT_EQ(repo_->Codes().count(""), 0u);
}

TEST_P(API, ServiceFailures) {
  repo_->FailSave(errors::Error::New("redis: connection pool timeout"));
  repo_->FailGet(errors::Error::New(
      "dial tcp 127.0.0.1:6379: connect: connection refused"));
  Run({
      {"store fails on send", Post("/sendOTP", R"({"phone_number":"1"})"),
       JSONReply("500 Internal Server Error",
                 ErrorJSON(500, "redis: connection pool timeout"))},
      {"store fails on validate",
       Post("/validateOTP", R"({"phone_number":"1","otp":"1"})"),
       JSONReply(
           "400 Bad Request",
           ErrorJSON(400,
                     "dial tcp 127.0.0.1:6379: connect: connection refused"))},
  });
  repo_->FailSave({});
  sender_->Fail(errors::Error::New("timeout waiting for response"));
  Run({{"sender fails", Post("/sendOTP", R"({"phone_number":"1"})"),
        JSONReply("500 Internal Server Error",
                  ErrorJSON(500, "timeout waiting for response"))}});
  // The code was stored before the sender failed.
  EXPECT_EQ(repo_->Codes().count("1"), 1u);
}

TEST_P(API, FailureTable) {
  std::string host_line = "Host: otp.test\r\n";
  Run({
      {"no Host in HTTP/1.1", "GET / HTTP/1.1\r\n\r\n",
       ParseFailure("400 Bad Request: missing required Host header"), true},
      {"no Host in an HTTP/1.1 CONNECT",
       "CONNECT otp.test:443 HTTP/1.1\r\n\r\n",
       ParseFailure("400 Bad Request: missing required Host header"), true},
      {"no Host in an HTTP/1.1 OPTIONS *", "OPTIONS * HTTP/1.1\r\n\r\n",
       ParseFailure("400 Bad Request: missing required Host header"), true},
      {"malformed Host", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n",
       ParseFailure("400 Bad Request: malformed Host header"), true},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       ParseFailure("400 Bad Request"), true},
      {"bad header name", Req("GET", "/", "Bad Name: x\r\n"),
       ParseFailure("400 Bad Request: invalid header name"), true},
      {"bad header value", Req("GET", "/", std::string("X-A: a\x01z\r\n")),
       ParseFailure("400 Bad Request: invalid header value"), true},
      {"DEL in a value", Req("GET", "/", std::string("X-A: a\x7fz\r\n")),
       ParseFailure("400 Bad Request: invalid header value"), true},
      {"gzip transfer coding",
       Req("POST", "/sendOTP", "Transfer-Encoding: gzip\r\n"),
       ParseFailure("501 Not Implemented", "Unsupported transfer encoding"),
       true},
      {"gzip transfer coding in HTTP/1.0",
       "POST /sendOTP HTTP/1.0\r\nTransfer-Encoding: gzip\r\n"
       "Content-Length: 2\r\n\r\n{}",
       ParseFailure("501 Not Implemented", "Unsupported transfer encoding"),
       true},
      {"chunked in HTTP/1.0 is not framing",
       "POST /sendOTP HTTP/1.0\r\nTransfer-Encoding: chunked\r\n"
       "Content-Length: 2\r\n\r\n{}",
       "HTTP/1.0" + kPhoneRequired.substr(8), true},
      {"two transfer codings",
       Req("POST", "/sendOTP",
           "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"),
       ParseFailure("501 Not Implemented", "Unsupported transfer encoding"),
       true},
      {"HTTP/0.9", "GET / HTTP/0.9\r\n\r\n",
       ParseFailure(
           "505 HTTP Version Not Supported: unsupported protocol version"),
       true},
      {"HTTP/3.0", "GET / HTTP/3.0\r\n" + host_line + "\r\n",
       ParseFailure(
           "505 HTTP Version Not Supported: unsupported protocol version"),
       true},
      {"garbage request line", "GARBAGE\r\n\r\n",
       ParseFailure("400 Bad Request"), true},
      {"lower-case version", "GET / http/1.1\r\n" + host_line + "\r\n",
       ParseFailure("400 Bad Request"), true},
      {"empty first line", "\r\nGET / HTTP/1.1\r\n" + host_line + "\r\n",
       ParseFailure("400 Bad Request"), true},
      {"bad percent escape", Req("GET", "/a%zz"),
       ParseFailure("400 Bad Request"), true},
      {"relative target", Req("GET", "sendOTP"),
       ParseFailure("400 Bad Request"), true},
      {"header without colon", Req("GET", "/", "NoColon\r\n"),
       ParseFailure("400 Bad Request"), true},
      {"header with an empty name", Req("GET", "/", ": value\r\n"),
       ParseFailure("400 Bad Request"), true},
      {"header with an empty name and value", Req("GET", "/", ":\r\n"),
       ParseFailure("400 Bad Request"), true},
      {"folded first header", "GET / HTTP/1.1\r\n Host: a\r\n\r\n",
       ParseFailure("400 Bad Request"), true},
      {"bad Content-Length", Req("POST", "/sendOTP", "Content-Length: abc\r\n"),
       ParseFailure("400 Bad Request"), true},
      {"signed Content-Length",
       Req("POST", "/sendOTP", "Content-Length: +2\r\n"),
       ParseFailure("400 Bad Request"), true},
      {"differing Content-Length",
       Req("POST", "/sendOTP", "Content-Length: 2\r\nContent-Length: 3\r\n"),
       ParseFailure("400 Bad Request"), true},
      {"repeated equal Content-Length",
       Req("POST", "/sendOTP", "Content-Length: 2\r\nContent-Length: 2\r\n") +
           "{}",
       kPhoneRequired},
      {"empty Content-Length", Req("POST", "/sendOTP", "Content-Length:\r\n"),
       kInvalid},
      {"other Expect", Req("GET", "/", "Expect: something\r\n"),
       "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: "
       "<date>\r\n"
       "Content-Length: 0\r\n\r\n",
       true},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nDate: <date>\r\nContent-Length: "
       "0\r\n"
       "Connection: close\r\n\r\n",
       true},
      {"HTTP/1.0 needs no Host", "GET /x HTTP/1.0\r\n\r\n",
       "HTTP/1.0" + kNotFound.substr(8), true},
  });
}

TEST_P(API, HeadSizeLimit) {
  // A head of exactly the limit is read; one byte more is refused.
  std::string prefix = "GET /x HTTP/1.1\r\nHost: otp.test\r\nX-Pad: ";
  std::string suffix = "\r\n\r\n";
  std::string fits =
      prefix +
      std::string(http::kMaxHeaderBytes - prefix.size() - suffix.size(), 'a') +
      suffix;
  ASSERT_EQ(fits.size(), http::kMaxHeaderBytes);
  std::string too_big = fits;
  too_big.insert(prefix.size(), "a");
  Run({
      {"head at the limit", fits, kNotFound},
      {"head over the limit", too_big,
       ParseFailure("431 Request Header Fields Too Large"), true},
  });
  // A head that never ends is cut off at the limit as well.
  httptest::RawClient c = Connect();
  std::thread writer([&] {
    c.Send(prefix + std::string(http::kMaxHeaderBytes + 10000, 'b'));
  });
  EXPECT_EQ(RoundTrip(c, ""),
            ParseFailure("431 Request Header Fields Too Large"));
  writer.join();
}

TEST_P(API, Persistence) {
  Run({
      {"HTTP/1.1 asks to close", Req("GET", "/x", "Connection: close\r\n"),
       kNotFound.substr(0, kNotFound.size() - 21) +
           "Connection: close\r\n\r\n" + "404 page not found\n",
       true},
      {"close among other tokens",
       Req("GET", "/x", "Connection: Keep-Alive, Close\r\n"),
       kNotFound.substr(0, kNotFound.size() - 21) +
           "Connection: close\r\n\r\n" + "404 page not found\n",
       true},
      {"HTTP/1.0 closes", "GET /x HTTP/1.0\r\nHost: a\r\n\r\n",
       "HTTP/1.0" + kNotFound.substr(8), true},
      {"HTTP/1.0 keep-alive",
       "GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0" + kNotFound.substr(8, kNotFound.size() - 29) +
           "Connection: keep-alive\r\n\r\n404 page not found\n"},
      {"HTTP/1.0 keep-alive, JSON reply",
       "POST /sendOTP HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: "
       "2\r\n\r\n{}",
       "HTTP/1.0 400 Bad Request\r\nContent-Type: application/json\r\n"
       "Date: <date>\r\nContent-Length: 52\r\nConnection: keep-alive\r\n\r\n" +
           ErrorJSON(400, "Phone number is required")},
  });
}

TEST_P(API, ClientLeavesMidHead) {
  httptest::RawClient c = Connect();
  ASSERT_TRUE(c.Send("POST /sendOTP HTTP/1.1\r\nHost: a\r\nContent-Le").ok());
  ASSERT_TRUE(c.stream().CloseWrite().ok());
  errors::Result<std::string> rest = c.ReadToClose();
  ASSERT_TRUE(rest.ok()) << rest.error().text();
  EXPECT_EQ(*rest, "");  // dropped without a reply
}

TEST_P(API, Pipelining) {
  repo_->Put("+15550002", "654321");
  httptest::RawClient c = Connect();
  ASSERT_TRUE(
      c.Send(Post("/sendOTP", R"({"phone_number":"+15550009"} junk)") +
             Post("/validateOTP", R"({"phone_number":"+15550002","otp":"0"})") +
             Req("HEAD", "/sendOTP") + Req("GET", "/nowhere") +
             Post("/validateOTP",
                  R"({"phone_number":"+15550002","otp":"654321"})"))
          .ok());
  std::vector<std::string> want = {
      kSent,
      JSONReply("400 Bad Request", ErrorJSON(400, "OTP does not match")),
      "HTTP/1.1 405 Method Not Allowed\r\nAllow: POST\r\nDate: <date>\r\n\r\n",
      kNotFound,
      kValidated,
  };
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    errors::Result<std::string> reply = c.ReadReply(i == 2);
    ASSERT_TRUE(reply.ok()) << reply.error().text();
    bool dates_ok;
    EXPECT_EQ(httptest::MaskDate(*reply, &dates_ok), want[i]);
    EXPECT_TRUE(dates_ok);
  }
  EXPECT_TRUE(StillOpen(c));
  ASSERT_EQ(sender_->Sent().size(), 1u);
  EXPECT_EQ(sender_->Sent()[0].destination, "+15550009");
}

TEST_P(API, ContinueIsSentAtTheFirstBodyRead) {
  repo_->Put("+15550002", "654321");
  std::string body = R"({"phone_number":"+15550002","otp":"654321"})";
  httptest::RawClient c = Connect();
  ASSERT_TRUE(
      c.Send("POST /validateOTP HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
             "Content-Length: " +
             std::to_string(body.size()) + "\r\n\r\n")
          .ok());
  errors::Result<std::string> interim = c.ReadReply(true);
  ASSERT_TRUE(interim.ok()) << interim.error().text();
  EXPECT_EQ(*interim, "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_EQ(RoundTrip(c, body), kValidated);
  EXPECT_TRUE(StillOpen(c));
}

TEST_P(API, ContinueTable) {
  std::string close_404 = kNotFound.substr(0, kNotFound.size() - 21) +
                          "Connection: close\r\n\r\n404 page not found\n";
  Run({
      // The router answers without reading; the client never sent its body,
      // so the connection cannot be reused.
      {"no route, body withheld",
       "POST /nowhere HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
       "Content-Length: 10\r\n\r\n",
       close_404, true},
      // Expect without a body, or from HTTP/1.0, asks for nothing.
      {"no body", Req("GET", "/x", "Expect: 100-continue\r\n"), kNotFound},
      {"HTTP/1.0",
       "POST /sendOTP HTTP/1.0\r\nConnection: keep-alive\r\nExpect: "
       "100-continue\r\n"
       "Content-Length: 2\r\n\r\n{}",
       "HTTP/1.0 400 Bad Request\r\nContent-Type: application/json\r\n"
       "Date: <date>\r\nContent-Length: 52\r\nConnection: keep-alive\r\n\r\n" +
           ErrorJSON(400, "Phone number is required")},
  });
}

TEST_P(API, UnreadBodyIsDiscardedUpToALimit) {
  std::string json = R"({"phone_number":"1"})";
  std::string closed =
      "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: "
      "close\r\n\r\n";
  size_t limit = 256 * 1024;
  Run({
      {"small rest", Post("/sendOTP", json + std::string(1000, ' ')), kSent},
      {"rest just under the limit",
       Post("/sendOTP", json + std::string(limit - 1, 'x')), kSent},
      {"rest at the limit", Post("/sendOTP", json + std::string(limit, 'x')),
       closed, true},
      // Not sent at all: the server does not wait for it.
      {"large rest, declared only",
       "POST /sendOTP HTTP/1.1\r\nHost: a\r\nContent-Length: 1000000\r\n\r\n" +
           json,
       closed, true},
  });
}

TEST_P(API, UnreadChunkedBodyIsDiscardedUpToALimit) {
  auto chunked = [](const std::string& first, size_t filler) {
    std::string body =
        "POST /sendOTP HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: "
        "chunked\r\n\r\n";
    char hex[16];
    std::snprintf(hex, sizeof hex, "%zx", first.size());
    body += std::string(hex) + "\r\n" + first + "\r\n";
    for (size_t left = filler; left > 0;) {
      size_t n = std::min<size_t>(left, 10000);
      std::snprintf(hex, sizeof hex, "%zx", n);
      body += std::string(hex) + ";ext=1\r\n" + std::string(n, 'x') + "\r\n";
      left -= n;
    }
    return body + "0\r\nX-Trailer: yes\r\n\r\n";
  };
  std::string json = R"({"phone_number":"1"})";
  {
    SCOPED_TRACE("small rest");
    httptest::RawClient c = Connect();
    EXPECT_EQ(RoundTrip(c, chunked(json, 5000)), kSent);
    EXPECT_TRUE(StillOpen(c));
  }
  {
    SCOPED_TRACE("rest over the limit");
    httptest::RawClient c = Connect();
    std::string request = chunked(json, 300 * 1024);
    std::thread writer([&] { c.Send(request); });
    EXPECT_EQ(RoundTrip(c, ""),
              "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n"
              "Connection: close\r\n\r\n");
    writer.join();
    EXPECT_TRUE(c.ServerClosed());
  }
}

TEST_P(API, ChunkedBodies) {
  auto chunked = [](const std::string& chunks) {
    return "POST /sendOTP HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: "
           "chunked\r\n\r\n" +
           chunks;
  };
  std::string closing_invalid = kInvalid.substr(0, kInvalid.size() - 53) +
                                "Connection: close\r\n\r\n" +
                                ErrorJSON(400, "Invalid request payload");
  Run({
      {"split value",
       chunked("5\r\n{\"pho\r\n10\r\nne_number\":\"12\"}\r\n0\r\n\r\n"), kSent},
      {"with trailer", chunked("2\r\n{}\r\n0\r\nX-T: 1\r\n\r\n"),
       kPhoneRequired},
      {"chunk extension", chunked("2;a=b\r\n{}\r\n0\r\n\r\n"), kPhoneRequired},
      {"upper-case coding name",
       "POST /sendOTP HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: CHUNKED\r\n\r\n"
       "2\r\n{}\r\n0\r\n\r\n",
       kPhoneRequired},
      // Broken framing fails the read: the payload is invalid and the rest of
      // the connection cannot be trusted.
      {"bad chunk size", chunked("zz\r\n{}\r\n0\r\n\r\n"), closing_invalid,
       true},
      {"bare LF after size", chunked("2\n{}\r\n0\r\n\r\n"), closing_invalid,
       true},
  });
  EXPECT_EQ(sender_->Sent().size(), 1u);
}

// The decoding rules, end to end: what the sender was asked to text.
TEST_P(API, DecodedPhoneNumbers) {
  struct Body {
    const char* name;
    std::string body;
    std::string phone;
  };
  std::vector<Body> bodies = {
      {"plain", R"({"phone_number":"+15550001"})", "+15550001"},
      {"mixed-case key", R"({"Phone_Number":"2"})", "2"},
      {"last duplicate wins", R"({"phone_number":"1","PHONE_NUMBER":"3"})",
       "3"},
      {"escapes", R"({"phone_number":"\u002b\u0031\t\/"})", "+1\t/"},
      {"surrogate pair", R"({"phone_number":"\ud83d\ude00"})",
       "\xF0\x9F\x98\x80"},
      {"lone surrogate", R"({"phone_number":"\ud800x"})", "\xEF\xBF\xBDx"},
      {"invalid UTF-8", "{\"phone_number\":\"a\xFF\"}", "a\xEF\xBF\xBD"},
      {"spaces kept", R"({"phone_number":"  "})", "  "},
      {"other members skipped",
       R"({"a":[1,-2.5e3,{"b":[true,false,null]}],"phone_number":"4","c":{}})",
       "4"},
  };
  for (const Body& b : bodies) {
    SCOPED_TRACE(b.name);
    httptest::RawClient c = Connect();
    EXPECT_EQ(RoundTrip(c, Post("/sendOTP", b.body)), kSent);
    std::vector<testsupport::MemorySender::Message> sent = sender_->Sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().destination, b.phone);
    EXPECT_EQ(sent.back().source, "OTP");
    EXPECT_EQ(repo_->Codes()[b.phone], sent.back().text);
  }
}

// The limits section's refusals: 429 with the JSON error framing, and a
// Retry-After for sends.
class LimitedAPI : public API {
 protected:
  void SetUp() override {
    // Set before API::SetUp, which hands cfg_ to the service; set afterwards, the limits would
    // come too late for its construction.
    cfg_.Limits = {1, true, 30, 5, 600};
    API::SetUp();
  }
};

API_TRANSPORTS(LimitedAPI);

TEST_P(LimitedAPI, RefusalsAre429) {
  const std::string send = Post("/sendOTP", R"({"phone_number":"+15550001"})");
  const std::string wrong =
      Post("/validateOTP", R"({"phone_number":"+15550001","otp":"x"})");
  auto too_many = [](const std::string& message, const std::string& retry) {
    std::string body = ErrorJSON(429, message);
    return "HTTP/1.1 429 Too Many Requests\r\nContent-Type: "
           "application/json\r\n" +
           (retry.empty() ? "" : "Retry-After: " + retry + "\r\n") +
           "Date: <date>\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  Run({
      {"send", send, kSent},
      {"send again at once", send, too_many("Too many requests", "30")},
      {"wrong code", wrong,
       JSONReply("400 Bad Request", ErrorJSON(400, "OTP does not match"))},
      {"allowance used up", wrong, too_many("Too many attempts", "")},
      {"the code is gone", wrong,
       JSONReply("400 Bad Request",
                 ErrorJSON(400, "OTP not found or expired"))},
  });
  EXPECT_EQ(sender_->Sent().size(), 1u);
  EXPECT_TRUE(repo_->Codes().empty());
  repo_->Advance(30);
  Run({{"send after the wait", send, kSent}});
  const std::string code = sender_->Sent().back().text;
  const std::string right = Post(
      "/validateOTP", R"({"phone_number":"+15550001","otp":")" + code + "\"}");
  Run({{"right code", right, kValidated},
       {"used once", right,
        JSONReply("400 Bad Request",
                  ErrorJSON(400, "OTP not found or expired"))}});
}

// Without the sms section a locale member is skipped like any unknown
// member, of whatever type; with it, it must be a string or null, and picks
// the template.
TEST_P(API, LocaleIsReadOnlyWithTheSmsSection) {
  const std::string numeric =
      Post("/sendOTP", R"({"phone_number":"+15550001","locale":5})");
  Run({{"skipped", numeric, kSent}});
  EXPECT_EQ(sender_->Locales(), std::vector<std::string>{""});
}

class MessagesAPI : public API {
 protected:
  void SetUp() override {
    cfg_.SMS.Template = "{code}";
    cfg_.SMS.Templates = {{"fr", "{code}"}};
    API::SetUp();
  }
};

API_TRANSPORTS(MessagesAPI);

TEST_P(MessagesAPI, LocaleIsAStringOrNull) {
  Run({
      {"string", Post("/sendOTP", R"({"phone_number":"1","locale":"fr"})"),
       kSent},
      {"any case", Post("/sendOTP", R"({"phone_number":"1","Locale":"fr"})"),
       kSent},
      {"null", Post("/sendOTP", R"({"phone_number":"1","locale":null})"),
       kSent},
      {"unknown", Post("/sendOTP", R"({"phone_number":"1","locale":"xx"})"),
       kSent},
      {"number", Post("/sendOTP", R"({"phone_number":"1","locale":5})"),
       kInvalid},
  });
  EXPECT_EQ(sender_->Locales(), (std::vector<std::string>{"fr", "fr", "", ""}));
}

}  // namespace
}  // namespace apitest
