// Threads of this process right now (entries of /proc/self/task), for tests
// that prove every thread a component started is gone again.
#pragma once

#include <dirent.h>

namespace zyl::test {

inline int thread_count() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

}  // namespace zyl::test
