#include "pkg/http/parser.h"

#include <charconv>
#include <cstdint>
#include <vector>

namespace http {
namespace {

constexpr int kBad = 400;

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9');
}

bool IsSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpaceOrTab(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpaceOrTab(s.back())) s.remove_suffix(1);
  return s;
}

bool HasControlByte(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// Whether every '%' in s starts an escape of two hex digits. In a host, an
// escape may only stand for a byte above 0x7F or for '%' itself ("%25"),
// and other ASCII bytes must be ones a host may hold.
bool ValidEscapes(std::string_view s, bool host) {
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return false;
      }
      if (host && HexValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return false;
      }
      i += 3;
      continue;
    }
    if (host && static_cast<unsigned char>(c) < 0x80 && !IsAlnum(c)) {
      switch (c) {
        case '-':
        case '_':
        case '.':
        case '~':
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':
        case ':':
        case '[':
        case ']':
        case '<':
        case '>':
        case '"':
          break;
        default:
          return false;
      }
    }
    ++i;
  }
  return true;
}

// ":" followed by digits only, or nothing.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ValidUserinfo(std::string_view s) {
  for (char c : s) {
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return ValidEscapes(s, false);
}

// The authority of an absolute target: [userinfo@]host[:port].
bool ParseAuthority(std::string_view authority, std::string* host_out) {
  size_t at = authority.rfind('@');
  std::string_view host =
      at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (at != std::string_view::npos && !ValidUserinfo(authority.substr(0, at))) {
    return false;
  }
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return false;
    if (!ValidOptionalPort(host.substr(close + 1))) return false;
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon))) return false;
  }
  if (!ValidEscapes(host, true)) return false;
  *host_out = std::string(host);
  return true;
}

// The request target: origin form ("/path?query"), absolute form
// ("http://host/path"), "*", or for CONNECT the authority form.
bool ParseTarget(std::string_view method, std::string_view raw, Request* req) {
  std::string with_scheme;
  std::string_view target = raw;
  if (method == "CONNECT" && (raw.empty() || raw[0] != '/')) {
    with_scheme = "http://" + std::string(raw);
    target = with_scheme;
  }
  if (HasControlByte(target) || target.empty()) return false;
  if (target == "*") {
    req->path = "*";
    return true;
  }
  bool has_scheme = false;
  std::string_view rest = target;
  for (size_t i = 0; i < target.size(); ++i) {
    char c = target[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return false;  // missing protocol scheme
      has_scheme = true;
      rest = target.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    req->raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    // "scheme:opaque" has no path; a target without a scheme needs one.
    return has_scheme;
  }
  if (has_scheme && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view()
                                           : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (!ParseAuthority(authority, &req->host)) return false;
  }
  if (!ValidEscapes(rest, false)) return false;
  req->path = std::string(rest);
  return true;
}

// "HTTP/1.1", "HTTP/1.0" or "HTTP/X.Y" with single digits.
bool ParseVersion(std::string_view v, int* major, int* minor) {
  if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[6] != '.' || v[5] < '0' ||
      v[5] > '9' || v[7] < '0' || v[7] > '9') {
    return false;
  }
  *major = v[5] - '0';
  *minor = v[7] - '0';
  return true;
}

bool ParseContentLength(std::string_view v, int64_t* n) {
  if (v.empty()) return false;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
  }
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), *n);
  return ec == std::errc() && end == v.data() + v.size();
}

// Splits off the next line of head at *pos, without its CRLF or LF.
std::string_view NextLine(std::string_view head, size_t* pos) {
  size_t nl = head.find('\n', *pos);
  if (nl == std::string_view::npos) nl = head.size();
  std::string_view line = head.substr(*pos, nl - *pos);
  *pos = nl + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

HeadError Bad(int status = kBad, std::string detail = "") {
  return HeadError{status, std::move(detail)};
}

}  // namespace

size_t FindHeadEnd(std::string_view buf, size_t* scanned) {
  if (buf.substr(0, 1) == "\n") return 1;
  if (buf.substr(0, 2) == "\r\n") return 2;
  size_t pos = *scanned;
  for (;;) {
    size_t nl = buf.find('\n', pos);
    if (nl == std::string_view::npos) {
      *scanned = buf.size();
      return 0;
    }
    // Is the line after this LF empty?
    if (nl + 1 < buf.size() && buf[nl + 1] == '\n') return nl + 2;
    if (nl + 2 < buf.size() && buf[nl + 1] == '\r' && buf[nl + 2] == '\n') {
      return nl + 3;
    }
    if (nl + 2 >= buf.size()) {
      *scanned = nl;  // look at this LF again once more has arrived
      return 0;
    }
    pos = nl + 1;
  }
}

