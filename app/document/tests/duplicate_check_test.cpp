// The duplicate check on registers built with the standard schema: the pairs
// found in one pass against a card-by-card walk on a seeded register, the
// whole check with its log against a golden file, and a failed log write.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <new>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "document/duplicate_check.h"
#include "files/failure_points.h"
#include "files/file_ops.h"
#include "files/replacement_file.h"
#include "files/temp_dir.h"
#include "ks_client/errors.h"
#include "ks_client/objects.h"
#include "ks_client/session.h"
#include "ks_client/snapshots.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_interfaces.h"
#include "schema/register_codes.h"
#include "schema/schema.h"

// The heap blocks this program holds (operator new less operator delete):
// what a search keeps as it goes.
static std::atomic<long> g_liveBlocks{0};

void* operator new(std::size_t size) {
  if (void* p = std::malloc(size ? size : 1)) {
    ++g_liveBlocks;
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  if (!p) return;
  --g_liveBlocks;
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
// The forms that do not throw as well: every block this program frees went
// through the same allocator (the sanitizer's own form of these would pair a
// block of its allocator with the free above).
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  void* p = std::malloc(size ? size : 1);
  if (p) ++g_liveBlocks;
  return p;
}
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }

namespace {

using ks_client::Bstr;

struct Person {
  std::string surname, name, patronymic;
  double birth = 0;  // 0: no birth date
  std::string number, institution;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class DuplicatesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { session_ = ks_client::CreateSession().Detach(); }
  static void TearDownTestSuite() { session_->Release(); }

