// The standard process_* families, read from /proc when scraped.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "pkg/metrics/metrics.h"

namespace metrics {

namespace {

// The fields of /proc/self/stat after the command name, which is in
// parentheses and may itself hold spaces; fields[0] is the state (field 3).
std::vector<std::string> StatFields() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  std::getline(in, line);
  std::vector<std::string> fields;
  size_t paren = line.rfind(')');
  if (paren == std::string::npos) return fields;
  std::istringstream rest(line.substr(paren + 1));
  std::string field;
  while (rest >> field) fields.push_back(field);
  return fields;
}

double StatField(const std::vector<std::string>& fields, size_t number) {
  // `number` counts from 1 as in proc(5); fields[0] is field 3.
  if (number < 3 || number - 3 >= fields.size()) return 0;
  return std::strtod(fields[number - 3].c_str(), nullptr);
}

double BootTime() {
  std::ifstream in("/proc/stat");
  std::string key;
  double value = 0;
  while (in >> key) {
    if (key == "btime") {
      in >> value;
      return value;
    }
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

double OpenFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  double n = 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n - 1;  // the directory's own descriptor
}

}  // namespace

void RegisterProcessMetrics(Registry& registry) {
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  // Field 22: start time in clock ticks after boot.
  const double start = BootTime() + StatField(StatFields(), 22) / ticks;

  registry.NewCounterFunc(
      "process_cpu_seconds_total",
      "Total user and system CPU time spent in seconds.", [ticks] {
        auto f = StatFields();
        return (StatField(f, 14) + StatField(f, 15)) / ticks;
      });
  registry.NewGaugeFunc("process_open_fds", "Number of open file descriptors.",
                        OpenFds);
  registry.NewGaugeFunc("process_max_fds",
                        "Maximum number of open file descriptors.", [] {
                          rlimit limit{};
                          if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0.0;
                          return static_cast<double>(limit.rlim_cur);
                        });
  registry.NewGaugeFunc("process_virtual_memory_bytes",
                        "Virtual memory size in bytes.",
                        [] { return StatField(StatFields(), 23); });
  registry.NewGaugeFunc("process_resident_memory_bytes",
                        "Resident memory size in bytes.",
                        [page] { return StatField(StatFields(), 24) * page; });
  registry.NewGaugeFunc(
      "process_start_time_seconds",
      "Start time of the process since unix epoch in seconds.",
      [start] { return start; });
}

}  // namespace metrics
