#pragma once

#include <QString>
#include <functional>

namespace kest::platform {

class ListView;

// Writes the list as the user sees it to `path` as CSV: the visible columns
// (width above 0) in their on-screen order under a line of their captions,
// then the rows shown, in their order. RFC 4180: lines end in CRLF; a field
// with a comma, a quote or a line break is quoted, its quotes doubled; the
// text is UTF-8. A field that a spreadsheet would take for a formula (one
// starting with =, +, -, @, a tab or CR) gets an apostrophe before it.
//
// `goOn(done, total)` is called every few thousand rows; when it returns
// false the export stops. The file appears only once it is complete: a
// cancelled or failed export leaves nothing at `path`, not even a part.
// Returns true when written; otherwise false, with `error` saying why ("" for
// a cancel).
bool WriteListCsv(const ListView& lv, const QString& path,
                  const std::function<bool(int done, int total)>& goOn, QString& error);

}  // namespace kest::platform