HeadError ParseRequestHead(std::string_view head, Request* req) {
  req->path.clear();
  req->raw_query.clear();
  req->host.clear();
  req->header.Clear();
  req->content_length = 0;
  req->close = false;

  size_t pos = 0;
  std::string_view line = NextLine(head, &pos);
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return Bad();
  size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return Bad();
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view proto = line.substr(sp2 + 1);
  if (!IsToken(method)) return Bad();
  if (!ParseVersion(proto, &req->proto_major, &req->proto_minor)) {
    return Bad();
  }
  req->method = std::string(method);
  req->target = std::string(target);
  req->proto = std::string(proto);
  if (!ParseTarget(method, target, req)) return Bad();

  // Header fields. A line that starts with white space continues the field
  // before it (obsolete line folding) and is joined to it with one space.
  std::vector<HeaderField>& fields = req->header.mutable_fields();
  bool first = true;
  while (pos < head.size()) {
    line = NextLine(head, &pos);
    if (line.empty()) break;
    if (IsSpaceOrTab(line[0])) {
      if (first) return Bad();
      fields.back().value += ' ';
      fields.back().value += Trim(line);
      continue;
    }
    first = false;
    size_t colon = line.find(':');
    // No colon, or nothing before it: not a field at all, so plain syntax
    // rather than a name with forbidden characters.
    if (colon == std::string_view::npos || colon == 0) return Bad();
    fields.push_back({CanonicalHeaderKey(line.substr(0, colon)),
                      std::string(Trim(line.substr(colon + 1)))});
  }
  Header& h = req->header;
  size_t hosts = h.Count("Host");
  if (hosts > 1) return Bad();

  // A coding other than chunked cannot be read, whatever the version;
  // chunked framing is only taken from HTTP/1.1 on, and an HTTP/1.0
  // request's body is delimited as if the field were absent.
  bool chunked = false;
  if (h.Has("Transfer-Encoding")) {
    if (h.Count("Transfer-Encoding") != 1 ||
        !EqualFold(h.Get("Transfer-Encoding"), "chunked")) {
      return Bad(501);
    }
    if (req->ProtoAtLeast(1, 1)) {
      chunked = true;
      h.Del("Content-Length");
    }
    h.Del("Transfer-Encoding");
  }
  if (chunked) {
    req->content_length = -1;
  } else if (h.Has("Content-Length")) {
    std::string_view first_cl;
    bool seen = false;
    for (const HeaderField& f : h.fields()) {
      if (!EqualFold(f.name, "Content-Length")) continue;
      std::string_view v = Trim(f.value);
      if (seen && v != first_cl) return Bad();
      first_cl = v;
      seen = true;
    }
    if (first_cl.empty()) {
      h.Del("Content-Length");
    } else {
      int64_t n;
      if (!ParseContentLength(first_cl, &n)) return Bad();
      std::string keep(first_cl);
      h.Set("Content-Length", keep);
      req->content_length = n;
    }
  }

  bool preface = req->proto_major == 2 && req->proto_minor == 0 &&
                 req->method == "PRI" && req->target == "*";
  if (req->proto_major != 1 && !preface) {
    return Bad(505, "unsupported protocol version");
  }
  bool h2_upgrade = preface && h.empty();
  if (req->ProtoAtLeast(1, 1) && hosts == 0 && !h2_upgrade) {
    return Bad(kBad, "missing required Host header");
  }
  if (hosts == 1 && !ValidHostHeader(h.Get("Host"))) {
    return Bad(kBad, "malformed Host header");
  }
  for (const HeaderField& f : h.fields()) {
    if (!IsToken(f.name)) return Bad(kBad, "invalid header name");
    if (!ValidHeaderFieldValue(f.value)) {
      return Bad(kBad, "invalid header value");
    }
  }
  if (req->host.empty()) req->host = std::string(h.Get("Host"));
  h.Del("Host");

  // Persistence: HTTP/1.0 closes unless asked to keep the connection,
  // HTTP/1.1 keeps it unless asked to close.
  bool has_close = false, has_keep_alive = false;
  for (const HeaderField& f : h.fields()) {
    if (!EqualFold(f.name, "Connection")) continue;
    has_close = has_close || HasToken(f.value, "close");
    has_keep_alive = has_keep_alive || HasToken(f.value, "keep-alive");
  }
  if (req->proto_major == 1 && req->proto_minor == 0) {
    req->close = has_close || !has_keep_alive;
  } else {
    req->close = has_close;
  }
  if (h2_upgrade) req->close = true;
  return {};
}

}  // namespace http