  void SetUp() override {
    KS_CHECK_OK(session_->AddDataset(Bstr(std::string_view("Регистр")), reg_.Put()));
    schema::BuildStandardSchema(reg_.Get(), nullptr, nullptr);
    schema::DefineComputedIndicators(reg_.Get());
    KS_CHECK_OK(reg_->GetMatrix(RegisterCodes::MATRIX_PATIENTS, cards_.Put()));
    dir_ = files::PrivateTempDirectory() + "/dupl-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ::mkdir(dir_.c_str(), 0700);
  }
  void TearDown() override {
    files::failure_points::DisarmAll();
    session_->RemoveDataset(reg_.Get());
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  void SetText(com::LONG index, com::LONG var, const std::string& text) {
    if (text.empty()) return;
    ComPtr<IKSVariable> v;
    KS_CHECK_OK(cards_->GetVariable(var, v.Put()));
    KS_CHECK(v->SetDataByValue(index, ks_client::Text(text)));
  }
  void Add(const Person& p) {
    KS_CHECK_OK(cards_->AddNewRecord());
    const com::LONG n = Count();
    SetText(n, RegisterCodes::PAT_SURNAME, p.surname);
    SetText(n, RegisterCodes::PAT_FIRST_NAME, p.name);
    SetText(n, RegisterCodes::PAT_PATRONYMIC, p.patronymic);
    SetText(n, RegisterCodes::PAT_REGISTER_NUMBER, p.number);
    SetText(n, RegisterCodes::PAT_INSTITUTION_NAME, p.institution);
    if (p.birth != 0) {
      ComPtr<IKSVariable> v;
      KS_CHECK_OK(cards_->GetVariable(RegisterCodes::PAT_BIRTH_DATE, v.Put()));
      KS_CHECK(v->SetData(n, ks_client::Date(p.birth)));
    }
  }
  com::LONG Count() {
    com::LONG n = 0;
    KS_CHECK_OK(cards_->GetRecordsCount(&n));
    return n;
  }
  std::string Text(com::LONG index, com::LONG var) {
    ComPtr<IKSVariable> v;
    KS_CHECK_OK(cards_->GetVariable(var, v.Put()));
    _variant_t value;
    KS_CHECK(v->GetDataByValue(index, &value));
    if (value.vt == VT_EMPTY) return "<empty>";
    if (value.vt == VT_BSTR) return "s:" + ks_client::Utf8(value.bstrVal);
    if (value.vt == VT_DATE) return "d:" + std::to_string(value.date);
    return "vt" + std::to_string(value.vt);
  }

  static IKSSession* session_;
  ComPtr<IKSDataset> reg_;
  ComPtr<IKSMatrix> cards_;
  std::string dir_;
};

IKSSession* DuplicatesTest::session_ = nullptr;

// The pairs by the rule itself: for each card the latest earlier card with
// the same birth date, surname, name and patronymic, cards with none of them
// left out; for each card the first later one with the same number.
std::vector<com::LONG> WalkEqual(DuplicatesTest* t, com::LONG n,
                                 const std::function<std::string(com::LONG, com::LONG)>& text) {
  std::vector<com::LONG> out(n + 1, 0);
  auto key = [&](com::LONG i) { return text(i, 10) + "|" + text(i, 6) + "|" + text(i, 7) + "|" + text(i, 8); };
  const std::string none = "<empty>|<empty>|<empty>|<empty>";
  for (com::LONG i = 2; i <= n; ++i) {
    if (key(i) == none) continue;
    for (com::LONG k = i - 1; k >= 1; --k)
      if (key(k) == key(i)) {
        out[i] = k;
        break;
      }
  }
  (void)t;
  return out;
}

// The log's header and the first pair of the sample, then its second pair.
const char* const kLogOfTheFirstPair =
    "Протокол обнаруженных сдублированных записей\r\n"
    "Номер в регистре - Фамилия - Имя - Отчество - Название учреждения\r\n"
    "01000000000-1 Иванов Иван Ильич ЦРБ Косихинская \r\n"
    "01000000000-3 Иванов Иван Ильич \r\n"
    "\r\n";
const std::string kLogOfTheTwoPairs = std::string(kLogOfTheFirstPair) +
                                      "01000000000-3 Иванов Иван Ильич \r\n"
                                      "01000000000-7 Иванов Иван Ильич ЦРБ \r\n"
                                      "\r\n";

TEST_F(DuplicatesTest, OnePassFindsTheSamePairsAsTheWalk) {
  const char* surnames[] = {"Иванов", "Петров", "Сидоров", ""};
  const char* names[] = {"Иван", "Пётр", ""};
  const char* patronymics[] = {"Ильич", ""};
  const double births[] = {0, 20000, 25000.5};
  const char* numbers[] = {"", "01000000000-1", "01000000000-2", "03000000000-1"};
  for (unsigned seed : {1u, 2u, 3u, 7u, 42u}) {
    SCOPED_TRACE(seed);
    TearDown();
    SetUp();
    std::mt19937 rng(seed);
    auto pick = [&rng](auto& array) { return array[rng() % std::size(array)]; };
    std::vector<Person> people;
    for (int i = 0; i < 80; ++i) {
      Person p{pick(surnames), pick(names), pick(patronymics), pick(births), pick(numbers), ""};
      // Planted: repeats of earlier cards, and cards with no key field.
      if (i > 0 && rng() % 5 == 0) p = people[rng() % people.size()];
      if (rng() % 10 == 0) p = Person{"", "", "", 0, pick(numbers), "ЦРБ"};
      people.push_back(p);
      Add(p);
    }
    const com::LONG n = Count();
    auto text = [this](com::LONG i, com::LONG var) { return Text(i, var); };
    const std::vector<com::LONG> equal = document::FindEqualCards(cards_.Get());
    EXPECT_EQ(equal, WalkEqual(this, n, text));
    for (com::LONG i = 0; i <= n + 1; ++i)
      EXPECT_EQ(document::FindEqualCard(cards_.Get(), i), i >= 1 && i <= n ? equal[i] : 0) << i;

    std::vector<com::LONG> walk(n + 1, 0);
    for (com::LONG j = 1; j < n; ++j)
      for (com::LONG k = j + 1; k <= n; ++k)
        if (Text(j, RegisterCodes::PAT_REGISTER_NUMBER) == Text(k, RegisterCodes::PAT_REGISTER_NUMBER)) {
          walk[j] = k;
          break;
        }
    EXPECT_EQ(document::FindSharedNumbers(cards_.Get()), walk);
  }
}

// The searches keep the cards' keys in a few large blocks, not in a block
// or two per card: what they hold does not grow with the cards, so that it
// is dropped at once when a search ends or the user stops it.
TEST_F(DuplicatesTest, TheSearchesHoldNoBlockPerCard) {
  constexpr int kCards = 3000;
  for (int k = 1; k <= kCards; ++k)
    Add({"Фамилия" + std::to_string(k), "Имя", "Отчество", 20000.0 + k, "01000000000-" + std::to_string(k), ""});
  for (bool numbers : {false, true}) {
    SCOPED_TRACE(numbers ? "numbers" : "duplicates");
    int steps = 0;
    long second = 0, last = 0;
    auto step = [&] {
      if (++steps == 2) second = g_liveBlocks;
      if (steps == kCards) last = g_liveBlocks;
      return true;
    };
    const std::vector<com::LONG> found =
        numbers ? document::FindSharedNumbers(cards_.Get(), step) : document::FindEqualCards(cards_.Get(), step);
    ASSERT_EQ(found.size(), static_cast<std::size_t>(kCards) + 1);
    EXPECT_EQ(std::count(found.begin(), found.end(), 0), kCards + 1);
    EXPECT_GE(steps, kCards);
    // Between the second card and the last, kCards - 2 keys were noted.
    EXPECT_LT(last - second, 64);
  }
}

// Answers the check's questions and notes what it was told. The steps of
// the data server's own operations (phase 3) are counted apart.
class Host : public document::DuplicateCheckHost {
 public:
  bool answer = true;
  int abortAfter = -1;
  int steps = 0;
  int serverSteps = 0;
  std::vector<std::pair<com::LONG, com::LONG>> merged;
  std::vector<unsigned> asked, sharedReported;
  int logFailure = 0;
  std::function<void(int)> onStep;      // before each step, with the steps before it
  int throwAfterMerges = -1;
  bool stopAtTheEnd = false;  // the key comes after the last step

