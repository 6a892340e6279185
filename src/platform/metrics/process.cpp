#include "platform/metrics/process.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ledvar::metrics {
namespace {

// The fields of /proc/self/stat after the command name, which may hold blanks itself.
std::vector<std::string> StatFields() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  std::vector<std::string> out;
  if (close == std::string::npos) return out;
  std::istringstream rest(text.substr(close + 1));
  std::string f;
  while (rest >> f) out.push_back(f);
  return out;
}

// The boot time in seconds since the epoch, from /proc/stat's btime line.
double BootTime() {
  std::ifstream in("/proc/stat");
  std::string key;
  while (in >> key) {
    if (key == "btime") {
      double t = 0;
      in >> t;
      return t;
    }
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

size_t OpenDescriptors() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n > 0 ? n - 1 : 0;  // the directory's own descriptor
}

double Num(const std::string& s) {
  return std::strtod(s.c_str(), nullptr);
}

}  // namespace

void WriteProcessMetrics(Exposition& out) {
  const auto ticks = double(sysconf(_SC_CLK_TCK));
  const long page = sysconf(_SC_PAGESIZE);
  // Fields 3 (state) onward: utime is the 14th field of the line, stime the 15th,
  // starttime the 22nd, vsize the 23rd, rss the 24th.
  const auto f = StatFields();
  if (f.size() >= 22 && ticks > 0) {
    const double cpu = (Num(f[11]) + Num(f[12])) / ticks;
    out.Family("process_cpu_seconds_total", "counter", "User and system CPU time spent.");
    out.Sample("process_cpu_seconds_total", cpu);
    out.Family("process_virtual_memory_bytes", "gauge", "Virtual memory size.");
    out.Sample("process_virtual_memory_bytes", uint64_t(Num(f[20])));
    out.Family("process_resident_memory_bytes", "gauge", "Resident memory size.");
    out.Sample("process_resident_memory_bytes", uint64_t(Num(f[21])) * uint64_t(page));
    if (const double boot = BootTime(); boot > 0) {
      out.Family("process_start_time_seconds", "gauge",
                 "Start time of the process since the Unix epoch.");
      out.Sample("process_start_time_seconds", boot + Num(f[19]) / ticks);
    }
  }
  out.Family("process_open_fds", "gauge", "Open file descriptors.");
  out.Sample("process_open_fds", uint64_t(OpenDescriptors()));
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    out.Family("process_max_fds", "gauge", "The soft limit of open file descriptors.");
    out.Sample("process_max_fds", uint64_t(lim.rlim_cur));
  }
}

}  // namespace ledvar::metrics
