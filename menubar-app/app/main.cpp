// The menu-bar app's process: runs the application's loop until Quit, SIGTERM or SIGINT and
// returns 0.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <memory>

#include "menubar-app/app/quorvalen_menu_app.h"

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int) {
  const char b = 1;
  [[maybe_unused]] ssize_t n = write(signalPipe[1], &b, 1);
}

// A termination signal ends the loop, so the app is torn down as on Quit: a handler may do no
// more than write to the socket the loop watches.
std::unique_ptr<QSocketNotifier> quitOnSignals() {
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe) != 0)
    return nullptr;
  auto notifier = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
  QObject::connect(notifier.get(), &QSocketNotifier::activated, [] {
    char b;
    while (read(signalPipe[0], &b, 1) > 0) {
    }
    QCoreApplication::quit();
  });
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  return notifier;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  const auto signalWatch = quitOnSignals();
  auto app = qv::app::QuorvalenMenuApp::launch(qv::app::QuorvalenMenuApp::runningBundle());
  application.exec();
  return 0;
}
