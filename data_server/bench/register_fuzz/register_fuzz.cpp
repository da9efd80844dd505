// libFuzzer target for the register layer: a ".ks" register from anywhere,
// loaded by the data server. Built by build.sh (clang, address and
// undefined-behaviour sanitizers), not by the project build, never run by CI.
//
// An input is a register file: the streams of a register packed into a
// compound file by our storage layer. The mutator below keeps it one: it
// opens the file with the storage layer and changes one stream at a time
// (bytes mutated by libFuzzer, an I4 set to a count that matters, a stream
// removed or replaced by another's bytes), so that the container stays
// valid and the mutations reach the register's own layouts.
//
// Each input is loaded into a dataset that already holds a register (a
// small one built here at start-up, with every kind of variable, a vector
// matrix with a back link, a computed variable, a context, a partition and
// a property):
//   - a failed load must leave that dataset as it was: the same content and
//     the client's matrix enumeration where it stood;
//   - a register that loads is walked (every cell of every variable, the
//     dictionaries, contexts joined to the current combination, partitions,
//     report templates, computed variables), edited (a record appended and
//     filled, the first record removed, a description changed), saved, and
//     loaded again into a second dataset, whose content must equal the
//     first's (computed values excepted: they are recomputed);
//   - then the dataset takes its first register back.
// A crash, a sanitizer report, a hang, or a trap from one of these checks
// is a finding. Counts of outcomes are printed when the process ends.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "com/bstr.h"
#include "com/safearray.h"
#include "com/variant.h"
#include "ks_interfaces/ks_interfaces.h"
#include "session/session.h"
#include "storage/storage.h"
#include "text/text.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace {

constexpr DWORD kRwEx = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;

struct Stats {
  std::map<std::string, long> counts;
  ~Stats() {
    std::string line = "register_fuzz:";
    for (auto& [k, v] : counts) line += " " + k + "=" + std::to_string(v);
    std::fprintf(stderr, "%s\n", line.c_str());
    // With REGISTER_FUZZ_STATS=<file>, every process (each job of -fork)
    // appends its line there.
    if (const char* path = std::getenv("REGISTER_FUZZ_STATS"); path && *path) {
      if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
      }
    }
  }
};
Stats g_stats;
void Count(const std::string& what) { ++g_stats.counts[what]; }

std::string Hex(HRESULT hr) {
  char b[16];
  std::snprintf(b, sizeof b, "%08x", static_cast<unsigned>(hr));
  return b;
}

// A BSTR argument made from UTF-8, alive until the end of the full
// expression.
struct U {
  explicit U(const std::string& utf8) : b(_bstr_t::FromUtf8(utf8)) {}
  operator BSTR() const { return b.GetBSTR(); }  // NOLINT
  _bstr_t b;
};

std::string Text(const VARIANT& v) {
  if (v.vt == VT_EMPTY) return "-";
  if (v.vt == VT_ARRAY) {
    std::string s = "[";
    for (LONG i = 0; i < static_cast<LONG>(SafeArrayCount(v.parray)); ++i) {
      _variant_t e;
      SafeArrayGetElement(v.parray, &i, &e);
      s += (i ? " " : "") + Text(e);
    }
    return s + "]";
  }
  _variant_t t;
  if (FAILED(VariantChangeType(&t, &v, 0, VT_BSTR))) return "?" + std::to_string(v.vt);
  return std::to_string(v.vt) + ":" + text::Utf16ToUtf8(BstrView(t.bstrVal));
}

std::string Str(BSTR b) { return b ? text::Utf16ToUtf8(BstrView(b)) : "<null>"; }

void WriteFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// --- The content of a dataset, as text ---------------------------------------------

