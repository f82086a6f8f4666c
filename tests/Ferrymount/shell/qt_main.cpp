// The tests' entry point with a QApplication (offscreen, from the test's environment).
#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  QApplication application(argc, argv);
  QApplication::setApplicationName("Ferrymount");
  QApplication::setOrganizationName("Ferrymount");
  return RUN_ALL_TESTS();
}
