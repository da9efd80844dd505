// The population data and the user statistics of the standard reports over
// the open register: the demographic table in use of the document.
#pragma once

#include "analysis/std_report.h"

namespace shell {
class RegisterDocument;
struct AppContext;
}  // namespace shell

namespace analysis {

// Reads the document of the context at each call, so it follows a register
// opened or closed while the reports form lives.
class RegisterPopulationData final : public PopulationData {
 public:
  explicit RegisterPopulationData(shell::AppContext& app) : app_(app) {}
  // No register: complete, so that nothing is asked.
  bool checkPopulationData(QString* message) override;
  QString populationName() override;

 private:
  shell::AppContext& app_;
};

// Advises the sink of user statistics with the population of the table in
// use. A failure of the sink comes back as the result of GetHTMLReport.
class RegisterUserStatistics final : public UserStatistics {
 public:
  explicit RegisterUserStatistics(shell::AppContext& app) : app_(app) {}
  std::unique_ptr<UserStatisticsBinding> bind(IKSReport* report, int type) override;

 private:
  shell::AppContext& app_;
};

}  // namespace analysis
