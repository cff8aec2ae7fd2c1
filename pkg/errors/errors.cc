/*
 * Gives error values their text, cause and reply code, and builds them from system error numbers.
 * text() and cause() return references, so for an absent value they fall back on static objects
 * that outlive the call.
 */
#include "pkg/errors/errors.h"

#include <cctype>
#include <cstring>

namespace errors {

const std::string& Error::text() const {
  static const std::string kNil = "<nil>";
  return text_ ? *text_ : kNil;
}

const Error& Error::cause() const {
  static const Error kNone;
  return cause_ ? *cause_ : kNone;
}

std::string_view Error::ReplyPrefix() const {
  // This test also guarantees that text_ is set before it is dereferenced. The returned view
  // points into this error's text and must not outlive it.
  if (!Is(Kind::kServerReply)) return {};
  std::string_view t = *text_;
  size_t space = t.find(' ');
  if (space == std::string_view::npos) return {};
  return t.substr(0, space);
}

Error Error::FromErrno(const std::string& call, int errnum) {
  std::string cause = ErrnoText(errnum);
  return Wrap(call + ": " + cause, New(cause));
}

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  return LowerFirst(strerror_r(errnum, buf, sizeof buf));
}

std::string LowerFirst(std::string text) {
  if (!text.empty()) {
    // The cast matters because tolower is undefined for negative values other than EOF, which a
    // plain char may hold.
    text[0] =
        static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

}  // namespace errors
