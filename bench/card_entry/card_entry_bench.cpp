// Stores new surnames into a card of the standard register whose surname
// dictionary already holds 20,000 values (codes 100 to 20,099), the way a
// sheet of the card view stores a typed surname: one walk of the dictionary
// for the first free code from 100, one AddValue, the cell. Target: under
// 50 ms per new surname.
//   card_entry_bench [values]
#include <QCoreApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>
#include <string>

#include "card_entry/card_controller.h"
#include "card_entry/card_sheet.h"
#include "com/unknown.h"
#include "ks_client/session.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_dataset.h"
#include "ks_interfaces/ks_matrix.h"
#include "ks_interfaces/ks_session.h"
#include "ks_interfaces/ks_variable.h"
#include "schema/schema.h"
#include "toolkit/prompt_service.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int values = argc > 1 ? std::atoi(argv[1]) : 20000;
  ComPtr<IKSSession> session = ks_client::CreateSession(TESSEL_PATH);
  ComPtr<IKSDataset> dataset;
  session->AddDataset(nullptr, dataset.Put());
  schema::BuildStandardSchema(dataset.Get(), nullptr, nullptr);
  ComPtr<IKSMatrix> cards;
  dataset->GetMatrix(1, cards.Put());
  ComPtr<IKSVariable> surname;
  cards->GetVariable(6, surname.Put());
  for (int i = 0; i < values; ++i) {
    com::LONG code = 100 + i;
    surname->AddValue(ks_client::Text("Фамилия" + std::to_string(i)), &code);
  }
  cards->AddNewRecord();

  toolkit::ScriptedPrompt prompt;
  card_entry::CardHost host;
  host.dataset = [&]() -> IKSDataset* { return dataset.Get(); };
  card_entry::CardController controller(prompt, host);
  controller.buildSheets(true, false);
  card_entry::CardSheet& sheet = controller.sheet(0);
  const int row = sheet.rowOfVariable(6);

  std::printf("surname dictionary of %d values\n", values);
  double worst = 0, total = 0;
  const int runs = 50;
  for (int i = 0; i < runs; ++i) {
    QElapsedTimer t;
    t.start();
    const bool stored = sheet.store(row, QStringLiteral("Новая%1").arg(i));
    const double ms = t.nsecsElapsed() / 1e6;
    if (!stored) {
      std::printf("store %d failed\n", i);
      return 1;
    }
    worst = std::max(worst, ms);
    total += ms;
  }
  com::LONG count = 0;
  surname->GetValuesCount(&count);
  std::printf("new surname: %.2f ms on average, %.2f ms at worst (target: under 50 ms); %ld values now\n", total / runs,
              worst, static_cast<long>(count));
  session->RemoveDataset(dataset.Get());
  return 0;
}
