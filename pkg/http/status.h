// HTTP status codes and their reason phrases (the IANA registry).
#ifndef LARKSPUR_PKG_HTTP_STATUS_H_
#define LARKSPUR_PKG_HTTP_STATUS_H_

#include <string_view>

namespace http {

inline constexpr int kStatusContinue = 100;
inline constexpr int kStatusOK = 200;
inline constexpr int kStatusNoContent = 204;
inline constexpr int kStatusNotModified = 304;
inline constexpr int kStatusBadRequest = 400;
inline constexpr int kStatusUnauthorized = 401;
inline constexpr int kStatusForbidden = 403;
inline constexpr int kStatusNotFound = 404;
inline constexpr int kStatusMethodNotAllowed = 405;
inline constexpr int kStatusRequestTimeout = 408;
inline constexpr int kStatusExpectationFailed = 417;
inline constexpr int kStatusTooManyRequests = 429;
inline constexpr int kStatusRequestHeaderFieldsTooLarge = 431;
inline constexpr int kStatusInternalServerError = 500;
inline constexpr int kStatusNotImplemented = 501;
inline constexpr int kStatusHTTPVersionNotSupported = 505;

// The reason phrase of code ("Not Found"), or "" for an unregistered code.
std::string_view StatusText(int code);

// Whether a reply with this status may carry a body: not 1xx, 204 or 304.
inline bool BodyAllowedForStatus(int code) {
  return !(code >= 100 && code <= 199) && code != 204 && code != 304;
}

}  // namespace http

#endif  // LARKSPUR_PKG_HTTP_STATUS_H_