// `computed`: whether the values of computed variables are part of it.
std::string Content(IKSDataset* d, bool computed) {
  std::string out;
  _bstr_t name;
  d->GetName(name.GetAddress());
  out += "dataset " + Str(name.GetBSTR()) + "\n";
  LONG props = 0;
  d->GetPropertyCount(&props);
  for (LONG i = 1; i <= props; ++i) {
    _bstr_t pn;
    _variant_t pv;
    d->GetPropertyByIndex(i, pn.GetAddress(), &pv);
    out += "property " + Str(pn.GetBSTR()) + "=" + Text(pv) + "\n";
  }
  ComPtr<IKSMatrix> m;
  for (HRESULT hr = d->GetFirstMatrix(m.Put()); hr == S_OK && m; hr = d->GetNextMatrix(m.Put())) {
    LONG code = 0, flags = 0, records = 0;
    _bstr_t mn;
    m->GetCode(&code);
    m->GetName(mn.GetAddress());
    m->GetFlags(&flags);
    m->GetRecordsCount(&records);
    out += "matrix " + std::to_string(code) + " " + Str(mn.GetBSTR()) + " flags " + std::to_string(flags) +
           " records " + std::to_string(records) + "\n";
    ComPtr<IKSVariable> v;
    for (HRESULT vh = m->GetFirstVariable(v.Put()); vh == S_OK && v; vh = m->GetNextVariable(v.Put())) {
      LONG vcode = 0, type = 0, vflags = 0, ex = 0;
      _bstr_t vn, comment, formula;
      v->GetCode(&vcode);
      v->GetType(&type);
      v->GetFlags(&vflags);
      v->GetFlagsEx(&ex);
      v->GetName(vn.GetAddress());
      v->GetComment(comment.GetAddress());
      v->GetFormula(formula.GetAddress());
      out += " variable " + std::to_string(vcode) + " " + Str(vn.GetBSTR()) + " type " + std::to_string(type) +
             " flags " + std::to_string(vflags & ~0xF) + " ex " + std::to_string(ex) + " comment " +
             Str(comment.GetBSTR()) + " formula " + Str(formula.GetBSTR()) + "\n";
      LONG vc = 0;
      _variant_t value;
      _bstr_t vf;
      for (HRESULT eh = v->GetFirstValue(&vc, &value, vf.GetAddress()); eh == S_OK;
           eh = v->GetNextValue(&vc, &value, vf.GetAddress())) {
        LONG valueFlags = 0;
        v->GetValuesFlags(vc, &valueFlags);
        out += "  value " + std::to_string(vc) + " " + Text(value) + " flags " + std::to_string(valueFlags) +
               " formula " + Str(vf.GetBSTR()) + "\n";
      }
      if ((type & VT_FUNCTION) && !computed) continue;
      out += "  cells";
      for (LONG r = 1; r <= records; ++r) {
        _variant_t x;
        HRESULT gh = v->GetData(r, &x);
        out += " " + (gh == S_OK ? Text(x) : "!" + Hex(gh));
      }
      out += "\n";
    }
    ComPtr<IKSPartition> p;
    for (HRESULT ph = m->GetFirstPartition(p.Put()); ph == S_OK && p; ph = m->GetNextPartition(p.Put())) {
      LONG pcode = 0, pflags = 0, objects = 0, outside = 0;
      _bstr_t pn;
      p->GetCode(&pcode);
      p->GetName(pn.GetAddress());
      p->GetFlags(&pflags);
      p->GetObjectsCount(&objects);
      p->GetOutsideVariablesCount(&outside);
      out += " partition " + std::to_string(pcode) + " " + Str(pn.GetBSTR()) + " flags " + std::to_string(pflags) +
             " objects " + std::to_string(objects) + " outside " + std::to_string(outside) + "\n";
    }
    ComPtr<IKSContextManager> cm;
    if (m->GetContextManager(cm.Put()) == S_OK && cm) {
      LONG cc = 0, cf = 0, count = 0;
      _bstr_t cn, cfm;
      for (HRESULT ch = cm->GetFirstContext(&cc, cn.GetAddress(), cfm.GetAddress(), &cf, &count); ch == S_OK;
           ch = cm->GetNextContext(&cc, cn.GetAddress(), cfm.GetAddress(), &cf, &count)) {
        _bstr_t cc_comment;
        cm->GetContextComment(cc, cc_comment.GetAddress());
        out += " context " + std::to_string(cc) + " " + Str(cn.GetBSTR()) + " formula " + Str(cfm.GetBSTR()) +
               " comment " + Str(cc_comment.GetBSTR()) + "\n";
      }
    }
  }
  return out;
}

