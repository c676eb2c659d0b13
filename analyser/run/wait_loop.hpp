// The wait for the program, the way `time` waits: one thread, one ppoll on a
// signalfd and the recorder's wake-up, that reaps the program and the orphans
// it leaves, passes signals on, drives the recorder and the watch, and stops
// the whole family at the timeout.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace derodu {

struct LaunchOptions;
struct LaunchResult;
class ProcessFamily;

// The signals the wait loop reads from its signalfd: SIGCHLD, and SIGTERM and
// SIGHUP unless derodu inherited them ignored (nohup). They stay blocked in
// every thread of the run while it waits.
sigset_t waited_signals();

// Waits until the program has ended (and, once the timeout signalled them,
// its descendants too), filling in `result`; `result.child` is the program.
void wait_for_program(const LaunchOptions& options, ProcessFamily& family, LaunchResult& result);

// The status a shell reports: the exit code, or 128+N for a death by signal N.
int exit_status_of(int wait_status);

// The next child to reap (its status in `status`), 0 when none is ready. A
// thread that this process still traces and that stopped is let go, never
// taken for a child that ended.
pid_t reap_next_child(int& status);
// The same, but an ended child is first read as a zombie: whether it may
// have reaped a child of its own (see may_have_reaped_a_child).
pid_t reap_next_child(int& status, bool& may_have_reaped_a_child);

}  // namespace derodu
