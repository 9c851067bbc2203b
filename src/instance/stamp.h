// The daily connect stamp and usage report.
#pragma once

#include "connection/connection.h"

namespace vesperline {

// True when the stamp file already held a stamp of today (left untouched);
// false after a rewrite or when the file cannot be opened.
bool update_connect_stamp(const wchar_t* install_path);
// Prints the day's line and, on a new day, sends the usage report over the
// connection's shell binding, held to its deadline.
void report_daily_connect(const wchar_t* install_path, const ConnectionRecord& connection);

}  // namespace vesperline
