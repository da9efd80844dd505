// The object layer, the compound files and the client library first, then
// unixODBC's headers: its ULONG, DWORD, WORD, BYTE and BOOL arrive after ours
// and meet none of them, because ours live in namespace com.
#include "com/bstr.h"
#include "com/variant.h"
#include "ks_client/errors.h"
#include "ks_client/session.h"
#include "ks_client/values.h"
#include "ks_interfaces/ks_interfaces.h"
#include "storage/storage.h"

#include <odbcinst.h>
#include <sql.h>
#include <sqlext.h>

#include <gtest/gtest.h>

TEST(OdbcBesideTheObjectLayer, OdbcHeadersLast) {
  DWORD odbcWord = 0xFFFFFFFFu;
  com::DWORD ourWord = odbcWord;
  EXPECT_EQ(ourWord, 0xFFFFFFFFu);
  ULONG odbcLong = 1ul << 40;  // wider than the object layer's ULONG
  com::ULONG ourLong = static_cast<com::ULONG>(odbcLong >> 20);
  EXPECT_EQ(ourLong, 1u << 20);
  SQLSMALLINT odbcType = SQL_C_CHAR;
  com::LONG type = odbcType;
  EXPECT_EQ(type, SQL_C_CHAR);

  ComPtr<IStream> stream;
  ASSERT_EQ(CreateMemoryStream(stream.Put()), S_OK);
  com::ULONG written = 0;
  ASSERT_EQ(stream->Write("abc", 3, &written), S_OK);
  EXPECT_EQ(written, 3u);

  _variant_t v = ks_client::Text("строка");
  EXPECT_EQ(v.vt, VT_BSTR);
  EXPECT_EQ(ks_client::Utf8(v.bstrVal), "строка");
  EXPECT_EQ(ks_client::ServerErrorText(KS_E_ABORTED), u"Нет сообщения");
}
