#include <gtest/gtest.h>

#include <QApplication>

namespace {

QtMessageHandler previousHandler = nullptr;

// The offscreen platform reports every window call it leaves out; those say nothing about the
// code under test and would bury real warnings.
void QuietOffscreen(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (message.startsWith(QStringLiteral("This plugin does not support"))) return;
  previousHandler(type, context, message);
}

}  // namespace

// The window tests need one QApplication for the whole run; without a display they use the
// offscreen platform, also when the test list is collected outside ctest's environment.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  previousHandler = qInstallMessageHandler(QuietOffscreen);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
