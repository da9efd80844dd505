// The user statistics of report cells: rates per 100,000 population, the
// yearly need of insulin, of tablets and of self-control means.
//
// The data server computes the ordinary statistics of a cell itself and
// leaves STAT_USER1 and STAT_USER2 to its client: while it writes a report
// as HTML (IKSReport::GetHTMLReport) it fires _IKSReportEvents::UserStatistic
// for every cell that shows them. UserStatisticsSink receives that event and
// writes the values of its type into the cell:
//
//   type 1 (USER_STAT_RATE)               STAT_USER1 = count / population
//        x 100, the population (thousands) of the table in use chosen by
//        the cell's keys of the age groups (2.18, 2.19, 2.20) and sex (1.9);
//   type 2 (USER_STAT_INSULIN_THOUSANDS)  thousands of vials or pens a year
//        by the packing key of the cell's variable 2;
//   type 5 (USER_STAT_INSULIN_PACKS)      vials or packs of five cartridges
//        a year by the packing key of variable 3;
//   type 3 (USER_STAT_TABLETS)            thousands of packs of tablets a
//        year by the pack-size key of variable 2 (other sizes: 60);
//   type 4 (USER_STAT_SELF_CONTROL)       STAT_USER2 = count x 4 HbA1
//        determinations, STAT_USER1 packs of test strips by the diabetes
//        type key of variable 1.
//
// The needs are count x mean daily dose x 365, times the packing factor,
// raised to the next multiple of 0.001 (CeilToThousandths), in this order.
//
// Use: one sink per report, advised around GetHTMLReport:
//   UserStatisticsConnection stats(report, USER_STAT_RATE, PopulationOf(doc));
//   HRESULT hr = report->GetHTMLReport(&html);
// A failure inside a handler (a key that is no number ...) raises
// _com_error from Invoke; GetHTMLReport then returns that code.
//
// Single-threaded: events arrive on the UI thread inside GetHTMLReport.
#pragma once

#include <atomic>
#include <functional>

#include "com/dispatch.h"
#include "com/unknown.h"
#include "ks_interfaces/ks_fwd.h"

namespace shell {
class RegisterDocument;
}  // namespace shell

namespace analysis {

enum UserStatisticsType : int {
  USER_STAT_NONE = 0,
  USER_STAT_RATE = 1,
  USER_STAT_INSULIN_THOUSANDS = 2,
  USER_STAT_TABLETS = 3,
  USER_STAT_SELF_CONTROL = 4,
  USER_STAT_INSULIN_PACKS = 5,
};

// The population in thousands of the table in use for (group, age class,
// sex), as GetPopulation of population.h answers.
using PopulationLookup = std::function<double(int group, int ageClass, int sex)>;
// The lookup over the document's table in use (read at each call).
PopulationLookup PopulationOf(const shell::RegisterDocument& document);

// x raised to the next multiple of 0.001: the integer part of x * 1000 when
// it has no fraction, else one step further from zero, times 0.001.
double CeilToThousandths(double x);

// The handlers, one per type; each reads the cell and writes its user
// statistics. They raise _com_error when a key cannot be read as a number.
void RatePer100000(IKSReportsCell* cell, const PopulationLookup& population);
void InsulinNeedThousands(IKSReportsCell* cell);
void InsulinNeedPacks(IKSReportsCell* cell);
void TabletNeedThousands(IKSReportsCell* cell);
void SelfControlNeed(IKSReportsCell* cell);

// The receiver of _IKSReportEvents. It answers QueryInterface for IUnknown
// and DIID__IKSReportEvents only and starts with no reference: the
// connection point's Advise takes the first one and Unadvise deletes it.
// Invoke: a sink of type 0 (or less), or an event other than
// UserStatistic, does nothing and answers S_OK; otherwise the argument's
// cell is given to the handler of the type. A missing argument, one that
// holds no IKSReportsCell and the failures of the handler raise _com_error.
class UserStatisticsSink final : public IDispatch {
 public:
  UserStatisticsSink() = default;
  void SetType(int type) { type_ = type; }
  int Type() const { return type_; }
  void SetPopulation(PopulationLookup population) { population_ = std::move(population); }

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  com::ULONG AddRef() override { return ++refs_; }
  com::ULONG Release() override;
  HRESULT Invoke(com::DISPID dispIdMember, const DISPPARAMS* pDispParams, VARIANT* pVarResult) override;

 private:
  ~UserStatisticsSink() = default;  // only Release deletes

  std::atomic<com::ULONG> refs_{0};
  int type_ = USER_STAT_NONE;
  PopulationLookup population_;
};

// A sink of one type advised on one report for the lifetime of this object;
// unadvised (and so deleted) by the destructor. Throws ks_client::ServerError
// when the report has no connection point for the event or refuses the sink.
class UserStatisticsConnection {
 public:
  UserStatisticsConnection(IKSReport* report, int type, PopulationLookup population = {});
  ~UserStatisticsConnection();
  UserStatisticsConnection(const UserStatisticsConnection&) = delete;
  UserStatisticsConnection& operator=(const UserStatisticsConnection&) = delete;

 private:
  ComPtr<IConnectionPoint> point_;
  com::DWORD cookie_ = 0;
};

}  // namespace analysis
