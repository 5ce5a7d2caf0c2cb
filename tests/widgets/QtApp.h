#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <memory>

namespace kiv::test {

// One application object for all window tests of the executable.
class TQtEnvironment : public testing::Environment {
 public:
  void SetUp() override { App = std::make_unique<QApplication>(Argc, Argv); }
  void TearDown() override { App.reset(); }

 private:
  int Argc = 1;
  char Name[16] = "widget_tests";
  char* Argv[2] = {Name, nullptr};
  std::unique_ptr<QApplication> App;
};

inline testing::Environment* const QtEnvironment =
    testing::AddGlobalTestEnvironment(new TQtEnvironment);

}  // namespace kiv::test