// --- Walking and editing a loaded register -------------------------------------------

void WalkTemplates(IKSDataset* d) {
  ComPtr<IKSReportsTemplateSet> set;
  if (d->GetReportsTemplateSet(set.Put()) != S_OK || !set) return;
  LONG n = 0;
  set->GetReportsTemplateCount(&n);
  for (LONG i = 1; i <= n && i <= 200; ++i) {
    ComPtr<IKSReportsTemplate> t;
    if (set->GetReportsTemplate(i, t.Put()) != S_OK || !t) continue;
    LONG vars = 0, contexts = 0, a = 0, b = 0, c = 0;
    t->GetVariablesInfoCount(&vars);
    t->GetContextInfoCount(&contexts);
    for (LONG k = 1; k <= vars && k <= 100; ++k) t->GetVariablesInfo(k, &a, &b, &c);
    for (LONG k = 1; k <= contexts && k <= 100; ++k) t->GetContextInfo(k, &a, &b, &c);
    _bstr_t name;
    t->GetReportsName(name.GetAddress());
    ComPtr<IKSReport> report;
    if (t->RestoreReport(report.Put()) == S_OK) Count("template-restored");
  }
  LONG parts = 0;
  set->GetReportsPartitionCount(&parts);
  for (LONG i = 1; i <= parts && i <= 100; ++i) {
    _bstr_t pn;
    LONG code = 0;
    set->GetReportsPartition(i, pn.GetAddress(), &code);
  }
}

void Walk(IKSDataset* d) {
  // Every cell (computed variables recalculated), every dictionary, every
  // partition and context: Content reads them all.
  Content(d, true);
  ComPtr<IKSMatrix> m;
  std::vector<ComPtr<IKSMatrix>> matrices;
  for (HRESULT hr = d->GetFirstMatrix(m.Put()); hr == S_OK && m; hr = d->GetNextMatrix(m.Put()))
    matrices.push_back(m);
  for (auto& mm : matrices) {
    ComPtr<IKSContextManager> cm;
    if (mm->GetContextManager(cm.Put()) != S_OK || !cm) continue;
    std::vector<LONG> codes;
    LONG cc = 0, cf = 0, count = 0;
    _bstr_t cn, cfm;
    for (HRESULT ch = cm->GetFirstContext(&cc, cn.GetAddress(), cfm.GetAddress(), &cf, &count); ch == S_OK;
         ch = cm->GetNextContext(&cc, cn.GetAddress(), cfm.GetAddress(), &cf, &count))
      codes.push_back(cc);
    for (LONG code : codes) {
      LONG n = 0;
      if (cm->AddContextToCurrent(code, CMF_INCURRENT_AND, &n) == S_OK) {
        Count("context-joined");
        LONG next = 0;
        cm->GetNextRecordInCurrent(0, &next);
        cm->RemoveContextFromCurrent(code, &n);
      }
    }
    LONG pcount = 0;
    mm->GetPartitionsCount(&pcount);
    ComPtr<IKSPartition> p;
    for (HRESULT ph = mm->GetFirstPartition(p.Put()); ph == S_OK && p; ph = mm->GetNextPartition(p.Put())) {
      LONG objects = 0;
      p->GetObjectsCount(&objects);
      for (LONG i = 1; i <= objects && i <= 1000; ++i) {
        ComPtr<IUnknown> o;
        p->GetObject(i, o.Put());
      }
      LONG outside = 0;
      p->GetOutsideVariablesCount(&outside);
      for (LONG i = 1; i <= outside && i <= 1000; ++i) {
        ComPtr<IKSVariable> ov;
        p->GetOutsideVariable(i, ov.Put());
      }
      _bstr_t names;
      p->GetOusideNames(names.GetAddress());
    }
  }
  WalkTemplates(d);
}

