// flashtx-sim: the simulated target device on a pseudo-terminal. Prints the slave's path on
// the first line, then answers whoever opens it, until SIGINT or SIGTERM (or, with
// --exit-after-transfer, until the end record was accepted).
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sim/options.h"
#include "sim/pty_server.h"
#include "version.h"

namespace {

// A signal handler gets no argument of ours, so it finds the server here.
sim::PtyServer* g_server = nullptr;

void OnStopSignal(int) {
  if (g_server != nullptr) g_server->RequestStop();
}

void PrintHelp() {
  std::printf(
      "Usage: flashtx-sim [--OPTION VALUE | --OPTION=VALUE | --FLAG]...\n"
      "The simulated flash target on a pseudo-terminal. The first line of output is the\n"
      "path to give flashtx (or any serial program); the device answers there until it\n"
      "gets SIGINT or SIGTERM. The same options, as OPTION=VALUE separated by commas, set\n"
      "up the in-process device of flashtx: --com1 sim:peripheral=5,latency=2ms.\n\n"
      "Options:\n%s"
      "  help, version         this text; the version\n",
      sim::OptionsHelp());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Looked for ahead of parsing, so help and version work even beside a bad option.
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      PrintHelp();
      return 0;
    }
    if (arg == "--version") {
      std::printf("flashtx-sim %s\n", FLASHTX_VERSION);
      return 0;
    }
  }
  std::string error;
  sim::Options options = sim::ParseArguments(args, error);
  if (!error.empty()) {
    std::fprintf(stderr, "flashtx-sim: %s\n", error.c_str());
    // Exit status 2 means bad options, 1 a failure of the terminal.
    return 2;
  }

  sim::PtyServer server(options);
  if (!server.Open(error)) {
    std::fprintf(stderr, "flashtx-sim: %s\n", error.c_str());
    return 1;
  }
  // Set after Open, so that the stop pipe exists, and before the handlers are installed, so that
  // the first signal already finds the server.
  g_server = &server;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // Writing to a closed pipe, such as a stdout nobody reads, then returns an error instead of
  // killing the process.
  signal(SIGPIPE, SIG_IGN);

  std::printf("%s\n", server.slave_path().c_str());
  // Into a pipe stdout is fully buffered: without the flush, a script waiting for the path would
  // see nothing while Run serves.
  std::fflush(stdout);
  const bool ok = server.Run(error);
  // A signal from here on does nothing, as the server is about to be destroyed.
  g_server = nullptr;
  if (!ok) {
    std::fprintf(stderr, "flashtx-sim: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
