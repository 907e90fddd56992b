// The main of the adapters' GoogleTest programs: a QCoreApplication first where Qt is built, since
// a Qt loop's objects need one in the process.
#include <gtest/gtest.h>

#if QEL_TEST_HAVE_QT
#include <QCoreApplication>
#endif

int main(int argc, char** argv) {
#if QEL_TEST_HAVE_QT
  QCoreApplication application(argc, argv);
#endif
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