// A value of the variable's kind for an edit.
_variant_t SampleValue(LONG type) {
  switch (type & 0xFF) {
    case 0x2:
      return _variant_t(1.5);
    case 0x4: {
      _variant_t v(45000.0);
      v.vt = VT_DATE;
      return v;
    }
    case 0x8:
      return _variant_t(_bstr_t::FromUtf8("проба"));
    default:
      return _variant_t(LONG{7});
  }
}

void Edit(IKSDataset* d) {
  ComPtr<IKSMatrix> m;
  std::vector<ComPtr<IKSMatrix>> matrices;
  for (HRESULT hr = d->GetFirstMatrix(m.Put()); hr == S_OK && m; hr = d->GetNextMatrix(m.Put()))
    matrices.push_back(m);
  for (auto& mm : matrices) {
    LONG flags = 0;
    mm->GetFlags(&flags);
    if (flags & MF_VECTOR) continue;  // vector records come from their parents
    ComPtr<IKSVariable> v;
    std::vector<ComPtr<IKSVariable>> vars;
    bool stored = false;
    for (HRESULT vh = mm->GetFirstVariable(v.Put()); vh == S_OK && v; vh = mm->GetNextVariable(v.Put())) {
      LONG type = 0;
      v->GetType(&type);
      stored = stored || !(type & VT_FUNCTION);
      vars.push_back(v);
    }
    // Records that no stored variable holds cannot be saved.
    if (!stored) continue;
    if (mm->AddNewRecord() != S_OK) {
      Count("edit-append-failed");
      continue;
    }
    LONG records = 0;
    mm->GetRecordsCount(&records);
    bool commented = false;
    for (auto& vv : vars) {
      LONG type = 0;
      vv->GetType(&type);
      if (type & (VT_FUNCTION | VT_BACKLINK)) continue;
      if (type & VT_VALUES_VECTOR) {
        ComPtr<IKSMatrix> vm;
        LONG vrecords = 0;
        if (vv->GetVectorMatrix(vm.Put()) == S_OK && vm) vm->GetRecordsCount(&vrecords);
        if (vrecords > 0) vv->AddData(records, _variant_t(LONG{1}));
        continue;
      }
      vv->SetDataByValue(records, SampleValue(type));
      if (!commented) commented = vv->SetComment(U("изменено")) == S_OK;
    }
    // Removing the first record moves every block boundary behind it.
    if (records > 1 && mm->RemoveRecord(1) != S_OK) Count("edit-remove-refused");
  }
}

// --- The session -----------------------------------------------------------------------

struct World {
  std::string dir;
  std::string base;     // the register the dataset holds between inputs
  std::string input;
  std::string saved;
  ComPtr<tessel::CKSSession> session;
  ComPtr<tessel::CKSSession> other;  // reads what was saved
  ComPtr<IKSDataset> dataset;
  std::string baseContent;
};

ComPtr<IKSVariable> AddVar(IKSMatrix* m, LONG code, LONG type, const char* name) {
  ComPtr<IKSVariable> v;
  if (m->AddVariable(&code, type, U(name), v.Put()) != S_OK) std::abort();
  return v;
}

