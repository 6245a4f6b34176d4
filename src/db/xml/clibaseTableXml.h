// The XML forms in which the client-dataset container keeps its tables. Both
// table kinds are memory tables here; they differ only in the form they are
// written in and read from.
//
// The memory-table form (root "ADBS") is the one this program writes for
// memory tables and the one TAdMemTableConverter reads:
//
//   <ADBS>
//     <Manager>
//       <TableList>
//         <Table Name="PARTS">
//           <ColumnList>
//             <Column Name="ID" DataType="Int32"/>
//             <Column Name="TITLE" DataType="AnsiString" Size="40"/>
//             <Column Name="PRICE" DataType="BCD" Precision="18" Scale="2"/>
//           </ColumnList>
//           <TableRowList>
//             <Row><Original ID="1" TITLE="Bolt" PRICE="0.25"/></Row>
//           </TableRowList>
//         </Table>
//       </TableList>
//     </Manager>
//   </ADBS>
//
// One "Column" per field in field order, one "Row" per record in the table's
// order. A row keeps its values as attributes of "Original" named by the
// column; a null value has no attribute. Data types and value texts:
//
//   DataType    field types                       value text
//   Int16       Smallint                          decimal
//   UInt16      Word                              decimal
//   Int32       Integer, AutoInc                  decimal
//   Int64       Largeint                          decimal
//   Double      Float                             the platform's float text
//   Currency    Currency                          the platform's float text
//   BCD         BCD, FMTBcd (Precision, Scale)    decimal, "." and up to 4 decimals
//   Boolean     Boolean                           "True" or "False"
//   Date        Date                              yyyymmdd
//   Time        Time                              hhnnsszzz
//   DateTime    DateTime, TimeStamp               yyyymmddThhnnsszzz
//   AnsiString  String, FixedChar (Size)          the text
//   WideString  WideString, FixedWideChar (Size)  the text in UTF-8
//   Memo        Memo                              the text
//   WideMemo    WideMemo                          the text in UTF-8
//   Blob        Blob, Bytes, VarBytes, Graphic,   hexadecimal digits, two per byte
//               TypedBinary
//
// Index definitions are not part of the form: the container keeps the
// table's index field names beside it. A type listed twice is read back as
// the first. Precision is written only
// when above 0 and Scale always, for the converter's default of 4 decimals
// never to apply to a table written here.
//
// Reading is tolerant: a value may also be the text of a child element of
// "Original" of the column's name; columns and attributes are found by name
// regardless of case; values of no column, other attributes and other
// elements are ignored; a "Row" without "Original" is skipped; the separators
// "-" and ":" and a "." before the milliseconds may appear in date and time
// texts. A missing element or attribute raises the XML library's error 3486
// or 3485; an unknown data type, a bad size or a value text of no such type
// raises EClientDataBaseException naming it.
//
// The client-dataset form (root "DATAPACKET") is what TAdMemTableConverter
// writes: "METADATA"/"FIELDS" with a "FIELD" (attrname, fieldtype, WIDTH,
// DECIMALS) per column, then "ROWDATA" with a "ROW" per record whose
// attributes hold the values. Date-time values read "yyyymmddThh:nn:ss" and
// blobs Base64. Its nine field types are those of the converter.
//
// A table belongs to one thread; these functions keep no state.
#pragma once

#include <string>

#include "foundation/xml/XmlLib.h"
#include "platform/data/MemTable.h"

namespace qx {

// The table's fields and records in the memory-table form; the current
// record stays. A field name that is not an XML name or a field type outside
// the table above raises EClientDataBaseException.
Ref<IXmlDocument> MemTableToXml(TDataSet& table);
// Makes the table again with the columns of `document` and fills it with its
// rows, with no change pending.
void MemTableFromXml(TADMemTable& table, IXmlDocument& document);
// The same from the client-dataset form.
void MemTableFromDataPacket(TADMemTable& table, IXmlDocument& document);

}  // namespace qx
