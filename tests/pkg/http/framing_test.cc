// The framing rule on a table: the request, the reply so far, and what
// becomes of the body, the connection and the handler's fields.
#include "pkg/http/framing.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace http {
namespace {

// The decision in a few words, in a fixed order: "read-rest", or
// "length=N set-length close chunked connection=X drop=CT,CL,TE,Connection"
// with the parts that apply.
std::string Describe(const Framing& f) {
  // The decision is not final yet: the caller has to read the rest of the request body and ask
  // again with the outcome in `leftover`. Other fields are therefore not described.
  if (f.read_rest) return "read-rest";
  std::vector<std::string> parts;
  // -1 stands for no known length, so that 0 can mean an empty body.
  if (f.content_length != -1) {
    parts.push_back("length=" + std::to_string(f.content_length));
  }
  // Separates a length the server adds from one the handler declared, which shows as length=N
  // alone.
  if (f.set_length) parts.push_back("set-length");
  if (f.close) parts.push_back("close");
  if (f.chunked) parts.push_back("chunked");
  if (!f.connection.empty()) {
    parts.push_back("connection=" + std::string(f.connection));
  }
  std::string drops;
  // Joins the names with commas in the order of the calls below, so the expected strings depend on
  // that order.
  auto drop = [&](bool on, const char* name) {
    if (!on) return;
    if (!drops.empty()) drops += ',';
    drops += name;
  };
  drop(f.drop_content_type, "CT");
  drop(f.drop_content_length, "CL");
  drop(f.drop_transfer_encoding, "TE");
  drop(f.drop_connection, "Connection");
  if (!drops.empty()) parts.push_back("drop=" + drops);
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

struct Case {
  const char* name;
  std::vector<std::pair<std::string, std::string>> fields;  // the handler's
  // A plain function pointer, which the lambdas in the table convert to because they capture
  // nothing.
  void (*set)(FramingInput&);  // the rest of the input
  const char* want;
};

// The input every case starts from: a GET over HTTP/1.1 whose handler has
// returned with a 2-byte body held back.
FramingInput Base() {
  FramingInput in;
  // True when the handler has finished and the whole body is still in the buffer, so its length is
  // known. Cases that clear it stand for a body that overflowed.
  in.complete = true;
  in.held = 2;
  return in;
}

// Each entry changes as little as it can from Base, so the difference in the wanted string is the
// effect of that change. Where a case has a Content-Length field and the length matters, it sets
// in.content_length as well, because the two are separate inputs.
const Case kCases[] = {
    // Length, chunks or the close.
    {"WholeBodyGetsItsLength",
     {},
     [](FramingInput&) {},
     "length=2 set-length drop=TE"},
    {"EmptyBodyGetsLengthZero",
     {},
     [](FramingInput& in) { in.held = 0; },
     "length=0 set-length drop=TE"},
    {"OverflowIsChunkedTo11",
     {},
     [](FramingInput& in) {
       // The head must go out before the end of the body is known, so chunks take the place of a
       // length.
       in.complete = false;
       in.held = 2048;
     },
     "chunked drop=CL"},
    {"OverflowIsCloseDelimitedTo10",
     {},
     [](FramingInput& in) {
       // HTTP/1.0 cannot be sent chunks, so closing marks the end of the body. No Connection field
       // is added, since closing is the default there.
       in.http11 = false;
       in.complete = false;
     },
     "close drop=TE,Connection"},
    {"DeclaredLengthIsKept",
     {{"Content-Length", "5"}},
     [](FramingInput& in) { in.content_length = 5; },
     "length=5 drop=TE"},
    {"HeadWithBodyGetsItsLength",
     {},
     [](FramingInput& in) { in.head = true; },
     "length=2 set-length drop=TE"},
    {"HeadWithoutBodyGetsNoLength",
     {},
     [](FramingInput& in) {
       // A handler may skip the body for HEAD, so zero bytes held does not show that a GET would
       // have had none. No length is claimed.
       in.head = true;
       in.held = 0;
     },
     "drop=TE"},
    // Statuses without a body.
    {"NoContentDropsLengthAndCoding",
     {{"Content-Length", "0"}, {"Transfer-Encoding", "chunked"}},
     [](FramingInput& in) {
       // The length is still reported as 0, but both fields are dropped because a 204 must not
       // carry them.
       in.status = 204;
       in.content_length = 0;
     },
     "length=0 drop=CL,TE"},
    {"NotModifiedDropsContentTypeToo",
     {{"Content-Type", "text/plain"}},
     [](FramingInput& in) { in.status = 304; },
     "drop=CT,CL,TE"},
    {"InterimStatusHasNoBody",
     {},
     [](FramingInput& in) { in.status = 101; },
     "drop=CL,TE"},
    // The handler's Transfer-Encoding.
    {"HandlersChunkedIsTheServersOwn",
     {{"Transfer-Encoding", "chunked"}},
     [](FramingInput&) {},
     "chunked drop=CL,TE"},
    {"HandlersIdentityCloses",
     {{"Transfer-Encoding", "identity"}},
     [](FramingInput&) {},
     "close connection=close drop=TE,Connection"},
    {"OtherCodingStaysBesideChunked",
     {{"Transfer-Encoding", "gzip"}},
     [](FramingInput&) {},
     "chunked drop=CL"},
    {"CodingWinsOverDeclaredLength",
     {{"Content-Length", "10"}, {"Transfer-Encoding", "chunked"}},
     [](FramingInput& in) { in.content_length = 10; },
     "length=10 chunked drop=CL,TE"},
    {"IdentityCodingKeepsDeclaredLength",
     {{"Content-Length", "2"}, {"Transfer-Encoding", "identity"}},
     [](FramingInput& in) { in.content_length = 2; },
     "length=2 drop=TE"},
    // Keeping the connection.
    {"RequestAsksToClose",
     {},
     [](FramingInput& in) { in.close = true; },
     "length=2 set-length close connection=close drop=TE,Connection"},
    {"HandlerSaysClose",
     {{"Connection", "close"}},
     [](FramingInput&) {},
     "length=2 set-length close drop=TE"},
    {"HandlerListsCloseAmongOthers",
     {{"Connection", "upgrade, close"}},
     [](FramingInput& in) { in.close = true; },
     "length=2 set-length close drop=TE"},
    {"ClientAwaitingContinue",
     {},
     [](FramingInput& in) { in.awaiting_continue = true; },
     "length=2 set-length close connection=close drop=TE,Connection"},
    {"AlreadyClosing",
     {{"Connection", "close"}},
     [](FramingInput& in) {
       // With the connection already closing, the unread body no longer matters and no read-rest
       // is asked for. The handler's own close field stays, so none is added.
       in.closing = true;
       in.body_unread = true;
     },
     "length=2 set-length close drop=TE"},
    {"Http10ClosesByDefault",
     {},
     [](FramingInput& in) { in.http11 = false; },
     "length=2 set-length close drop=TE,Connection"},
    {"Http10KeepAliveWithLength",
     {},
     [](FramingInput& in) {
       // An HTTP/1.0 connection can stay open because the length tells the client where the body
       // ends, and the reply has to say keep-alive explicitly.
       in.http11 = false;
       in.wants10_keep_alive = true;
     },
     "length=2 set-length connection=keep-alive drop=TE"},
    {"Http10KeepAliveHandlersFieldStays",
     {{"Connection", "keep-alive"}},
     [](FramingInput& in) {
       in.http11 = false;
       in.wants10_keep_alive = true;
     },
     "length=2 set-length drop=TE"},
    {"Http10KeepAliveWithoutLengthCloses",
     {},
     [](FramingInput& in) {
       // Without a known length the close is the sole end mark, so the client's wish to keep the
       // connection is overruled.
       in.http11 = false;
       in.wants10_keep_alive = true;
       in.complete = false;
     },
     "close drop=TE,Connection"},
    // The request body the handler left unread.
    {"UnreadBodyIsReadFirst",
     {},
     [](FramingInput& in) { in.body_unread = true; },
     "read-rest"},
    {"UnreadBodyDrained",
     {},
     [](FramingInput& in) {
       // The rest of the body has been read, so the next request starts at a clean boundary and
       // the connection can be kept.
       in.body_unread = true;
       in.leftover = Leftover::kDrained;
     },
     "length=2 set-length drop=TE"},
    {"UnreadBodyFailed",
     {},
     [](FramingInput& in) {
       // After a failed read nobody knows where the next request would start, so the connection
       // has to close.
       in.body_unread = true;
       in.leftover = Leftover::kFailed;
     },
     "length=2 set-length close connection=close drop=TE,Connection"},
    {"UnreadBodyTooLargeReplacesHandlersConnection",
     {{"Connection", "keep-alive"}},
     [](FramingInput& in) {
       // Closing overrides the handler's keep-alive: its field is dropped and replaced with close.
       in.body_unread = true;
       in.leftover = Leftover::kTooLarge;
     },
     "length=2 set-length close connection=close drop=TE,Connection"},
    {"UnreadBodyTooLargeTellsHttp10Too",
     {},
     [](FramingInput& in) {
       // This client asked for keep-alive, so the close is spelled out, unlike the default close
       // of HTTP/1.0.
       in.http11 = false;
       in.wants10_keep_alive = true;
       in.body_unread = true;
       in.leftover = Leftover::kTooLarge;
     },
     "length=2 set-length close connection=close drop=TE,Connection"},
    {"UnreadBodyIgnoredWhenClosingAnyway",
     {},
     [](FramingInput& in) {
       // The connection closes after this reply in any case, so reading the leftover body would
       // gain nothing.
       in.close = true;
       in.body_unread = true;
     },
     "length=2 set-length close connection=close drop=TE,Connection"},
};

TEST(Framing, Table) {
  for (const Case& c : kCases) {
    Header h;
    for (const auto& [name, value] : c.fields) h.Add(name, value);
    FramingInput in = Base();
    in.header = &h;
    // Runs last, so that a case can override anything set by Base. The input holds just a pointer
    // to `h`, which therefore has to live until the decision is made.
    c.set(in);
    EXPECT_EQ(Describe(DecideFraming(in)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace http