// A small register with one of everything, saved to `path`.
void BuildBase(const std::string& path) {
  ComPtr<tessel::CKSSession> s = MakeObject<tessel::CKSSession>();
  ComPtr<IKSDataset> d;
  if (s->AddDataset(nullptr, d.Put()) != S_OK) std::abort();
  d->SetName(U("Основа"));
  d->SetBootSize(2);
  LONG code = 1;
  ComPtr<IKSMatrix> m;
  if (d->AddMatrix(&code, U("Пациенты"), m.Put()) != S_OK) std::abort();
  ComPtr<IKSVariable> number = AddVar(m, 1, VT_LONG, "Номер");
  ComPtr<IKSVariable> weight = AddVar(m, 2, VT_DOUBLE, "Вес");
  ComPtr<IKSVariable> date = AddVar(m, 3, VT_DATETIME, "Дата");
  ComPtr<IKSVariable> name = AddVar(m, 4, VT_STRING, "ФИО");
  ComPtr<IKSVariable> sex = AddVar(m, 6, VT_SELECT | VT_STRING, "Пол");
  ComPtr<IKSVariable> codes = AddVar(m, 7, VT_SELECT | VT_MULTI_DATA | VT_LONG, "Коды");
  ComPtr<IKSVariable> twice = AddVar(m, 8, VT_LONG | VT_FUNCTION, "Дважды");
  LONG vcode = 5, mcode = 2;
  ComPtr<IKSVariable> years;
  if (m->AddVectorVariable(&vcode, &mcode, VT_VALUES_VECTOR | VT_MULTI_DATA | VT_LONG, U("Годы"), years.Put()) != S_OK)
    std::abort();
  ComPtr<IKSMatrix> vm;
  d->GetMatrix(mcode, vm.Put());
  ComPtr<IKSVariable> year = AddVar(vm, 1, VT_LONG, "Год");
  LONG back = 0;
  vm->CreateBackLink(&back);
  for (LONG r = 1; r <= 5; ++r) {
    m->AddNewRecord();
    number->SetData(r, _variant_t(r * 10));
    weight->SetData(r, _variant_t(60.5 + r));
    _variant_t dt(44000.0 + r);
    dt.vt = VT_DATE;
    date->SetData(r, dt);
    name->SetData(r, _variant_t(_bstr_t::FromUtf8("Имя " + std::to_string(r))));
    sex->SetDataByValue(r, _variant_t(_bstr_t::FromUtf8(r % 2 ? "М" : "Ж")));
    codes->AddDataByValue(r, _variant_t(r));
    codes->AddDataByValue(r, _variant_t(r + 1));
    vm->AddNewRecord();
    LONG vr = 0;
    vm->GetRecordsCount(&vr);
    year->SetData(vr, _variant_t(2019 + r));
    years->AddData(r, _variant_t(vr));
  }
  // The formula engine must be there, or computed variables go untested.
  if (twice->SetFormula(U("@1 * 2")) != S_OK) std::abort();
  ComPtr<IKSContextManager> cm;
  m->GetContextManager(cm.Put());
  LONG ctx = 0, count = 0;
  cm->AddContext(&ctx, U("Больше 20"), U("@1 > 20"), &count);
  LONG pcode = 1;
  ComPtr<IKSPartition> p;
  if (m->AddPartition(&pcode, U("Лист"), p.Put()) == S_OK) {
    p->AddVariable(1);
    p->AddVariable(4);
  }
  d->SetProperty(U("Пользователь0"), _variant_t(_bstr_t::FromUtf8("Иванов")));
  if (d->Save(U(path)) != S_OK) std::abort();
}

World& TheWorld() {
  static World* w = [] {
    auto* world = new World;
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/register_fuzz_XXXXXX";
    if (!mkdtemp(dir.data())) std::abort();
    world->dir = dir;
    setenv("TMPDIR", dir.c_str(), 1);
    world->base = dir + "/base.ks";
    world->input = dir + "/input.ks";
    world->saved = dir + "/saved.ks";
    BuildBase(world->base);
    world->session = MakeObject<tessel::CKSSession>();
    world->other = MakeObject<tessel::CKSSession>();
    if (world->session->AddDataset(nullptr, world->dataset.Put()) != S_OK) std::abort();
    if (world->dataset->Load(U(world->base)) != S_OK) std::abort();
    world->baseContent = Content(world->dataset, true);
    return world;
  }();
  return *w;
}

