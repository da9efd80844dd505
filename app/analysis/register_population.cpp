/*
 * Connects the standard reports to the open document by handing its dataset and population record
 * to the functions that check, name and look up a population table.
 */
#include "analysis/register_population.h"

#include "analysis/population.h"
#include "analysis/user_statistics.h"
#include "document/app_context.h"
#include "document/register_document.h"
#include "ks_client/errors.h"

namespace analysis {

bool RegisterPopulationData::checkPopulationData(QString* message) {
  if (!app_.document || !app_.document->dataset()) return true;
  return CheckPopulationData(*app_.document, app_.document->populationRecord(), message);
}

QString RegisterPopulationData::populationName() {
  if (!app_.document || !app_.document->dataset()) return {};
  return GetPopulationName(*app_.document);
}

namespace {

// Owns the connection, which therefore lasts exactly as long as the binding that the caller holds.
class Binding final : public UserStatisticsBinding {
 public:
  Binding(IKSReport* report, int type, PopulationLookup population)
      : connection_(report, type, std::move(population)) {}
  HRESULT failure() const override { return S_OK; }

 private:
  UserStatisticsConnection connection_;
};

}  // namespace

std::unique_ptr<UserStatisticsBinding> RegisterUserStatistics::bind(IKSReport* report, int type) {
  if (!app_.document) return nullptr;
  try {
    // A ServerError raised while the lookup or the connection is set up becomes a null binding,
    // the same answer as for no document.
    return std::make_unique<Binding>(report, type, PopulationOf(*app_.document));
  } catch (const ks_client::ServerError&) {
    return nullptr;
  }
}

}  // namespace analysis
