// Counting the public API's requests: a wrapper around its handler.
//
// Every request that reaches the handler is counted once it has been
// answered, in larkspur_http_requests_total{endpoint,code} and
// larkspur_http_request_duration_seconds{endpoint}. The endpoint is
// "sendOTP" or "validateOTP" for those exact paths, whatever the method,
// and "other" for every other path, so that no label takes a client's
// bytes; the code is the reply's final status (200 when the handler set
// none). The time runs from the handler's call to its return, which
// includes writing the reply.
//
// Replies the server makes without the handler (a request it cannot parse)
// are not counted.
//
// An API with keys has one such wrapper per key (and one for requests that
// present none), each counting with the key's name as a label between
// endpoint and code; the histogram is shared and not labelled by key.
#ifndef LARKSPUR_INTERNAL_DELIVERY_ADMIN_API_METRICS_H_
#define LARKSPUR_INTERNAL_DELIVERY_ADMIN_API_METRICS_H_

#include <string_view>

#include "pkg/http/response.h"
#include "pkg/http/server.h"
#include "pkg/metrics/metrics.h"

namespace admin {

// The handler that counts each request in the instruments' registry and
// passes it on to next; next itself when nothing is counted. The registry
// must outlive the handler.
http::Handler InstrumentAPI(http::Handler next,
                            metrics::Instruments instruments);
// The same, counting in larkspur_http_requests_total{endpoint,key,code}
// with key as the key label: a configured key's name, or "" for requests
// that present none. Only for an API with keys.
http::Handler InstrumentAPI(http::Handler next,
                            metrics::Instruments instruments,
                            std::string_view key);

// Counts the connections that the server accepts and closes at once because
// a connection cap is reached, in larkspur_http_connections_refused_total
// (options.on_refused). Registered only when counting and a cap is set;
// otherwise options are left as they are.
void InstrumentServer(http::ServerOptions& options,
                      metrics::Instruments instruments);

}  // namespace admin

#endif  // LARKSPUR_INTERNAL_DELIVERY_ADMIN_API_METRICS_H_
