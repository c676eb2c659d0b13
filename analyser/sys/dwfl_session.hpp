// A libdwfl session, the one way every layer begins, reports into and ends
// one: the lock names (the context's modules), the stacks (a live process).
#pragma once

#include <elfutils/libdwfl.h>

#include <memory>
#include <string>
#include <type_traits>

namespace derodu {

struct DwflEnd {
  void operator()(Dwfl* dwfl) const { dwfl_end(dwfl); }
};
// Ends the session, and with it every module and ELF handle it gave out.
using DwflSession = std::unique_ptr<Dwfl, DwflEnd>;

// A new session with `callbacks`, which must outlive it; null when libdwfl
// cannot start (dwfl_error_text() says why).
inline DwflSession begin_dwfl(const Dwfl_Callbacks& callbacks) { return DwflSession(dwfl_begin(&callbacks)); }

// The session's modules as `report` reports them, between
// dwfl_report_begin and dwfl_report_end; what `report` returns.
template <typename Report>
auto report_dwfl_modules(Dwfl* dwfl, Report&& report) {
  dwfl_report_begin(dwfl);
  if constexpr (std::is_void_v<decltype(report())>) {
    report();
    dwfl_report_end(dwfl, nullptr, nullptr);
  } else {
    auto reported = report();
    dwfl_report_end(dwfl, nullptr, nullptr);
    return reported;
  }
}

// libdwfl's text for its last error.
inline std::string dwfl_error_text() { return dwfl_errmsg(-1); }

}  // namespace derodu
