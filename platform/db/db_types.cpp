/*
 * Answers two questions about a field type: its display name and whether it holds a BLOB.
 */
#include "platform/db/db_types.h"

namespace vizara::framework {

const char* FieldTypeName(TFieldType type) {
  // Indexed by the enumeration value, so the order must match TFieldType exactly.
  static const char* const kNames[kFieldTypeCount] = {
      "Unknown", "String", "Smallint", "Integer", "Word", "Boolean", "Float", "Currency", "BCD",
      "Date", "Time", "DateTime", "Bytes", "VarBytes", "AutoInc", "Blob", "Memo", "Graphic",
      "FmtMemo", "ParadoxOle", "DBaseOle", "TypedBinary", "Cursor", "FixedChar", "WideString",
      "Largeint", "ADT", "Array", "Reference", "DataSet", "OraBlob", "OraClob", "Variant",
      "Interface", "IDispatch", "Guid", "TimeStamp", "FMTBcd", "FixedWideChar", "WideMemo",
      "OraTimeStamp", "OraInterval"};
  return type < kFieldTypeCount ? kNames[type] : "Unknown";
}

bool IsBlobType(TFieldType type) {
  // The range test covers values 15 to 21; BLOB types numbered outside it are listed singly.
  return (type >= ftBlob && type <= ftTypedBinary) || type == ftOraBlob || type == ftOraClob ||
         type == ftWideMemo;
}

}  // namespace vizara::framework
