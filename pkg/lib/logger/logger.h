// Loggers: the info and error file loggers of the service.
//
// SetupLogger opens logs/Info.log and logs/Error.log (relative to the
// working directory) for appending, or discards everything when env is
// "test". A Loggers is a cheap copyable pair of shared references; the files
// stay open until the process ends.
#ifndef LARKSPUR_PKG_LIB_LOGGER_LOGGER_H_
#define LARKSPUR_PKG_LIB_LOGGER_LOGGER_H_

#include <memory>
#include <string>

#include "pkg/errors/errors.h"
#include "pkg/log/log.h"

namespace logger {

struct Loggers {
  std::shared_ptr<logging::Logger> InfoLogger;   // minimum level INFO
  std::shared_ptr<logging::Logger> ErrorLogger;  // minimum level ERROR
};

// Builds a pair of loggers for environment env. Fails with texts such as
// "mkdir logs: not a directory" or "open logs/Info.log: permission denied";
// no file stays open on failure.
errors::Result<Loggers> SetupLogger(const std::string& env);

}  // namespace logger

#endif  // LARKSPUR_PKG_LIB_LOGGER_LOGGER_H_
