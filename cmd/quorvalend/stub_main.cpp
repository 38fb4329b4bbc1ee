// quorvalend with the log-only engine and kill switch: the whole program, signals included, with
// nothing of the host's network touched.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/quorvalend/entry.h"
#include "internal/netguard/enforcer.h"
#include "internal/wgengine/stub_engine.h"

int main(int argc, char** argv) {
  qv::quorvalend::MainDeps deps = qv::quorvalend::RealDeps();
  deps.new_engine = [](std::shared_ptr<qv::log::Logger> logger, qv::proc::CommandRunner&) {
    return std::shared_ptr<qv::wgengine::Engine>(qv::wgengine::NewStub(std::move(logger)));
  };
  deps.new_enforcer = [](std::shared_ptr<qv::log::Logger> logger, qv::proc::CommandRunner&,
                         std::string) {
    return std::shared_ptr<qv::netguard::Enforcer>(
        qv::netguard::NewStubEnforcer(std::move(logger)));
  };
  const int status = qv::quorvalend::RunMain(std::vector<std::string>(argv, argv + argc), deps);
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}
