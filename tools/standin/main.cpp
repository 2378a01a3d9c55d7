// zelvo-standin: a stand-in for an appliance service this machine cannot have
// (the search service, the web tier's php-fpm). It runs until it is told to
// stop, so the supervisor can start, stop and report it like the real one.
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  std::string name = "service";
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--name") == 0) name = argv[i + 1];

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  std::cout << "stand-in for " << name << " running (pid " << getpid() << ")" << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  std::cout << "stand-in for " << name << " stopping on signal " << sig << std::endl;
  return 0;
}