// With REGISTER_FUZZ_KEEP=<file>, the register saved from a failing input
// is kept there for a closer look.
void KeepSaved(const World& w) {
  const char* keep = std::getenv("REGISTER_FUZZ_KEEP");
  if (!keep || !*keep) return;
  std::vector<std::uint8_t> bytes = ReadFile(w.saved);
  WriteFile(keep, bytes.data(), bytes.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  TheWorld();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = TheWorld();
  WriteFile(w.input, data, size);
  IKSDataset* d = w.dataset.Get();

  // A client stands in the middle of its matrix enumeration.
  ComPtr<IKSMatrix> first;
  if (d->GetFirstMatrix(first.Put()) != S_OK) __builtin_trap();
  const HRESULT hr = d->Load(U(w.input));
  if (hr != S_OK) {
    Count(FAILED(hr) ? "load-failed-" + Hex(hr) : "load-refused-" + Hex(hr));
    ComPtr<IKSMatrix> next;
    LONG nextCode = 0;
    if (d->GetNextMatrix(next.Put()) != S_OK || !next) __builtin_trap();
    next->GetCode(&nextCode);
    if (nextCode != 2) __builtin_trap();
    // The dataset holds what it held.
    if (Content(d, true) != w.baseContent) __builtin_trap();
    return 0;
  }
  Count("loaded");
  Walk(d);
  Edit(d);
  const HRESULT saved = d->Save(U(w.saved));
  if (saved != S_OK) {
    Count("save-failed-" + Hex(saved));
  } else {
    ComPtr<IKSDataset> e;
    if (w.other->AddDataset(nullptr, e.Put()) != S_OK) std::abort();
    const HRESULT again = e->Load(U(w.saved));
    // What the server wrote it must read.
    if (again != S_OK) {
      std::fprintf(stderr, "saved register does not load: %08x\n", static_cast<unsigned>(again));
      KeepSaved(w);
      __builtin_trap();
    }
    const std::string before = Content(d, false), after = Content(e, false);
    if (before != after) {
      std::fprintf(stderr, "saved register differs:\n--- in memory\n%s\n--- reloaded\n%s\n", before.c_str(),
                   after.c_str());
      KeepSaved(w);
      __builtin_trap();
    }
    Count("saved-and-compared");
    w.other->RemoveDataset(e);
  }
  // Back to the first register for the next input.
  if (d->Load(U(w.base)) != S_OK) __builtin_trap();
  return 0;
}

// --- The mutator: one stream of the register at a time ----------------------------------

namespace {

void CollectStreams(IStorage* stg, const std::u16string& prefix, std::vector<std::u16string>* out, int depth) {
  if (depth > 4) return;
  ComPtr<IEnumSTATSTG> en;
  if (FAILED(stg->EnumElements(0, nullptr, 0, en.Put()))) return;
  STATSTG st;
  ULONG got = 0;
  while (en->Next(1, &st, &got) == S_OK) {
    std::u16string name = st.pwcsName ? st.pwcsName : u"";
    CoTaskMemFree(st.pwcsName);
    if (st.type == STGTY_STREAM) {
      out->push_back(prefix + name);
    } else {
      ComPtr<IStorage> sub;
      if (SUCCEEDED(stg->OpenStorage(name.c_str(), nullptr, kRwEx, nullptr, 0, sub.Put())))
        CollectStreams(sub, prefix + name + u"/", out, depth + 1);
    }
  }
}

// Opens the stream at "storage/stream" (or "stream") below root.
ComPtr<IStream> OpenPath(IStorage* root, const std::u16string& path, ComPtr<IStorage>* holder) {
  ComPtr<IStream> s;
  const std::size_t slash = path.find(u'/');
  IStorage* parent = root;
  std::u16string leaf = path;
  if (slash != std::u16string::npos) {
    if (FAILED(root->OpenStorage(path.substr(0, slash).c_str(), nullptr, kRwEx, nullptr, 0, holder->Put())))
      return s;
    parent = holder->Get();
    leaf = path.substr(slash + 1);
  }
  parent->OpenStream(leaf.c_str(), nullptr, kRwEx, 0, s.Put());
  return s;
}

std::vector<std::uint8_t> ReadAll(IStream* s) {
  STATSTG st{};
  s->Stat(&st, STATFLAG_NONAME);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.cbSize));
  s->Seek(0, STREAM_SEEK_SET, nullptr);
  ULONG got = 0;
  if (!bytes.empty()) s->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &got);
  bytes.resize(got);
  return bytes;
}