  bool Settle() override { return !(stopAtTheEnd && (phase_ == 1 || phase_ == 4)); }
  bool Step() override {
    if (phase_ == 3) {
      ++serverSteps;
      return true;
    }
    if (onStep) onStep(steps);
    const int before = steps++;
    return abortAfter < 0 || before < abortAfter;
  }
  void BeginPhase(int phase, com::LONG) override { phase_ = phase; }
  bool AskDeleteDuplicates(unsigned count) override {
    asked.push_back(count);
    return answer;
  }
  void MergeCards(com::LONG from, com::LONG into) override {
    if (throwAfterMerges >= 0 && static_cast<int>(merged.size()) == throwAfterMerges)
      throw ks_client::ServerError(E_FAIL);
    merged.emplace_back(from, into);
  }
  void ReportSharedNumbers(unsigned count) override { sharedReported.push_back(count); }
  void ReportLogFailure(const std::string&, int error) override { logFailure = error; }
  void ReportLogNotSafe(const std::string&, int error) override { logNotSafe = error; }
  int logNotSafe = 0;
  std::function<void()> onStopped;  // the check tells its stop
  // What each stop told said of the duplicates: removed or not.
  std::vector<bool> stops;
  void Stopped(bool duplicatesRemoved) override {
    stops.push_back(duplicatesRemoved);
    if (onStopped) onStopped();
  }

