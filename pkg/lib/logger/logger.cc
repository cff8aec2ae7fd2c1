#include "pkg/lib/logger/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "pkg/sys/fd.h"

namespace logger {
namespace {

constexpr char kDir[] = "logs";
constexpr char kInfoPath[] = "logs/Info.log";
constexpr char kErrorPath[] = "logs/Error.log";

// Creates dir with mode 0755 (before the umask) and any missing parent; an
// existing directory is accepted. Returns 0 or the errno of the step that
// failed, which the caller reports under dir's own name.
int MkdirAll(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  size_t end = dir.size();
  while (end > 1 && dir[end - 1] == '/') --end;  // ignore trailing slashes
  size_t slash = dir.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (int e = MkdirAll(dir.substr(0, slash)); e != 0) return e;
  }
  if (mkdir(dir.c_str(), 0755) != 0) {
    int e = errno;
    // Someone else may have made it in the meantime.
    if (lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    return e;
  }
  return 0;
}

// Opens path for appending, creating it with mode 0666. When that fails
// because the file or a directory on its path is missing, tries once more
// creating (and truncating) it. The second attempt also appends: a file is
// shared by every Loggers of the process, and only appending keeps their
// lines whole and in order.
errors::Result<sys::Fd> OpenLog(const char* path) {
  sys::Fd fd(open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd.valid() && errno == ENOENT) {
    fd = sys::Fd(
        open(path, O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666));
  }
  if (!fd.valid()) {
    return errors::Error::FromErrno(std::string("open ") + path, errno);
  }
  return fd;
}

}  // namespace

errors::Result<Loggers> SetupLogger(const std::string& env) {
  if (env == "test") {
    return Loggers{logging::NewKeyValueLogger(logging::NewDiscardSink(),
                                              logging::Level::kInfo),
                   logging::NewKeyValueLogger(logging::NewDiscardSink(),
                                              logging::Level::kError)};
  }
  if (int e = MkdirAll(kDir); e != 0) {
    return errors::Error::FromErrno(std::string("mkdir ") + kDir, e);
  }
  errors::Result<sys::Fd> info = OpenLog(kInfoPath);
  if (!info.ok()) return info.error();
  errors::Result<sys::Fd> error = OpenLog(kErrorPath);
  if (!error.ok()) return error.error();  // closes the info file
  return Loggers{
      logging::NewKeyValueLogger(logging::NewFdSink(std::move(*info)),
                                 logging::Level::kInfo),
      logging::NewKeyValueLogger(logging::NewFdSink(std::move(*error)),
                                 logging::Level::kError)};
}

}  // namespace logger