void WriteAll(IStream* s, const std::vector<std::uint8_t>& bytes) {
  s->SetSize(0);
  s->Seek(0, STREAM_SEEK_SET, nullptr);
  ULONG written = 0;
  if (!bytes.empty()) s->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
  s->SetSize(bytes.size());
}

// Counts and lengths that matter to a reader.
constexpr std::int32_t kInteresting[] = {0, 1, -1, 2, 3, 4, 7, 8, 255, 256, 0x7fff, 0x10000, 0x3fffffff, 0x40000000,
                                         0x7ffffffe, 0x7fffffff, std::int32_t(0x80000000)};

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed) {
  std::mt19937 rng(seed);
  World& w = TheWorld();
  const std::string path = w.dir + "/mutate.ks";
  WriteFile(path, data, size);
  std::size_t result = size;
  {
    ComPtr<IStorage> root;
    if (FAILED(StgOpenStorage(path.c_str(), nullptr, kRwEx, nullptr, 0, root.Put())))
      return LLVMFuzzerMutate(data, size, maxSize);
    std::vector<std::u16string> streams;
    CollectStreams(root, u"", &streams, 0);
    if (streams.empty()) return LLVMFuzzerMutate(data, size, maxSize);
    const std::u16string& target = streams[rng() % streams.size()];
    ComPtr<IStorage> holder;
    ComPtr<IStream> s = OpenPath(root, target, &holder);
    if (!s) return LLVMFuzzerMutate(data, size, maxSize);
    std::vector<std::uint8_t> bytes = ReadAll(s);
    const unsigned op = rng() % 20;
    if (op < 13) {
      // Bytes mutated by libFuzzer.
      const std::size_t n = bytes.size();
      const std::size_t room = std::max<std::size_t>(n * 2, 64);
      bytes.resize(room, 0);
      bytes.resize(LLVMFuzzerMutate(bytes.data(), n > 0 ? n : 1, room));
    } else if (op < 17) {
      // One I4 set to a count or code that matters.
      if (bytes.size() >= 4) {
        std::size_t at = rng() % (bytes.size() - 3);
        if (rng() % 2) at &= ~std::size_t(3);
        const std::int32_t v = kInteresting[rng() % std::size(kInteresting)];
        std::memcpy(bytes.data() + at, &v, 4);
      }
    } else if (op < 19) {
      // Another stream's bytes.
      ComPtr<IStorage> otherHolder;
      ComPtr<IStream> o = OpenPath(root, streams[rng() % streams.size()], &otherHolder);
      if (o) bytes = ReadAll(o);
    } else {
      // The stream goes.
      s = nullptr;
      const std::size_t slash = target.find(u'/');
      if (slash == std::u16string::npos)
        root->DestroyElement(target.c_str());
      else if (holder)
        holder->DestroyElement(target.substr(slash + 1).c_str());
      bytes.clear();
    }
    if (s) WriteAll(s, bytes);
    s = nullptr;
    holder = nullptr;
    root->Commit(0);
  }
  std::vector<std::uint8_t> out = ReadFile(path);
  if (out.empty() || out.size() > maxSize) return LLVMFuzzerMutate(data, size, maxSize);
  std::memcpy(data, out.data(), out.size());
  result = out.size();
  return result;
}