 private:
  int phase_ = -1;
};

// The iconv reading of a CP1251 file.
std::string Decode(const std::string& path) {
  std::string out;
  FILE* p = ::popen(("iconv -f CP1251 -t UTF-8 '" + path + "'").c_str(), "r");
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
  EXPECT_EQ(::pclose(p), 0);
  return out;
}


class CheckTest : public DuplicatesTest {
 protected:
  void Sample() {
    // Three cards of one person, a pair sharing a number, two cards without
    // any key field and without a number.
    Add({"Иванов", "Иван", "Ильич", 20000, "01000000000-1", "ЦРБ Косихинская"});
    Add({"Петрова", "Анна", "", 21000, "01000000000-2", ""});
    Add({"Иванов", "Иван", "Ильич", 20000, "01000000000-3", ""});
    Add({"", "", "", 0, "", "ЦРБ"});
    Add({"Сидоров", "Олег", "Юрьевич", 22000, "01000000000-2", "ГБ №1"});
    Add({"", "", "", 0, "", ""});
    Add({"Иванов", "Иван", "Ильич", 20000, "01000000000-7", "ЦРБ"});
  }
  std::string LogPath() { return document::DoublesLogPath(dir_ + "/region.ks"); }
};

TEST_F(CheckTest, LogPathCutsTheSuffix) {
  EXPECT_EQ(document::DoublesLogPath("/reg/region.ks"), "/reg/region_Doubles.log");
  EXPECT_EQ(document::DoublesLogPath("ks"), "_Doubles.log");
}

TEST_F(CheckTest, YesMergesIntoTheLaterTwinDeletesAndLogs) {
  Sample();
  Host host;
  const auto result = document::CheckDuplicates(cards_.Get(), LogPath(), host);
  EXPECT_FALSE(result.aborted);
  EXPECT_EQ(host.asked, std::vector<unsigned>{2});
  EXPECT_EQ(host.merged, (std::vector<std::pair<com::LONG, com::LONG>>{{1, 3}, {3, 7}}));
  EXPECT_EQ(result.deleted, (std::vector<com::LONG>{3, 1}));
  ASSERT_EQ(Count(), 5);
  EXPECT_EQ(Text(5, RegisterCodes::PAT_REGISTER_NUMBER), "s:01000000000-7");  // the last twin stays
  // After the deletion: the two "-2" cards, and the two cards without number.
  EXPECT_EQ(result.sharedNumbers, 2u);
  EXPECT_EQ(host.sharedReported, std::vector<unsigned>{2});
  EXPECT_EQ(host.logFailure, 0);

  const std::string golden = kLogOfTheTwoPairs +
      "Общее количество дублей - 2\r\n"
      "Протокол обнаруженных записей с одинаковыми регистрационными номерами\r\n"
      "Номер в регистре - Фамилия - Имя - Отчество - Название учреждения\r\n"
      "01000000000-2 Петрова Анна \r\n"
      "01000000000-2 Сидоров Олег Юрьевич ГБ №1 \r\n"
      "\r\n"
      " ЦРБ \r\n"
      " \r\n"
      "\r\n";
  EXPECT_EQ(Decode(LogPath()), golden);
}

// The duplicates go in one removal: their yearly records go with them, the
// other cards keep theirs, and the matrix is left as it was otherwise (its
// variables, its contexts and its current combination).
TEST_F(CheckTest, DeletionTakesTheYearlyRecordsAndLeavesTheMatrixAsItWas) {
  Sample();
  ComPtr<IKSVariable> link = ks_client::Variable(cards_.Get(), RegisterCodes::PAT_DYNAMICS);
  ComPtr<IKSMatrix> years;
  KS_CHECK_OK(link->GetVectorMatrix(years.Put()));
  for (com::LONG card = 1; card <= 7; ++card)
    for (int year : {2000, 2010}) {
      ComPtr<IKSRecord> record;
      KS_CHECK_OK(years->CreateRecord(record.Put()));
      KS_CHECK(record->SetData(1, ks_client::Long(year + card)));
      KS_CHECK(link->SetVectorRecord(card, record.Get()));
    }
  ComPtr<IKSContextManager> contexts;
  KS_CHECK_OK(cards_->GetContextManager(contexts.Put()));
  com::LONG petrov = 0;
  KS_CHECK_OK(contexts->AddContext(&petrov, Bstr(std::string_view("Не Петрова")),
                                   Bstr(std::string_view("@5 ^= \"01000000000-2\"")), nullptr));
  KS_CHECK(contexts->AddContextToCurrent(petrov, CMF_INCURRENT_AND, nullptr));
  auto combination = [&] {
    std::vector<std::pair<com::LONG, com::LONG>> out;
    for (const auto& c : ks_client::ListContextsInCurrent(contexts.Get()))
      out.emplace_back(c.code, c.flags & (CMF_INCURRENT_AND | CMF_INCURRENT_OR));
    return out;
  };
  const auto combinationBefore = combination();
  const std::size_t variablesBefore = ks_client::ListVariables(cards_.Get()).size();
  const std::size_t contextsBefore = ks_client::ListContexts(contexts.Get()).size();
  com::LONG inCurrent = 0;
  KS_CHECK(contexts->GetRecordsCountInCurrent(&inCurrent));
  EXPECT_EQ(inCurrent, 5);

  Host host;
  const auto result = document::CheckDuplicates(cards_.Get(), LogPath(), host);
  EXPECT_EQ(result.deleted, (std::vector<com::LONG>{3, 1}));
  ASSERT_EQ(Count(), 5);
  // Cards 2, 4, 5, 6 and 7 are left, each with its own two years.
  const com::LONG left[] = {2, 4, 5, 6, 7};
  EXPECT_EQ(ks_client::RecordCount(years.Get()), 10);
  ComPtr<IKSVariable> year = ks_client::Variable(years.Get(), RegisterCodes::DYN_YEAR);
  // The yearly records' link back to their cards follows the cards.
  ComPtr<IKSVariable> back;
  KS_CHECK_OK(years->GetBackLinkVariable(back.Put()));
  ASSERT_TRUE(back);
  for (com::LONG i = 1; i <= 5; ++i) {
    _variant_t cell;
    KS_CHECK(link->GetData(i, &cell));
    std::vector<com::LONG> found;
    for (double r : ks_client::Numbers(cell)) {
      _variant_t y, card;
      KS_CHECK(year->GetData(static_cast<com::LONG>(r), &y));
      found.push_back(y.lVal);
      KS_CHECK(back->GetData(static_cast<com::LONG>(r), &card));
      EXPECT_EQ(card.vt, VT_I4);
      EXPECT_EQ(card.lVal, i);
    }
    EXPECT_EQ(found, (std::vector<com::LONG>{2000 + left[i - 1], 2010 + left[i - 1]})) << i;
  }
  EXPECT_EQ(combination(), combinationBefore);
  EXPECT_EQ(ks_client::ListVariables(cards_.Get()).size(), variablesBefore);
  EXPECT_EQ(ks_client::ListContexts(contexts.Get()).size(), contextsBefore);
  KS_CHECK(contexts->GetRecordsCountInCurrent(&inCurrent));
  EXPECT_EQ(inCurrent, 3);  // the two "-2" cards stay outside
}

TEST_F(CheckTest, NoKeepsEveryCardAndStillLogs) {
  Sample();
  Host host;
  host.answer = false;
  const auto result = document::CheckDuplicates(cards_.Get(), LogPath(), host);
  EXPECT_TRUE(host.merged.empty());
  EXPECT_TRUE(result.deleted.empty());
  EXPECT_EQ(Count(), 7);
  const std::string log = Decode(LogPath());
  EXPECT_EQ(log.find("Общее количество"), std::string::npos);
  EXPECT_NE(log.find("\r\n\r\n\r\nПротокол обнаруженных записей с одинаковыми"), std::string::npos);
}

// The folder's flush fails after the log was renamed into place: the log
// is written and told so, apart from a failure (nothing was lost).
TEST_F(CheckTest, ALogPutInPlaceIsToldWrittenWhenTheFolderFlushFails) {
  Sample();
  Host host;
  host.answer = false;
  files::failure_points::Arm("replace.after-rename");
  const auto result = document::CheckDuplicates(cards_.Get(), LogPath(), host);
  files::failure_points::DisarmAll();
  EXPECT_FALSE(result.aborted);
  EXPECT_EQ(result.logError, 0);
  EXPECT_EQ(host.logFailure, 0);
  EXPECT_EQ(host.logNotSafe, EIO);
  EXPECT_NE(Decode(LogPath()).find("Протокол обнаруженных сдублированных записей"), std::string::npos);
  EXPECT_EQ(host.sharedReported, std::vector<unsigned>{2});
}

// The log is a file of the user beside the register: a new one gets the
// umask's mode, a log written before keeps its own, and a log that is a
// link to a file elsewhere is written through it.
TEST_F(CheckTest, TheLogGetsTheUsersModeAndIsWrittenThroughALink) {
  Sample();
  auto modeOf = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  };
  const mode_t mask = ::umask(022);
  Host host;
  document::CheckDuplicates(cards_.Get(), LogPath(), host);
  EXPECT_EQ(modeOf(LogPath()), 0644u);
  ::chmod(LogPath().c_str(), 0640);
  document::CheckDuplicates(cards_.Get(), LogPath(), host);
  EXPECT_EQ(modeOf(LogPath()), 0640u);
  // Through a link: the link stays, the file it names holds the new log.
  const std::string elsewhere = dir_ + "/logs.txt";
  ASSERT_EQ(::rename(LogPath().c_str(), elsewhere.c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), LogPath().c_str()), 0);
  ::truncate(elsewhere.c_str(), 0);
  document::CheckDuplicates(cards_.Get(), LogPath(), host);
  struct stat link {};
  ASSERT_EQ(::lstat(LogPath().c_str(), &link), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode));
  EXPECT_NE(Decode(elsewhere).find("Протокол обнаруженных"), std::string::npos);
  EXPECT_EQ(modeOf(elsewhere), 0640u);
  ::umask(mask);
}

