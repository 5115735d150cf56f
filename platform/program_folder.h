// Where a program keeps its files: the folder of its program file and the "Data"
// folder beside it.
//
// Paths are engine text (Windows-1252) with "/" delimiters, as the engine's path
// routines take them; a character of the operating system's name that has no
// Windows-1252 form becomes "?", so that such a folder fails where it is used instead
// of naming another one.
#pragma once

#include <string>
#include <string_view>

namespace vizara {

// The folder of the running program file (from /proc/self/exe) with a trailing "/";
// "" when the link cannot be read.
std::string ExecutableFolder();
// ExecutableFolder() followed by "Data" (no trailing delimiter); "" when the program
// file's folder is unknown.
std::string DataFolderBesideExecutable();
// Creates the folder (one level) when it is missing. A failure is not reported: it
// shows when the folder is used. True when the folder exists afterwards.
bool CreateFolderIfMissing(std::string_view path);

}  // namespace vizara
