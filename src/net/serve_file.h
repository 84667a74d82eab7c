#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

#include "net/server.h"

namespace zarn::net {

// Answers with the content of the file at `path`: Last-Modified, If-Modified-Since (304)
// and one byte range (206, or 416 when unsatisfiable); several ranges get the whole file
// (200), which every client of range requests must accept. HEAD answers as GET without
// the body. A missing file, or a symbolic link, gets the plain "404 page not found".
// Content-Type is the caller's.
void ServeFile(Request& r, ResponseWriter& w, const std::string& path);
// The same for a regular file the caller has open (`st` its fstat); `beforeWrite`, when
// given, runs before every write of the body and ends the answer when it fails.
void ServeOpenFile(Request& r, ResponseWriter& w, int fd, const struct stat& st,
                   const std::function<Status()>& beforeWrite);

// "Mon, 02 Jan 2006 15:04:05 GMT" for seconds since the epoch, and back.
std::string FormatHTTPDate(int64_t seconds);
std::optional<int64_t> ParseHTTPDate(std::string_view text);

}  // namespace zarn::net