TEST_F(CheckTest, NothingFoundWritesNoLog) {
  Add({"Иванов", "Иван", "Ильич", 20000, "01000000000-1", ""});
  Add({"Иванов", "Иван", "Ильич", 20001, "01000000000-2", ""});
  Add({"", "", "", 0, "01000000000-3", ""});
  Add({"", "", "", 0, "01000000000-4", ""});
  Host host;
  const auto result = document::CheckDuplicates(cards_.Get(), LogPath(), host);
  EXPECT_TRUE(host.asked.empty());
  EXPECT_EQ(result.sharedNumbers, 0u);
  EXPECT_NE(::access(LogPath().c_str(), F_OK), 0);
}

TEST_F(CheckTest, AFailedWriteIsReportedAndTheOldLogStays) {
  Sample();
  {
    std::ofstream old(LogPath(), std::ios::binary);
    old << "old log";
  }
  files::failure_points::Arm("replace.before-rename");
  Host host;
  const auto result = document::CheckDuplicates(cards_.Get(), LogPath(), host);
  EXPECT_NE(result.logError, 0);
  EXPECT_EQ(host.logFailure, result.logError);
  EXPECT_EQ(ReadFile(LogPath()), "old log");
  // No temporary file is left beside it.
  int entries = 0;
  FILE* p = ::popen(("ls -A '" + dir_ + "' | wc -l").c_str(), "r");
  ASSERT_EQ(std::fscanf(p, "%d", &entries), 1);
  ::pclose(p);
  EXPECT_EQ(entries, 1);
}

TEST_F(CheckTest, StopDuringTheFirstPhaseLeavesEverything) {
  Sample();
  Host host;
  host.abortAfter = 3;
  const auto result = document::CheckDuplicates(cards_.Get(), LogPath(), host);
  EXPECT_TRUE(result.aborted);
  EXPECT_TRUE(host.asked.empty());
  EXPECT_EQ(Count(), 7);
  EXPECT_NE(::access(LogPath().c_str(), F_OK), 0);
}

// A stop during the fold comes between two pairs: the pairs before are
// folded, the rest untouched, no card is removed, and the log of the pairs,
// stopped half way, is not written.
TEST_F(CheckTest, StopDuringTheFoldKeepsEveryCard) {
  Sample();
  Host host;
  host.abortAfter = 7 + 1;  // the seven cards of the search, then one pair
  const auto result = document::CheckDuplicates(cards_.Get(), LogPath(), host);
  EXPECT_TRUE(result.aborted);
  EXPECT_EQ(host.asked, std::vector<unsigned>{2});
  EXPECT_EQ(host.merged, (std::vector<std::pair<com::LONG, com::LONG>>{{1, 3}}));
  EXPECT_TRUE(result.deleted.empty());
  EXPECT_EQ(Count(), 7);
  EXPECT_EQ(result.sharedNumbers, 0u);
  EXPECT_EQ(result.logError, 0);
  EXPECT_FALSE(files::Exists(LogPath()));
}

