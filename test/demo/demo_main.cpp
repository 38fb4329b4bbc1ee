// qv-demo: the three-node mesh demo as a program (run as root; see the README).
#include <iostream>

#include "test/demo/scenario.h"

int main() {
  const qv::demo::Programs programs = qv::demo::BuiltPrograms();
  const qv::demo::Report report = qv::demo::RunScenario(programs, std::cout);
  if (!report.unavailable.empty()) {
    std::cerr << "qv-demo: cannot run here: " << report.unavailable << "\n";
    return 77;
  }
  std::cout << "\n" << qv::demo::SummaryTable(report);
  if (const qv::demo::StepResult* f = report.firstFailure()) {
    std::cout << "qv-demo: step " << f->number << " failed: " << f->detail << "\n";
    return 1;
  }
  std::cout << "qv-demo: all steps passed\n";
  return 0;
}
