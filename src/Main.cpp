// sffsalvage: salvages damaged SFF files. Every argument is the path of an SFF
// file; each is read with the recovering reader and what it yields is written
// to the path followed by "_recovered". The first failure ends the run.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>

#include "Quarnel/Sequence/SFF.hpp"
#include "Quarnel/support/Failure.hpp"
#include "Quarnel/support/OutputFile.hpp"

using Quarnel::Sequence::recoverSFF;
using Quarnel::Sequence::writeSFF;

// Writes the failure report, every byte of the message included; the exit status.
int report(const std::string& message) {
  std::fflush(stdout);
  std::fflush(stderr);
  const std::string text = "sffsalvage: " + message + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  return 1;
}

// Interrupted, the run leaves no temporary file behind, and each output keeps
// what it held before; then it ends as that signal ends a process.
extern "C" void endOnSignal(int sig) {
  Quarnel::support::removeTemporaryOutputs();
  ::raise(sig);  // the default action is back, and acts once the handler returns
}

void handleEndingSignals() {
  struct sigaction action {};
  action.sa_handler = endOnSignal;
  action.sa_flags = SA_RESETHAND;
  ::sigemptyset(&action.sa_mask);
  const int ending[] = {SIGINT, SIGTERM, SIGHUP};
  for (int sig : ending) ::sigaddset(&action.sa_mask, sig);
  for (int sig : ending) {
    // A signal the run was started ignoring (as in the background) stays ignored.
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
      ::sigaction(sig, &action, nullptr);
  }
}

// The input being read, for the report of a file cut short while mapped.
const char* currentInput = "";

void writeRaw(const char* text) {
  std::size_t n = 0;
  while (text[n]) ++n;
  while (n > 0) {
    const ssize_t k = ::write(STDERR_FILENO, text, n);
    if (k <= 0) return;
    text += k;
    n -= static_cast<std::size_t>(k);
  }
}

// A long span of an input is mapped when its bytes are asked for: an input that
// another program cuts short while such a span is read raises SIGBUS. The run reports it like a failed
// read, leaves every output as it was and no temporary file, and exits with
// status 1.
extern "C" void endOnShrunkInput(int) {
  Quarnel::support::removeTemporaryOutputs();
  writeRaw("sffsalvage: ");
  writeRaw(currentInput);
  writeRaw(": read: failed (the file was cut short while it was read)\n");
  ::_exit(1);
}

// Salvages one path (main does the same steps itself).
void recoverFile(const std::string& path) {
  writeSFF(path + "_recovered", recoverSFF(path));
}

int main(int argc, char** argv) {
  // A closed pipe or the file-size limit would kill the run without a word;
  // ignored, they fail the write, which is reported like any other failure.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  handleEndingSignals();
  ::signal(SIGBUS, endOnShrunkInput);
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string path = argv[i];
      currentInput = argv[i];
      writeSFF(path + "_recovered", recoverSFF(path));
    }
  } catch (const std::exception& e) {
    return report(Quarnel::support::messageOf(e));
  }
  return 0;
}
