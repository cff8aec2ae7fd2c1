#include "tests/pkg/http/raw_client.h"

#include <charconv>
#include <cstring>

namespace httptest {
namespace {

// True for an empty view too; the callers pass slices of fixed length.
bool Digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, which a plain char may hold, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The value of header `name` in head, or "" (with *found false).
std::string_view HeaderValue(std::string_view head, std::string_view name,
                             bool* found) {
  *found = false;
  // The first CRLF ends the status line, so the search starts at the first header.
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    size_t start = pos + 2;
    size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos || end == start) break;
    std::string_view line = head.substr(start, end - start);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos &&
        EqualFold(line.substr(0, colon), name)) {
      *found = true;
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      return v;
    }
    // Stay on the CRLF that ends this line, since it also introduces the next one.
    pos = end;
  }
  return {};
}

}  // namespace

bool IsIMFFixdate(std::string_view s) {
  static const char* kDays[] = {"Mon", "Tue", "Wed", "Thu",
                                "Fri", "Sat", "Sun"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // With the length fixed at 29, every offset below is in range. Only the form is checked: a day
  // of 99 passes.
  if (s.size() != 29) return false;
  bool day = false, month = false;
  for (const char* d : kDays) day = day || s.substr(0, 3) == d;
  for (const char* m : kMonths) month = month || s.substr(8, 3) == m;
  return day && month && s.substr(3, 2) == ", " && Digits(s.substr(5, 2)) &&
         s[7] == ' ' && s[11] == ' ' && Digits(s.substr(12, 4)) &&
         s[16] == ' ' && Digits(s.substr(17, 2)) && s[19] == ':' &&
         Digits(s.substr(20, 2)) && s[22] == ':' && Digits(s.substr(23, 2)) &&
         s.substr(25) == " GMT";
}

std::string MaskDate(std::string_view raw, bool* dates_ok) {
  *dates_ok = true;
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t at = raw.find("\r\nDate: ", pos);
    if (at == std::string_view::npos) break;
    // 8 is the length of "\r\nDate: ", so the name is copied and only the value replaced.
    size_t start = at + 8;
    size_t end = raw.find("\r\n", start);
    if (end == std::string_view::npos) break;
    if (!IsIMFFixdate(raw.substr(start, end - start))) *dates_ok = false;
    out.append(raw.substr(pos, start - pos));
    out += "<date>";
    // The closing CRLF is left unconsumed so that a Date line directly after this one still
    // matches.
    pos = end;
  }
  out.append(raw.substr(pos));
  return out;
}

errors::Result<RawClient> RawClient::Connect(
    const std::string& address,
    std::shared_ptr<const net::Upgrader> transport) {
  net::Dialer dialer{kReadLimit, false, std::nullopt, std::move(transport)};
  errors::Result<std::unique_ptr<net::Stream>> s = dialer.Dial(address);
  if (!s.ok()) return s.error();
  return RawClient(std::move(*s));
}

errors::Error RawClient::Send(std::string_view bytes) {
  return stream_->Write(bytes, net::After(kReadLimit));
}

errors::Result<bool> RawClient::More() {
  char tmp[65536];
  errors::Result<size_t> got =
      stream_->Read(tmp, sizeof tmp, net::After(kReadLimit));
  if (!got.ok()) {
    if (got.error().text() == "EOF") return false;
    return got.error();
  }
  buf_.append(tmp, *got);
  return true;
}

errors::Result<std::string> RawClient::ReadReply(bool no_body) {
  size_t head_end;
  // The buffer is searched before the socket is read, as an earlier read may already have brought
  // this reply in.
  while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
    errors::Result<bool> more = More();
    if (!more.ok()) return more.error();
    if (!*more)
      return errors::Error::New("closed before a whole head: " + buf_);
  }
  head_end += 4;
  std::string_view head(buf_.data(), head_end);
  size_t total = head_end;
  if (!no_body) {
    bool has_cl, has_te;
    // Both values are views into buf_. They must be used before More runs, because appending can
    // move the storage.
    std::string_view cl = HeaderValue(head, "Content-Length", &has_cl);
    std::string_view te = HeaderValue(head, "Transfer-Encoding", &has_te);
    // Chunked coding takes precedence over a Content-Length.
    if (has_te && EqualFold(te, "chunked")) {
      // Chunks until the last one and its (empty) trailer.
      size_t pos = head_end;
      for (;;) {
        size_t nl;
        while ((nl = buf_.find("\r\n", pos)) == std::string::npos) {
          errors::Result<bool> more = More();
          if (!more.ok()) return more.error();
          if (!*more) return errors::Error::New("closed inside a chunk");
        }
        size_t n = 0;
        std::from_chars(buf_.data() + pos, buf_.data() + nl, n, 16);
        // Size line, its CRLF, n bytes of data and the CRLF after them. For "5\r\nhello\r\n" at
        // pos 100, nl is 101 and need is 110. The last chunk, "0\r\n\r\n", takes 5 bytes.
        size_t need = nl + 2 + n + 2;
        while (buf_.size() < need) {
          errors::Result<bool> more = More();
          if (!more.ok()) return more.error();
          if (!*more) return errors::Error::New("closed inside a chunk");
        }
        pos = need;
        if (n == 0) break;
      }
      total = pos;
    } else if (has_cl) {
      size_t n = 0;
      std::from_chars(cl.data(), cl.data() + cl.size(), n);
      total = head_end + n;
      while (buf_.size() < total) {
        errors::Result<bool> more = More();
        if (!more.ok()) return more.error();
        if (!*more) return errors::Error::New("closed inside the body");
      }
    } else {
      for (;;) {
        errors::Result<bool> more = More();
        if (!more.ok()) return more.error();
        if (!*more) break;
      }
      total = buf_.size();
    }
  }
  std::string reply = buf_.substr(0, total);
  // Reached only on success; after an error the bytes received so far stay in buf_.
  buf_.erase(0, total);
  return reply;
}

errors::Result<std::string> RawClient::ReadToClose() {
  for (;;) {
    errors::Result<bool> more = More();
    if (!more.ok()) return more.error();
    if (!*more) break;
  }
  std::string all = std::move(buf_);
  // A moved-from string has an unspecified value, so it is emptied explicitly.
  buf_.clear();
  return all;
}

bool RawClient::ServerClosed(std::chrono::milliseconds wait) {
  if (!buf_.empty()) return false;
  char tmp[256];
  errors::Result<size_t> got = stream_->Read(tmp, sizeof tmp, net::After(wait));
  if (got.ok()) {
    buf_.append(tmp, *got);
    return false;
  }
  return got.error().text() == "EOF" ||
         got.error().Inner().text().find("connection reset") !=
             std::string::npos;
}

}  // namespace httptest
