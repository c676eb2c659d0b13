// libdwfl's search for a module's separate debug information, as its
// standard callback searches (by build-id under /usr/lib/debug, else through
// .gnu_debuglink beside the file, in its .debug folder and under
// /usr/lib/debug), but opening each candidate with open_regular_file: the
// debug link's name is the module's to choose, and the module may be
// another user's file.
#pragma once

#include <elfutils/libdwfl.h>

namespace derodu {

int find_debuginfo_safely(Dwfl_Module* module, void** user_data, const char* module_name, Dwarf_Addr base,
                          const char* file_name, const char* debuglink, GElf_Word debuglink_crc,
                          char** debuginfo_file_name);

}  // namespace derodu