// Answered No, the pairs are only logged, a step each: a stop between two
// of them keeps every card as it was and writes no log.
TEST_F(CheckTest, StopWhileThePairsAreLoggedKeepsEveryCard) {
  Sample();
  Host host;
  host.answer = false;
  host.abortAfter = 7 + 1;  // the seven cards of the search, then one pair
  const auto result = document::CheckDuplicates(cards_.Get(), LogPath(), host);
  EXPECT_TRUE(result.aborted);
  EXPECT_EQ(host.asked, std::vector<unsigned>{2});
  EXPECT_TRUE(host.merged.empty());
  EXPECT_TRUE(result.deleted.empty());
  EXPECT_EQ(Count(), 7);
  EXPECT_EQ(Text(3, RegisterCodes::PAT_REGISTER_NUMBER), "s:01000000000-3");
  EXPECT_EQ(result.sharedNumbers, 0u);
  EXPECT_TRUE(host.sharedReported.empty());
  EXPECT_EQ(result.logError, 0);
  EXPECT_FALSE(files::Exists(LogPath()));
}

// The cards sharing a number are logged a step each: a stop after the first
// of the sample's two writes the log of the duplicate cards, whole, and
// nothing of the cards sharing a number; nothing is reported.
TEST_F(CheckTest, StopWhileTheSharedNumbersAreLoggedWritesTheDuplicatesAlone) {
  Sample();
  Host host;
  host.answer = false;
  // The seven cards of the search, the two pairs, the seven cards of the
  // numbers, then one card sharing its number.
  host.abortAfter = 7 + 2 + 7 + 1;
  const auto result = document::CheckDuplicates(cards_.Get(), LogPath(), host);
  EXPECT_TRUE(result.aborted);
  EXPECT_EQ(host.steps, 7 + 2 + 7 + 2);
  EXPECT_TRUE(host.sharedReported.empty());
  EXPECT_EQ(Count(), 7);
  EXPECT_EQ(Decode(LogPath()), kLogOfTheTwoPairs);
}

// A key that came after the numbers' last step still stops the check: the
// duplicate cards are logged, the cards sharing a number neither logged nor
// reported.
TEST_F(CheckTest, AStopAfterTheLastStepWritesTheDuplicatesAlone) {
  Sample();
  Host host;
  host.answer = false;
  host.stopAtTheEnd = true;
  const auto result = document::CheckDuplicates(cards_.Get(), LogPath(), host);
  EXPECT_TRUE(result.aborted);
  EXPECT_EQ(result.sharedNumbers, 0u);
  EXPECT_TRUE(host.sharedReported.empty());
  EXPECT_EQ(Count(), 7);
  EXPECT_EQ(Decode(LogPath()), kLogOfTheTwoPairs);
}

// What a stop tells of the duplicates matches what it left, wherever it
// comes: nothing is told of a stop in the search (its caller tells it);
// "not removed" before and during the fold, and whenever the user answered
// No; "removed" once the duplicates went (in the numbers' phases after
// them).
TEST_F(CheckTest, AStopTellsWhetherTheDuplicatesWereRemoved) {
  struct Case {
    const char* where;
    bool answer;
    int abortAfter;  // -1: the key after the last step
    std::vector<bool> told;
    com::LONG cards;
  };
  // The sample: seven cards searched, two pairs, then five cards left (or
  // seven, answered No) searched for their numbers, two sharing one.
  const Case cases[] = {
      {"the search", true, 3, {}, 7},
      {"the fold", true, 7 + 1, {false}, 7},
      {"the pairs logged", false, 7 + 1, {false}, 7},
      {"the numbers, answered No", false, 7 + 2 + 1, {false}, 7},
      {"the numbers after the removal", true, 7 + 2 + 1, {true}, 5},
      {"the shared numbers after the removal", true, 7 + 2 + 5 + 1, {true}, 5},
      {"after the last step, removed", true, -1, {true}, 5},
  };
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    if (!first) {
      TearDown();
      SetUp();
    }
    first = false;
    Sample();
    Host host;
    host.answer = c.answer;
    host.abortAfter = c.abortAfter;
    host.stopAtTheEnd = c.abortAfter < 0;
    const auto result = document::CheckDuplicates(cards_.Get(), LogPath(), host);
    EXPECT_TRUE(result.aborted);
    EXPECT_EQ(host.stops, c.told);
    EXPECT_EQ(Count(), c.cards);
    EXPECT_EQ(result.deleted.empty(), c.cards == 7);
  }
}

