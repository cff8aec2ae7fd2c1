// smsc-sim: an SMPP 3.4 SMSC for development and tests. See --help.
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "pkg/sys/thread.h"
#include "tools/smsc-sim/simulator.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool help = false;
  errors::Result<smscsim::Options> options = smscsim::ParseFlags(args, &help);
  if (help) {
    std::fputs(smscsim::Usage().c_str(), stdout);
    return 0;
  }
  if (!options.ok()) {
    std::fprintf(stderr, "smsc-sim: %s\n%s", options.error().text().c_str(),
                 smscsim::Usage().c_str());
    return 2;
  }

  // SIGINT and SIGTERM are taken by sigwait below; every thread started
  // from here on inherits the blocked mask.
  sigset_t stop_signals = sys::StopSignals();
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  smscsim::Simulator sim(*options);
  if (errors::Error err = sim.Start(); !err.ok()) {
    std::fprintf(stderr, "smsc-sim: %s\n", err.text().c_str());
    return 1;
  }
  smscsim::Out("listening on " + sim.Addr());

  int sig = 0;
  sigwait(&stop_signals, &sig);
  sim.Shutdown();
  return 0;
}
