// The daily connect stamp and usage report.
#pragma once

namespace vesperline {

// True when the stamp file already held a stamp of today (left untouched);
// false after a rewrite or when the file cannot be opened.
bool update_connect_stamp(const wchar_t* install_path);
// Prints the day's line and, on a new day, sends the usage report.
void report_daily_connect(const wchar_t* install_path, void* shell_binding);

}  // namespace vesperline