// Without duplicates, a stop before the first card sharing a number is
// logged leaves nothing to log: no log is written and no failure is told.
TEST_F(CheckTest, StopBeforeAnythingIsLoggedWritesNoLog) {
  Add({"Петрова", "Анна", "", 21000, "01000000000-2", ""});
  Add({"Сидоров", "Олег", "Юрьевич", 22000, "01000000000-2", "ГБ №1"});
  Host host;
  // The two cards of the search, the two of the numbers, then the stop.
  host.abortAfter = 2 + 2;
  const auto result = document::CheckDuplicates(cards_.Get(), LogPath(), host);
  EXPECT_TRUE(result.aborted);
  EXPECT_EQ(result.logError, 0);
  EXPECT_EQ(host.logFailure, 0);
  EXPECT_TRUE(host.sharedReported.empty());
  EXPECT_FALSE(files::Exists(LogPath()));
  EXPECT_EQ(Count(), 2);
}

// A register whose log is far longer than what the check gathers before it
// writes: each of kPeople people entered twice, the second entries after
// all the first ones, every card with a number of its own and a long
// institution name.
class LongLogTest : public CheckTest {
 protected:
  static constexpr int kPeople = 2500;

  void SetUp() override {
    CheckTest::SetUp();
    for (int copy = 0; copy < 2; ++copy)
      for (int k = 1; k <= kPeople; ++k) Add(PersonOf(k, copy));
  }
  static Person PersonOf(int k, int copy) {
    return {"Фамилия" + std::to_string(k), "Имя", "Отчество", 20000.0 + k,
            "0100000000" + std::to_string(copy) + "-" + std::to_string(k),
            "Краевая клиническая больница № " + std::to_string(k) + " отделение эндокринологии"};
  }
  static std::string LineOf(const Person& p) {
    return p.number + " " + p.surname + " " + p.name + " " + p.patronymic + " " + p.institution + " ";
  }
  // The log of the first `pairs` pairs.
  static std::string LogOf(int pairs) {
    std::string log =
        "Протокол обнаруженных сдублированных записей\r\n"
        "Номер в регистре - Фамилия - Имя - Отчество - Название учреждения\r\n";
    for (int k = 1; k <= pairs; ++k) log += LineOf(PersonOf(k, 0)) + "\r\n" + LineOf(PersonOf(k, 1)) + "\r\n\r\n";
    return log;
  }
  // The names in the log's folder.
  std::vector<std::string> Files() {
    std::vector<std::string> out;
    FILE* p = ::popen(("ls -A '" + dir_ + "'").c_str(), "r");
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
      std::string name(line);
      if (!name.empty() && name.back() == '\n') name.pop_back();
      out.push_back(name);
    }
    ::pclose(p);
    return out;
  }
  void OldLog() {
    std::ofstream old(LogPath(), std::ios::binary);
    old << "old log";
  }
};

// The log goes to a new file beside the old one while the pairs go, the old
// log kept until the end; a whole check puts the new log in its place, a
// check stopped while its pairs are logged leaves the old log byte for byte,
// and neither leaves anything beside it.
TEST_F(LongLogTest, AStoppedCheckKeepsTheOldLogAndAWholeOneReplacesIt) {
  ASSERT_GT(LogOf(kPeople).size(), 3u * 256 * 1024);
  for (int pairs : {1, 1900, kPeople}) {
    SCOPED_TRACE(pairs);
    OldLog();
    Host host;
    host.answer = false;
    if (pairs < kPeople) host.abortAfter = 2 * kPeople + pairs;
    bool oldLogKept = true;
    std::size_t writtenBy1800 = 0;  // in the new file, when 1,800 pairs went
    host.onStep = [&](int steps) {
      // Until the log is put in place, after the shared numbers' search.
      if (steps >= 2 * kPeople && steps < 5 * kPeople) oldLogKept = oldLogKept && ReadFile(LogPath()) == "old log";
      if (steps == 2 * kPeople + 1800)
        for (const std::string& name : Files())
          if (name != "region_Doubles.log") writtenBy1800 = ReadFile(dir_ + "/" + name).size();
    };
    const auto result = document::CheckDuplicates(cards_.Get(), LogPath(), host);
    EXPECT_EQ(result.aborted, pairs < kPeople);
    EXPECT_EQ(result.logError, 0);
    EXPECT_EQ(result.sharedNumbers, 0u);
    EXPECT_EQ(Count(), 2 * kPeople);
    EXPECT_TRUE(oldLogKept);
    if (pairs > 1800) {
      // Most of the first 1,800 pairs were written by then, not kept for
      // the end (their UTF-8 text is under twice their bytes in the log).
      EXPECT_GT(writtenBy1800, LogOf(1800).size() / 4);
      EXPECT_LE(writtenBy1800, LogOf(1800).size());
    }
    if (pairs < kPeople)
      EXPECT_EQ(ReadFile(LogPath()), "old log");
    else
      EXPECT_EQ(Decode(LogPath()), LogOf(pairs));
    EXPECT_EQ(Files(), std::vector<std::string>{"region_Doubles.log"});
  }
}

