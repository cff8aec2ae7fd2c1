#include "pkg/lib/utils/utils.h"

#include "pkg/json/json.h"

namespace utils {
namespace {

// Sets the content type, fixes the status, then sends body whole. The
// content type must come first: the header is fixed with the status.
void Respond(http::ResponseWriter& w, int64_t status, const std::string& body) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(static_cast<int>(status));
  w.Write(body);  // the outcome is not examined
}

}  // namespace

void RespondWithErrorJSON(http::ResponseWriter& w, int64_t status,
                          std::string_view message) {
  std::string body = "{\"status\":";
  json::AppendInt(body, status);
  body += ",\"message\":";
  json::AppendString(body, message);
  body += "}\n";
  Respond(w, status, body);
}

void RespondWithJSON(http::ResponseWriter& w, int64_t status,
                     std::string_view data) {
  std::string body;
  json::AppendString(body, data);
  body += '\n';
  Respond(w, status, body);
}

}  // namespace utils
