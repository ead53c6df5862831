#include "device/stop_signal.h"

#include <signal.h>

#include <initializer_list>

namespace norv::upgrader {
namespace {

// Written only by the handler; a signal handler can share nothing else.
volatile sig_atomic_t gStopSignal = 0;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

extern "C" void NoteStopSignal(int signalNumber) {
  if (gStopSignal == 0) {
    gStopSignal = signalNumber;
  }
}

extern "C" void IgnoreSignal(int /*signalNumber*/) {}

// The stop signals are blocked while one is handled, so that the one that
// arrived first is noted even when several are delivered at once.
void Install(int signalNumber, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  for (int stopSignal : {SIGHUP, SIGTERM, SIGINT}) {
    sigaddset(&action.sa_mask, stopSignal);
  }
  // Interrupted system calls resume; the run reads the flag between steps.
  action.sa_flags = SA_RESTART;
  (void)sigaction(signalNumber, &action, nullptr);
}

}  // namespace

void InstallSignalHandlers() {
  Install(SIGPIPE, IgnoreSignal);
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGPIPE);
  for (int signalNumber : {SIGHUP, SIGTERM, SIGINT}) {
    Install(signalNumber, NoteStopSignal);
    sigaddset(&handled, signalNumber);
  }
  // A caller that started fwpilot with these signals blocked would hold them
  // back until the run ended.
  (void)sigprocmask(SIG_UNBLOCK, &handled, nullptr);
}

int ReceivedStopSignal() { return gStopSignal; }

}  // namespace norv::upgrader
