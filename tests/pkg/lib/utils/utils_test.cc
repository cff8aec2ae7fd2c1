/*
 * Checks the JSON responses byte by byte, together with the order in which they reach the
 * ResponseWriter. Recorder stands in for a connection: it logs each status and write as an event
 * and collects the body, which the tests then compare with literal text.
 */
#include "pkg/lib/utils/utils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace utils {
namespace {

// Records what a writer does, in order.
class Recorder : public http::ResponseWriter {
 public:
  http::Header& header() override { return header_; }
  void WriteHeader(int status) override {
    status_ = status;
    // Content-Type is read at the moment the status is sent, so a header set too late would be
    // missing from the event.
    events.push_back("status " + std::to_string(status) +
                     " with Content-Type " +
                     std::string(header_.Get("Content-Type")));
  }
  errors::Error Write(std::string_view data) override {
    events.push_back("write");
    body += data;
    // The bytes are recorded before the error is returned, so the body can still be compared.
    return errors::Error::New("write tcp: broken pipe");  // ignored
  }
  int status() const override { return status_; }
  std::vector<std::string> events;
  std::string body;

 private:
  http::Header header_;
  int status_ = 200;
};

TEST(RespondWithErrorJSON, Examples) {
  struct {
    int status;
    std::string message, body;
  } cases[] = {
      {400, "Invalid request payload",
       "{\"status\":400,\"message\":\"Invalid request payload\"}\n"},
      {500, "", "{\"status\":500,\"message\":\"\"}\n"},
      {400, "a\nb", "{\"status\":400,\"message\":\"a\\nb\"}\n"},
      {500, "x\xFFy", "{\"status\":500,\"message\":\"x\\ufffdy\"}\n"},
      {400, "caf\xC3\xA9", "{\"status\":400,\"message\":\"caf\xC3\xA9\"}\n"},
      {400, "\xE2\x80\xA8", "{\"status\":400,\"message\":\"\\u2028\"}\n"},
      {404, "<\"&\">",
       "{\"status\":404,\"message\":\"\\u003c\\\"\\u0026\\\"\\u003e\"}\n"},
  };
  for (const auto& c : cases) {
    Recorder w;
    w.header().Set("Content-Type", "text/html");  // replaced
    RespondWithErrorJSON(w, c.status, c.message);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.events, (std::vector<std::string>{
                            "status " + std::to_string(c.status) +
                                " with Content-Type application/json",
                            "write"}));
    // The earlier text/html must be overwritten, not joined by a second value.
    EXPECT_EQ(w.header().Count("Content-Type"), 1u);
    EXPECT_EQ(w.body.find('\n'), w.body.size() - 1);  // the only raw LF
  }
  Recorder w;
  RespondWithErrorJSON(w, 400, "Invalid request payload");
  // 24 bytes up to the message, 25 for the quoted text, then the brace and the line feed.
  EXPECT_EQ(w.body.size(), 51u);
  Recorder empty;
  RespondWithErrorJSON(empty, 500, "");
  EXPECT_EQ(empty.body.size(), 28u);
}

TEST(RespondWithJSON, WritesAStringValue) {
  Recorder w;
  RespondWithJSON(w, 200, "OTP validated successfully");
  EXPECT_EQ(w.body, "\"OTP validated successfully\"\n");
  // 26 characters, two quotes and a line feed.
  EXPECT_EQ(w.body.size(), 29u);
  EXPECT_EQ(w.events,
            (std::vector<std::string>{
                "status 200 with Content-Type application/json", "write"}));
}

}  // namespace
}  // namespace utils
