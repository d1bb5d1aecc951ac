// The app's test binaries run their tests with a Qt application object, so
// that futures can continue on an event loop and the secret store's calls
// complete.
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