// The disk is slow to take the whole log (held in its flush): the check
// still steps and reads the stop, which it tells at once; it leaves the old
// log byte for byte and, once the flush returns, nothing beside it by the
// time it returns, and nothing reported.
TEST_F(LongLogTest, AStopWhileTheLogIsFlushedKeepsTheOldLog) {
  OldLog();
  Host host;
  host.answer = false;
  std::atomic<bool> flushing{false};
  std::promise<void> flushReturns;
  std::shared_future<void> returned = flushReturns.get_future().share();
  files::BackgroundCommit::SetBeforeFlush([&] {
    flushing = true;
    returned.wait();
  });
  host.onStep = [&](int steps) {
    if (flushing && host.abortAfter < 0) host.abortAfter = steps;
  };
  // The stop is told while the flush is still held. The check waits for
  // the flush to end before it returns, so the disk answers once the stop
  // is told, or after half a minute so that a stop never told fails the
  // test instead of hanging it.
  bool told = false, heldWhenTold = false;
  std::promise<void> stopTold;
  std::thread disk([&flushReturns, toldSignal = stopTold.get_future()] {
    toldSignal.wait_for(std::chrono::seconds(30));
    flushReturns.set_value();
  });
  host.onStopped = [&] {
    if (told) return;
    told = true;
    heldWhenTold = returned.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
    stopTold.set_value();
  };
  const auto result = document::CheckDuplicates(cards_.Get(), LogPath(), host);
  const std::vector<std::string> beside = Files();
  if (!told) stopTold.set_value();  // the disk need not wait out its half minute
  disk.join();
  files::BackgroundCommit::WaitForAll();
  files::BackgroundCommit::SetBeforeFlush({});
  EXPECT_TRUE(told);
  EXPECT_TRUE(heldWhenTold) << "the stop was told only once the flush had returned";
  EXPECT_EQ(beside, std::vector<std::string>{"region_Doubles.log"});
  EXPECT_TRUE(flushing);
  EXPECT_TRUE(result.aborted);
  EXPECT_EQ(result.logError, 0);
  EXPECT_EQ(host.logFailure, 0);
  EXPECT_TRUE(host.sharedReported.empty());
  EXPECT_EQ(ReadFile(LogPath()), "old log");
  EXPECT_EQ(Files(), std::vector<std::string>{"region_Doubles.log"});
}

// Stopped while a long list of cards sharing a number is logged, after a
// part of that list went to the new file: the log holds the duplicate
// cards, whole, and nothing of the list.
TEST_F(LongLogTest, AStopInALongListOfSharedNumbersWritesTheDuplicatesAlone) {
  constexpr int kSharing = 3000;
  for (int copy = 0; copy < 2; ++copy)
    for (int k = 1; k <= kSharing; ++k)
      Add({"Однофамилец" + std::to_string(k), "Имя", "Отчество", 40000.0 + 2 * k + copy,
           "02000000000-" + std::to_string(k), "Городская больница № " + std::to_string(k) + " отделение эндокринологии"});
  OldLog();
  Host host;
  host.answer = false;
  const int cards = 2 * kPeople + 2 * kSharing;
  // The search, the pairs, the numbers, then 2,500 cards sharing theirs
  // (more than one part of the file).
  host.abortAfter = cards + kPeople + cards + 2500;
  const auto result = document::CheckDuplicates(cards_.Get(), LogPath(), host);
  EXPECT_TRUE(result.aborted);
  EXPECT_EQ(result.logError, 0);
  EXPECT_TRUE(host.sharedReported.empty());
  EXPECT_EQ(Decode(LogPath()), LogOf(kPeople));
  EXPECT_EQ(Files(), std::vector<std::string>{"region_Doubles.log"});
}

// A fold that fails half way (a merge throws) writes no log: the old one
// stays and the new file beside it goes.
TEST_F(LongLogTest, AFoldThatFailsHalfWayLeavesTheOldLog) {
  OldLog();
  Host host;
  host.throwAfterMerges = 1900;
  EXPECT_THROW(document::CheckDuplicates(cards_.Get(), LogPath(), host), ks_client::ServerError);
  EXPECT_EQ(host.merged.size(), 1900u);
  EXPECT_EQ(Count(), 2 * kPeople);
  EXPECT_EQ(ReadFile(LogPath()), "old log");
  EXPECT_EQ(Files(), std::vector<std::string>{"region_Doubles.log"});
}

}  // namespace
