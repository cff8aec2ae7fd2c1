// The connection loop and the parser, over streams in memory.
#include "pkg/http/conn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/http/parser.h"
#include "pkg/http/router.h"
#include "pkg/http/status.h"
#include "tests/pkg/http/memory_stream.h"
#include "tests/pkg/http/raw_client.h"

namespace http {
namespace {

// Serves input with handler; returns the output with Date masked.
std::string Serve(const std::string& input, const Handler& handler,
                  size_t piece = SIZE_MAX,
                  httptest::MemoryStream* out = nullptr) {
  // The stream is local, so whatever a test wants to inspect besides the masked text has to be
  // copied to `out`. The output copied there still has its real dates.
  httptest::MemoryStream s(input, piece);
  ServeConn(s, handler);
  bool dates_ok;
  std::string masked = httptest::MaskDate(s.output, &dates_ok);
  EXPECT_TRUE(dates_ok) << s.output;
  if (out) {
    out->output = s.output;
    out->writes = s.writes;
    out->lingered = s.lingered;
  }
  return masked;
}

// Captures the pieces by value, so the handler stays valid after the caller's temporaries are
// gone. The status is fixed before the first write, and an empty list gives a reply with a status
// and no body.
Handler Writes(std::vector<std::string> pieces, int status = 200) {
  return [pieces, status](ResponseWriter& w, Request&) {
    w.WriteHeader(status);
    for (const std::string& p : pieces) w.Write(p);
  };
}

const char kGet11[] = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
const char kGet10[] = "GET / HTTP/1.0\r\n\r\n";

TEST(Reply, BodyUpToTheBufferGoesOutWithItsLengthInOneWrite) {
  httptest::MemoryStream s("");
  // Exactly the buffer size, 2048 bytes, handed over as 1000 and 1048. Filling the buffer to the
  // brim does not yet count as overflow, so the length is still known when the head goes out.
  std::string body(kReplyBufferSize, 'x');
  EXPECT_EQ(
      Serve(kGet11, Writes({body.substr(0, 1000), body.substr(1000)}), SIZE_MAX,
            &s),
      "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 2048\r\n\r\n" + body);
  EXPECT_EQ(s.writes, 1);
  EXPECT_EQ(Serve(kGet11, Writes({})),
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n");
}

// Chunk sizes are hexadecimal: 800 is 2048 and 3b8 is 952, which together make the 3000 bytes
// written.
TEST(Reply, LongerBodyIsChunkedToHTTP11) {
  std::string a(1000, 'a'), b(1000, 'b'), c(1000, 'c');
  // 2000 bytes wait in the buffer; the third write fills it to 2048 and
  // sends that as one chunk; the remaining 952 follow at the end.
  EXPECT_EQ(
      Serve(kGet11, Writes({a, b, c})),
      "HTTP/1.1 200 OK\r\nDate: <date>\r\nTransfer-Encoding: chunked\r\n\r\n"
      "800\r\n" +
          a + b + c.substr(0, 48) + "\r\n3b8\r\n" + c.substr(48) +
          "\r\n0\r\n\r\n");
  // A write larger than the buffer, with nothing held back, goes out whole.
  std::string big(5000, 'z');
  // 1388 is 5000 in hexadecimal, so the large write is one chunk and is not cut at the buffer
  // size.
  EXPECT_EQ(
      Serve(kGet11, Writes({big})),
      "HTTP/1.1 200 OK\r\nDate: <date>\r\nTransfer-Encoding: chunked\r\n\r\n"
      "1388\r\n" +
          big + "\r\n0\r\n\r\n");
}

TEST(Reply, LongerBodyIsCloseDelimitedToHTTP10) {
  // 3000 bytes overflow the 2048-byte buffer before the length is known. HTTP/1.0 has no chunked
  // coding, so the end of the connection marks the end of the body; that is why the second request
  // in the keep-alive case gets no reply.
  std::string big(3000, 'z');
  httptest::MemoryStream s("");
  EXPECT_EQ(Serve(std::string(kGet10), Writes({big})),
            "HTTP/1.0 200 OK\r\nDate: <date>\r\n\r\n" + big);
  // Even when the client asked to keep the connection.
  EXPECT_EQ(Serve("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" +
                      std::string(kGet10),
                  Writes({big})),
            "HTTP/1.0 200 OK\r\nDate: <date>\r\n\r\n" + big);
}

// No body bytes go out for HEAD, but the handler's writes still shape the head. Three bytes fit
// the buffer and give a length; 3000 overflow it and give neither a length nor a coding. With
// nothing written no length is claimed, whereas a GET would get Content-Length: 0.
TEST(Reply, Head) {
  std::string big(3000, 'z');
  std::string head = "HEAD / HTTP/1.1\r\nHost: a\r\n\r\n";
  EXPECT_EQ(Serve(head, Writes({big})),
            "HTTP/1.1 200 OK\r\nDate: <date>\r\n\r\n");
  EXPECT_EQ(Serve(head, Writes({"abc"})),
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 3\r\n\r\n");
  EXPECT_EQ(Serve(head, Writes({})), "HTTP/1.1 200 OK\r\nDate: <date>\r\n\r\n");
}

TEST(Reply, HandlerHeaders) {
  // Names come out in canonical case and sorted, so x-b follows X-A although it was set first;
  // repeated fields keep the order they were added in. CR and LF in a value each become a space,
  // so a value cannot start a new header line. Fields set after WriteHeader come too late.
  auto handler = [](ResponseWriter& w, Request&) {
    w.header().Set("x-b", "2");
    w.header().Add("A", "1");
    w.header().Add("X-A", "first");
    w.header().Add("x-a", "second");
    w.header().Set("X-Newline", "a\r\nb");
    w.WriteHeader(201);
    w.header().Set("X-Late", "ignored");
    w.Write("ok");
  };
  EXPECT_EQ(
      Serve(kGet11, handler),
      "HTTP/1.1 201 Created\r\nA: 1\r\nX-A: first\r\nX-A: second\r\nX-B: 2\r\n"
      "X-Newline: a  b\r\nDate: <date>\r\nContent-Length: 2\r\n\r\nok");
  // The declared length is a hard cap: the sixth byte is refused with an error and does not reach
  // the client.
  auto declared = [](ResponseWriter& w, Request&) {
    w.header().Set("Content-Length", "5");
    EXPECT_TRUE(w.Write("12345").ok());
    EXPECT_FALSE(w.Write("6").ok());
  };
  EXPECT_EQ(
      Serve(kGet11, declared),
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nDate: <date>\r\n\r\n12345");
  // A 204 has no body, so the write fails and no Content-Length is sent.
  auto no_content = [](ResponseWriter& w, Request&) {
    w.WriteHeader(204);
    EXPECT_FALSE(w.Write("x").ok());
  };
  EXPECT_EQ(Serve(kGet11, no_content),
            "HTTP/1.1 204 No Content\r\nDate: <date>\r\n\r\n");
  EXPECT_EQ(Serve(kGet11, Writes({}, 299)),
            "HTTP/1.1 299 status code 299\r\nDate: <date>\r\nContent-Length: "
            "0\r\n\r\n");
}

// The client has been promised 10 bytes and got 3. A second reply on the same connection would be
// read as the missing 7, so the second request stays unanswered.
TEST(Reply, DeclaredLengthNotReachedClosesTheConnection) {
  auto short_body = [](ResponseWriter& w, Request&) {
    w.header().Set("Content-Length", "10");
    w.Write("123");
  };
  httptest::MemoryStream s("");
  EXPECT_EQ(Serve(std::string(kGet11) + kGet11, short_body),
            "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nDate: <date>\r\n\r\n123");
}

// A wrapper around a handler reads the status the reply goes out with,
// whether the handler fixed it or left it to the implicit 200.
TEST(Reply, AWrapperSeesTheFinalStatus) {
  struct {
    const char* name;
    Handler inner;
    int status;
    std::string status_line;
  } cases[] = {
      {"nothing", [](ResponseWriter&, Request&) {}, 200, "HTTP/1.1 200 OK"},
      {"body only", Writes({}, 200), 200, "HTTP/1.1 200 OK"},
      {"write without status",
       [](ResponseWriter& w, Request&) { w.Write("x"); }, 200,
       "HTTP/1.1 200 OK"},
      {"not found", Writes({"no"}, 404), 404, "HTTP/1.1 404 Not Found"},
      {"first status wins",
       [](ResponseWriter& w, Request&) {
         w.WriteHeader(201);
         w.WriteHeader(503);
       },
       201, "HTTP/1.1 201 Created"},
      {"out of range", Writes({}, 42), 500,
       "HTTP/1.1 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    int before = 0, after = 0;
    // Reads the status on both sides of the inner handler. Before it has run the status is already
    // 200, the value used when nothing else is set. Afterwards it must match the status line, also
    // for 42, which is turned into 500.
    Handler wrapper = [&](ResponseWriter& w, Request& r) {
      before = w.status();
      c.inner(w, r);
      after = w.status();
    };
    std::string out = Serve(kGet11, wrapper);
    EXPECT_EQ(before, 200) << c.name;
    EXPECT_EQ(after, c.status) << c.name;
    EXPECT_EQ(out.substr(0, out.find("\r\n")), c.status_line) << c.name;
  }
}

TEST(Conn, RequestAsTheHandlerSeesIt) {
  Request seen;
  std::string body;
  // Copies the fields out because the test looks at them after the call. ASSERT_TRUE needs a
  // function returning void and leaves just this lambda, not the test.
  auto handler = [&](ResponseWriter&, Request& r) {
    seen.method = r.method;
    seen.target = r.target;
    seen.path = r.path;
    seen.raw_query = r.raw_query;
    seen.proto = r.proto;
    seen.host = r.host;
    seen.header = r.header;
    seen.content_length = r.content_length;
    char buf[64];
    for (;;) {
      errors::Result<size_t> n = r.body->Read(buf, sizeof buf);
      ASSERT_TRUE(n.ok());
      // Zero bytes without an error means the end of the body.
      if (*n == 0) break;
      body.append(buf, *n);
    }
  };
  // The authority in an absolute target wins over the Host field, and chunked wins over
  // Content-Length: 99, which leaves content_length at -1. The path keeps its %20 escaped, and the
  // folded line is joined with one space. A piece size of 1 makes the parser cope with input that
  // arrives in the smallest steps.
  Serve(
      "PUT http://user:pw@example.com:8080/a%20b/c?x=1&y=%zz HTTP/1.1\r\n"
      "Host: ignored\r\nX-Folded: one\r\n  two\r\nTransfer-Encoding: "
      "chunked\r\n"
      "content-length: 99\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
      handler, 1);
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.path, "/a%20b/c");
  EXPECT_EQ(seen.raw_query, "x=1&y=%zz");  // the query is not examined
  EXPECT_EQ(seen.host, "example.com:8080");
  EXPECT_EQ(seen.proto, "HTTP/1.1");
  EXPECT_EQ(seen.header.Get("X-Folded"), "one two");
  EXPECT_FALSE(seen.header.Has("Host"));
  EXPECT_FALSE(seen.header.Has("Transfer-Encoding"));
  EXPECT_FALSE(seen.header.Has("Content-Length"));
  EXPECT_EQ(seen.content_length, -1);
  EXPECT_EQ(body, "abc");
}

TEST(Conn, Targets) {
  struct {
    std::string method, target;
    int status;  // 0: accepted
    std::string path;
  } cases[] = {
      {"GET", "/", 0, "/"},
      {"GET", "/a?b", 0, "/a"},
      {"GET", "/a?", 0, "/a"},
      {"GET", "/a#frag", 0, "/a#frag"},
      {"GET", "/%41", 0, "/%41"},
      {"GET", "/%4", 400, ""},
      {"GET", "/%", 400, ""},
      {"OPTIONS", "*", 0, "*"},
      {"GET", "*x", 400, ""},
      {"GET", "a/b", 400, ""},
      {"GET", "http://h", 0, ""},
      {"GET", "http://h:x/", 400, ""},
      {"GET", "http://h%zz/", 400, ""},
      {"GET", "http://[::1]:80/p", 0, "/p"},
      {"GET", "http://[::1/p", 400, ""},
      {"GET", "HTTP://h/p", 0, "/p"},
      {"GET", "mailto:x", 0, ""},
      {"GET", ":x", 400, ""},
      {"CONNECT", "example.com:443", 0, ""},
      {"GET", "/a\x01", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Request r;
    HeadError e = ParseRequestHead(
        c.method + " " + c.target + " HTTP/1.1\r\nHost: h\r\n\r\n", &r);
    EXPECT_EQ(e.status, c.status);
    if (e.ok()) {
      EXPECT_EQ(r.path, c.path);
    }
  }
}

// A single-digit minor version under major version 1 is accepted, even 1.9. A well-formed version
// with another major gets 505, and anything malformed gets 400, which includes the two-digit 1.10.
TEST(Conn, Versions) {
  struct {
    std::string proto;
    int status;
  } cases[] = {
      {"HTTP/1.0", 0},    {"HTTP/1.1", 0},   {"HTTP/1.9", 0},
      {"HTTP/0.9", 505},  {"HTTP/2.0", 505}, {"HTTP/3.0", 505},
      {"HTTP/1.10", 400}, {"HTTP/1", 400},   {"HTTP/1.1 ", 400},
      {"HTTPS/1.1", 400}, {"", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proto);
    Request r;
    EXPECT_EQ(
        ParseRequestHead("GET / " + c.proto + "\r\nHost: h\r\n\r\n", &r).status,
        c.status);
  }
}

TEST(Conn, FindHeadEnd) {
  struct {
    std::string buf;
    size_t end;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\nrest", 27},
      {"GET / HTTP/1.1\nHost: a\n\nrest", 24},
      {"GET / HTTP/1.1\r\nHost: a\r\n", 0},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r", 0},
      {"\r\nGET", 2},
      {"\nGET", 1},
      {"GET / HTTP/1.1\r\n \r\n\r\n", 21},  // a line of spaces does not end it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.buf);
    // Carries the scan position from one call to the next on a growing buffer, so it must start at
    // 0 again for each new buffer.
    size_t scanned = 0;
    EXPECT_EQ(FindHeadEnd(c.buf, &scanned), c.end);
    // Byte by byte, the end is found as soon as it has arrived.
    scanned = 0;
    size_t found = 0;
    // Stops at the first prefix that yields an end. For incomplete heads it runs through the whole
    // buffer and `found` stays 0.
    for (size_t n = 1; n <= c.buf.size() && found == 0; ++n) {
      found = FindHeadEnd(std::string_view(c.buf).substr(0, n), &scanned);
    }
    EXPECT_EQ(found, c.end);
  }
}

TEST(Conn, StrayLineBreaksAfterAPost) {
  Router router;
  router.Handle("POST", "/p",
                [](ResponseWriter& w, Request&) { w.WriteHeader(204); });
  Handler h = [&](ResponseWriter& w, Request& r) { router.ServeHTTP(w, r); };
  std::string post =
      "POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n{}";
  // No route matches /x, so a 404 shows that this request was parsed correctly after the stray
  // bytes. Its Connection: close ends the exchange.
  std::string get = "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  // Four stray bytes, two CRLF pairs, are skipped between requests.
  std::string replies = Serve(post + "\r\n\r\n" + get, h);
  EXPECT_EQ(replies.find("HTTP/1.1 204"), 0u);
  EXPECT_NE(replies.find("HTTP/1.1 404"), std::string::npos);
  // A fifth one is the start of a request line that is empty.
  replies = Serve(post + "\r\n\r\n\r\n" + get, h);
  EXPECT_NE(replies.find("HTTP/1.1 400 Bad Request\r\n"), std::string::npos);
}

// The first request lacks Host, which HTTP/1.1 requires. The valid one behind it gets no reply,
// because the connection ends with the error. This reply carries no Date.
TEST(Conn, ErrorRepliesLingerAndClose) {
  httptest::MemoryStream s("");
  Serve("GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", Writes({}),
        SIZE_MAX, &s);
  EXPECT_EQ(
      s.output,
      "HTTP/1.1 400 Bad Request: missing required Host header\r\n"
      "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
      "400 Bad Request: missing required Host header");
  EXPECT_TRUE(s.lingered);
}

// The server answers this request itself: Content-Length stands before Date here, the reverse of
// the handler's reply in `next`. A body of up to 4096 bytes is read so that the following GET can
// be served; one byte more and the server closes instead.
TEST(Conn, OptionsStarReadsASmallBody) {
  auto options = [](size_t n) {
    return "OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: " +
           std::to_string(n) + "\r\n\r\n" + std::string(n, 'x') + kGet11;
  };
  std::string ok =
      "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\n\r\n";
  std::string next =
      "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(Serve(options(4096), Writes({})), ok + next);
  EXPECT_EQ(Serve(options(4097), Writes({})),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n"
            "Date: <date>\r\n\r\n");
}

TEST(Conn, BodyFailures) {
  // Reading a body that ends early or has broken framing fails, and the
  // connection is not reused.
  std::vector<std::string> bodies = {
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc",
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: "
      "chunked\r\n\r\n3\r\nabcX\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: "
      "chunked\r\n\r\n3\r\nabc",
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
      "11111111111111111\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
      "0\r\nBad Trailer\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" +
          std::string(5000, '1'),
  };
  // The declared-length case is the one input that gets no request appended. It has 3 of its 10
  // bytes, and a following GET would supply the other 7 and make the body complete.
  for (const std::string& in : bodies) {
    SCOPED_TRACE(in);
    std::string failure;
    auto reader = [&](ResponseWriter& w, Request& r) {
      char buf[16];
      for (;;) {
        errors::Result<size_t> n = r.body->Read(buf, sizeof buf);
        if (!n.ok()) {
          failure = n.error().text();
          break;
        }
        if (*n == 0) break;
      }
      w.WriteHeader(400);
    };
    // A request follows, which must not be parsed from inside the body.
    std::string input =
        in.find("Content-Length") != std::string::npos ? in : in + kGet11;
    EXPECT_EQ(
        Serve(input, reader, 7),
        "HTTP/1.1 400 Bad Request\r\nDate: <date>\r\nContent-Length: 0\r\n"
        "Connection: close\r\n\r\n");
    // Shows that the handler left its loop through an error and not through a regular end of body,
    // since it answers 400 either way.
    EXPECT_FALSE(failure.empty());
  }
}

TEST(Conn, ChunkedFramingOverhead) {
  // One byte per chunk with long extensions: mostly framing, refused.
  std::string in =
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Each chunk spends 107 bytes on the wire to carry one: 104 for the size line, 1 of data and 2
  // for its line end. In all that is 42,800 bytes for 400 of data.
  for (int i = 0; i < 400; ++i)
    in += "1;" + std::string(100, 'e') + "\r\nx\r\n";
  in += "0\r\n\r\n";
  std::string failure;
  Serve(in, [&](ResponseWriter&, Request& r) {
    // The argument of 1 MiB is far above the 400 data bytes, so the failure has to come from the
    // framing overhead.
    errors::Result<bool> ended = r.body->Discard(1 << 20);
    if (!ended.ok()) failure = ended.error().text();
  });
  EXPECT_EQ(failure, "http: chunked encoding contains too much non-data");
}

// An unknown code gives an empty string here; the status line then falls back to wording such as
// "status code 299".
TEST(Conn, StatusText) {
  EXPECT_EQ(StatusText(200), "OK");
  EXPECT_EQ(StatusText(431), "Request Header Fields Too Large");
  EXPECT_EQ(StatusText(505), "HTTP Version Not Supported");
  EXPECT_EQ(StatusText(599), "");
}

}  // namespace
}  // namespace http
