// The install flow run as the app runs it, with its confirmation answered
// yes, for the tests that need the app to end: it ends with the exit code
// the flow asks for, or 3 when the flow ended without asking. Its process
// id is in UPDATE_PROBE_PID for the installer it starts.
//
//   update_probe BASE_URL PUBLIC_KEY VERSION FILE URL SHA256 SIGNATURE
#include <QtCore/QCoreApplication>

#include <cstdio>

#include "src/core/update/install_flow.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 8) {
    std::fprintf(stderr, "usage: update_probe BASE_URL PUBLIC_KEY VERSION FILE URL SHA256 SIGNATURE\n");
    return 2;
  }
  qputenv("UPDATE_PROBE_PID", QByteArray::number(QCoreApplication::applicationPid()));
  auto settings = pellumar::UpdateChecker::builtIn();
  settings.baseUrl = argv[1];
  settings.publicKey = argv[2];
  const pellumar::UpdateInfo offer{argv[3], argv[4], argv[5], argv[6], argv[7]};
  bool exited = false;
  pellumar::InstallFlowView view{
      .confirm = [](const std::string&, const std::string&, const std::string&) { return QtFuture::makeReadyFuture(true); },
      .shown = [] { return true; },
      .openProgress = [] {},
      .progress = [](std::optional<double>) {},
      .closeProgress = [] {},
      .showError = [](const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); },
      .exitApp =
          [&exited](int code) {
            exited = true;
            QCoreApplication::exit(code);
          },
  };
  pellumar::installUpdateFlow(pellumar::UpdateChecker(settings), offer, view).then(&app, [&exited] {
    if (!exited) QCoreApplication::exit(3);
  });
  return app.exec();
}
