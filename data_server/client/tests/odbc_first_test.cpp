// unixODBC's headers first, then the object layer, the compound files and
// the client library: the order of an exchange source, where sqltypes.h has
// already made BOOL a macro and declared its own ULONG, DWORD, WORD and BYTE
// at global scope. This target turns off the bare names of the object layer's
// types (COM_NO_GLOBAL_NAMES) and spells them com::ULONG ...
#include <odbcinst.h>
#include <sql.h>
#include <sqlext.h>

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "com/bstr.h"
#include "com/class_registry.h"
#include "com/dispatch.h"
#include "com/error_text.h"
#include "com/persist.h"
#include "com/safearray.h"
#include "com/variant.h"
#include "ks_client/dataset_events.h"
#include "ks_client/errors.h"
#include "ks_client/session.h"
#include "ks_client/snapshots.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_interfaces.h"
#include "storage/storage.h"

// Both families of names stand side by side, each with its own widths.
static_assert(sizeof(ULONG) == sizeof(unsigned long));  // ODBC's
static_assert(sizeof(com::ULONG) == 4);                 // the stored layouts' 32 bits
static_assert(std::is_same_v<BOOL, int>);               // ODBC's macro
static_assert(sizeof(com::LONG) == 4 && sizeof(com::DATE) == 8);
static_assert(std::is_same_v<com::OLECHAR, char16_t>);

TEST(OdbcBesideTheObjectLayer, OdbcHeadersFirst) {
  // An ODBC environment through the driver manager.
  SQLHENV env = SQL_NULL_HENV;
  ASSERT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)));
  EXPECT_TRUE(SQL_SUCCEEDED(SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0)));
  UWORD mode = 0;
  EXPECT_TRUE(SQLGetConfigMode(&mode));
  BOOL odbcFlag = 1;
  EXPECT_EQ(odbcFlag, 1);
  SQLFreeHandle(SQL_HANDLE_ENV, env);

  // A compound file written and read back through the storage layer.
  const std::string path = ::testing::TempDir() + "/odbc_first_test.xls";
  ComPtr<IStorage> root;
  ASSERT_EQ(StgCreateDocfile(path.c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, root.Put()), S_OK);
  ComPtr<IStream> stream;
  ASSERT_EQ(root->CreateStream(u"Workbook", STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, 0, 0, stream.Put()),
            S_OK);
  const char bytes[] = "\x09\x08\x10\x00";
  com::ULONG written = 0;
  ASSERT_EQ(stream->Write(bytes, 4, &written), S_OK);
  EXPECT_EQ(written, 4u);
  stream = nullptr;
  ASSERT_EQ(root->Commit(STGC_DEFAULT), S_OK);
  root = nullptr;
  EXPECT_EQ(StgIsStorageFile(path.c_str()), S_OK);
  std::remove(path.c_str());

  // Values, texts and results of the object layer and the client library.
  _variant_t v = ks_client::Long(7);
  com::VARTYPE vt = v.vt;
  EXPECT_EQ(vt, VT_I4);
  com::BSTR text = ks_client::Bstr(u"лист").GetBSTR();
  (void)text;
  _bstr_t name(u"Лист1");
  EXPECT_EQ(name.length(), 5u);
  EXPECT_EQ(ks_client::ServerErrorText(KS_E_FORMULA_SYNTAX), u"Ошибка в формуле");
  EXPECT_EQ(ks_client::ServerErrorText(STG_E_FILENOTFOUND), PlatformErrorText(STG_E_FILENOTFOUND));
  ComPtr<ks_client::DatasetEventsSink> sink = MakeObject<ks_client::DatasetEventsSink>();
  void* events = nullptr;
  EXPECT_EQ(sink->QueryInterface(DIID__IKSDatasetEvents, &events), S_OK);
  static_cast<IUnknown*>(events)->Release();
}
