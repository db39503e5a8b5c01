// Stands in for orvel-agent: writes its argv, environment and open descriptors to the file named
// by ORVEL_FAKE_AGENT_RECORD, then waits to be killed.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
  const char* record = std::getenv("ORVEL_FAKE_AGENT_RECORD");
  if (!record) return 3;
  // Listed before the record is opened, so that its own descriptor is not among them.
  std::string fds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (dirent* d = ::readdir(dir)) {
      if (d->d_name[0] == '.' || std::atoi(d->d_name) == ::dirfd(dir)) continue;
      fds += std::string("fd ") + d->d_name + '\n';
    }
    ::closedir(dir);
  }
  std::string partial = std::string(record) + ".part";
  {
    std::ofstream out(partial);
    for (int i = 0; i < argc; ++i) out << "arg " << argv[i] << '\n';
    for (char** e = environ; *e; ++e) out << "env " << *e << '\n';
    out << fds;
  }
  std::rename(partial.c_str(), record);
  for (;;) ::pause();
}
